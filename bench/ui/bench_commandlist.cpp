// A device detail following 1,000 commands, as the devices section shows it, through the program's whole
// live-list path: the commands are read through REST from a scripted backend on loopback, and one
// command's status change is an UPDATE frame on its realtime socket. Measured from the moment the frame
// is handed to the socket to the frame that shows the new status (and, inside that, to the list model).
// Beside it, in the same run and interleaved with it, the time to draw an unchanged frame. Also counts
// full-model resets (there should be none after the first list).
//
// Run it with the test services' X server and the basic render loop (Xvfb has no vsync; the threaded
// loop would spin):
//   QSG_RENDER_LOOP=basic scripts/with-test-services build/bench/ui/bench_commandlist
#include "app/theme/apptheme.h"
#include "app/ui/appcontext.h"
#include "frametiming.h"
#include "livefeed.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

constexpr int commandCount = 1000;
constexpr int frameTimeoutMs = 2000;

struct Detail {
    kb::bench::LiveFeed feed;
    QQuickView view;
    QAbstractItemModel *list = nullptr;
    int resets = 0;
    kb::Json rows = kb::Json::array();
    // When the list model took the last change, counted from the start of waitForFrame (-1: not yet).
    QElapsedTimer clock;
    double modelMs = -1;

    bool open() {
        for (int at = 0; at < commandCount; ++at) {
            kb::Json row = {{"id", QStringLiteral("c-%1").arg(commandCount - at).toStdString()},
                            {"device_id", "d-1"},
                            {"kind", at % 3 == 0 ? "run_research" : "ping"},
                            {"status", "done"},
                            {"payload", kb::Json::object()},
                            {"created_at", "2025-03-05T09:07:00Z"}};
            row["result"] = at % 3 == 0
                                ? kb::Json{{"exit_code", 0}, {"output", {{"result", std::string(400, 'r')}}}}
                                : kb::Json{{"pong", true}};
            rows.push_back(std::move(row));
        }
        feed.rest.setRows(QStringLiteral("device_commands"), kb::toJsonBytes(rows));

        kb::addViewImportPath(view.engine());
        const QUrl url(QStringLiteral("qrc:/bench-detail.qml"));
        auto *component = new QQmlComponent(view.engine(), &view);
        component->setData("import Tomevane.Ui\nDeviceDetail {}\n", url);
        QObject *root = component->createWithInitialProperties(
            {{QStringLiteral("backend"),
              QVariant::fromValue(static_cast<kb::KbBackend *>(feed.backend.get()))},
             {QStringLiteral("deviceId"), QStringLiteral("d-1")},
             {QStringLiteral("name"), QStringLiteral("STUDIO")},
             {QStringLiteral("platform"), QStringLiteral("windows")},
             {QStringLiteral("isThisDevice"), true}});
        if (!root) {
            std::fprintf(stderr, "%s\n", qPrintable(component->errorString()));
            return false;
        }
        view.setContent(url, component, root);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(900, 800);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            return false;

        const bool shown = QTest::qWaitFor(
            [&] {
                auto *listView = root->findChild<QQuickItem *>(QStringLiteral("command-list"));
                list = listView ? listView->property("model").value<QAbstractItemModel *>() : nullptr;
                return list && list->rowCount() == commandCount;
            },
            30000);
        if (!shown)
            return false;
        QObject::connect(list, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(list, &QAbstractItemModel::dataChanged, [this] {
            if (modelMs < 0)
                modelMs = clock.nsecsElapsed() / 1e6;
        });
        return waitForFrame([] {}) >= 0;
    }

    QString statusAt(int row) const {
        return list->index(row, 0).data(list->roleNames().key("status")).toString();
    }

    // Runs the change and waits for the next frame that meets `shown`; its time in milliseconds, or -1
    // when none came.
    template <typename Change, typename Shown> double waitForFrame(Change change, Shown shown) {
        modelMs = -1;
        return kb::bench::timeToFrame(view, clock, frameTimeoutMs, change, shown);
    }
    template <typename Change> double waitForFrame(Change change) {
        return waitForFrame(change, [] { return true; });
    }
};

Detail *detail = nullptr;

void BM_StatusChangeToFrame(benchmark::State &state) {
    kb::bench::ChangeSamples samples;
    int flip = 0;
    for (auto _ : state) {
        // The top row, on screen, goes running <-> done.
        const char *status = (flip++ % 2 == 0) ? "running" : "done";
        detail->rows[0]["status"] = status;
        samples.measure(
            state, frameTimeoutMs,
            [status] {
                return detail->waitForFrame(
                    [] { detail->feed.realtime.sendChange("device_commands", "UPDATE", detail->rows[0]); },
                    [status] { return detail->statusAt(0) == QLatin1String(status); });
            },
            detail->modelMs, [] { return detail->waitForFrame([] { detail->view.update(); }); });
    }
    using kb::bench::percentile;
    const std::vector<double> &changes = samples.changes;
    const std::vector<double> &toModel = samples.toModel;
    const std::vector<double> &unchanged = samples.unchanged;
    const int missed = samples.missed;
    const double changeP50 = percentile(changes, 0.5);
    const double unchangedP50 = percentile(unchanged, 0.5);
    state.counters["change_p50_ms"] = changeP50;
    state.counters["change_p90_ms"] = percentile(changes, 0.9);
    state.counters["to_model_p50_ms"] = percentile(toModel, 0.5);
    state.counters["unchanged_p50_ms"] = unchangedP50;
    state.counters["ratio_p50"] = unchangedP50 > 0 ? changeP50 / unchangedP50 : 0;
    state.counters["model_resets"] = detail->resets;
    state.counters["missed_frames"] = missed;
    std::printf("status change to frame: p50 %.2f ms (p90 %.2f), of which to the list model p50 %.2f ms; "
                "unchanged frame: p50 %.2f ms (p90 %.2f); ratio %.2f; model resets %d; missed %d\n",
                changeP50, percentile(changes, 0.9), percentile(toModel, 0.5), unchangedP50,
                percentile(unchanged, 0.9), unchangedP50 > 0 ? changeP50 / unchangedP50 : 0, detail->resets,
                missed);
}
BENCHMARK(BM_StatusChangeToFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication app(argc, argv);
    kb::theme::useBasicStyle();
    kb::theme::registerFonts();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Detail opened;
    if (!opened.open()) {
        std::fprintf(stderr, "the device detail could not be shown\n");
        return 1;
    }
    detail = &opened;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    detail = nullptr;
    return 0;
}
