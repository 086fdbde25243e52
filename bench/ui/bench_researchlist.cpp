// The research section (wide layout: the list and the shown request's detail) following 10,000 requests
// with 20-node plans through the program's whole live-list path: the rows are read through REST from a
// scripted backend on loopback, and each change is an UPDATE frame on its realtime socket. Measured from
// the moment the frame is handed to the socket to the frame on screen that shows the change:
//   - a request on screen (the third row) changes its status in place;
//   - a request far down the list becomes the newest (its time changes) and moves to the top, while the
//     user's selection keeps the detail on another request.
// Beside each, in the same run and interleaved with it, the time to draw an unchanged frame. Also counts
// full-model resets and layout changes of the list (there should be none after the first list).
//
// Run it with the test services' X server and the basic render loop (Xvfb has no vsync; the threaded
// loop would spin):
//   QSG_RENDER_LOOP=basic scripts/with-test-services build/bench/ui/bench_researchlist
#include "app/theme/apptheme.h"
#include "app/ui/appcontext.h"
#include "app/ui/research/researchsectionmodel.h"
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
#include <random>

namespace {

constexpr int requestCount = 10'000;
constexpr int planNodes = 20;
constexpr int frameTimeoutMs = 2000;

std::string words(std::mt19937 &random, int count) {
    static const char *const pool[] = {"moss",   "peat",     "bog",         "sphagnum", "carbon", "water",
                                       "acid",   "drainage", "restoration", "species",  "cover",  "climate",
                                       "growth", "survey",   "history",     "soil",     "fen",    "raised"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += pool[random() % std::size(pool)];
    }
    return text;
}

// Newest first: request i was created i seconds before the fixture's time.
std::string createdAt(int secondsBefore) {
    return QDateTime(QDate(2025, 3, 5), QTime(9, 0), Qt::UTC)
        .addSecs(-secondsBefore)
        .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000+00:00"))
        .toStdString();
}

kb::Json requestRow(std::mt19937 &random, int i) {
    kb::Json nodes = kb::Json::array();
    for (int n = 0; n < planNodes; ++n) {
        nodes.push_back({{"key", "n" + std::to_string(n)},
                         {"label", words(random, 4)},
                         {"parent", n == 0 ? kb::Json(nullptr) : kb::Json("n" + std::to_string((n - 1) / 4))},
                         {"type", n % 3 ? "topic" : "class"},
                         {"scope", words(random, 18)},
                         {"headings", {"Overview", words(random, 2), words(random, 3), "Open questions"}}});
    }
    return {
        {"id", "7f9c1e2a-0000-4000-8000-" + std::to_string(100000000000 + i)},
        {"owner_id", "u-1"},
        {"kb_id", "2c4e6a8b-2222-4000-8000-000000000002"},
        {"topic", words(random, 6)},
        {"mode", i % 2 ? "zero" : "existing"},
        {"anchor_node", nullptr},
        {"status", "researching"},
        {"plan", {{"nodes", std::move(nodes)}}},
        {"reason", nullptr},
        {"runner", "device"},
        {"device_id", "4e6a8c0d-4444-4000-8000-000000000004"},
        {"agent_id", "5f7b9d1e-5555-4000-8000-000000000005"},
        {"progress",
         {{"step", "research"}, {"text", words(random, 8)}, {"done", 7}, {"total", 20}, {"eta_at", nullptr}}},
        {"created_at", createdAt(i)},
        {"updated_at", createdAt(i)}};
}

struct Section {
    kb::bench::LiveFeed feed;
    QQuickView view;
    std::vector<kb::Json> rows; // as the backend holds them, newest first
    QAbstractItemModel *list = nullptr;
    int resets = 0;
    int layouts = 0;
    int newest = 0; // seconds after the fixture's time of the newest request so far
    double loadMs = 0;
    // When the list model took the last change, counted from the start of waitForFrame (-1: not yet).
    QElapsedTimer clock;
    double modelMs = -1;

    bool open() {
        std::mt19937 random(7);
        kb::Json answer = kb::Json::array();
        for (int i = 0; i < requestCount; ++i) {
            rows.push_back(requestRow(random, i));
            answer.push_back(rows.back());
        }
        const QByteArray text = kb::toJsonBytes(answer);
        std::printf("%d requests with %d-node plans: %.1f MB of rows\n", requestCount, planNodes,
                    text.size() / 1e6);
        feed.rest.setRows(QStringLiteral("research_requests"), text);

        kb::addViewImportPath(view.engine());
        const QUrl url(QStringLiteral("qrc:/bench-research.qml"));
        auto *component = new QQmlComponent(view.engine(), &view);
        component->setData("import Tomevane.Ui\nResearchSection {}\n", url);
        QElapsedTimer loading;
        loading.start();
        QObject *root = component->createWithInitialProperties(
            {{QStringLiteral("backend"),
              QVariant::fromValue(static_cast<kb::KbBackend *>(feed.backend.get()))},
             {QStringLiteral("wide"), true}});
        if (!root) {
            std::fprintf(stderr, "%s\n", qPrintable(component->errorString()));
            return false;
        }
        view.setContent(url, component, root);
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1280, 800);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            return false;
        QQuickItem *listView = nullptr;
        const bool shown = QTest::qWaitFor(
            [&] {
                listView = root->findChild<QQuickItem *>(QStringLiteral("research-list-view"));
                list = listView ? listView->property("model").value<QAbstractItemModel *>() : nullptr;
                return list && list->rowCount() == requestCount;
            },
            60000);
        if (!shown) {
            std::fprintf(stderr, "the list did not arrive\n");
            return false;
        }
        if (waitForFrame([] {}) < 0)
            return false;
        loadMs = loading.nsecsElapsed() / 1e6;
        QObject::connect(list, &QAbstractItemModel::modelReset, [this] { ++resets; });
        QObject::connect(list, &QAbstractItemModel::layoutChanged, [this] { ++layouts; });
        const auto took = [this] {
            if (modelMs < 0)
                modelMs = clock.nsecsElapsed() / 1e6;
        };
        QObject::connect(list, &QAbstractItemModel::dataChanged, took);
        QObject::connect(list, &QAbstractItemModel::rowsMoved, took);
        return true;
    }

    QString statusAt(int row) const {
        return list->index(row, 0).data(list->roleNames().key("status")).toString();
    }
    QString idAt(int row) const {
        return list->index(row, 0).data(list->roleNames().key("requestId")).toString();
    }

    void sendUpdate(const kb::Json &row) { feed.realtime.sendChange("research_requests", "UPDATE", row); }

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

Section *section = nullptr;

void report(benchmark::State &state, const char *what, const kb::bench::ChangeSamples &samples) {
    using kb::bench::percentile;
    const std::vector<double> &changes = samples.changes;
    const std::vector<double> &toModel = samples.toModel;
    const std::vector<double> &unchanged = samples.unchanged;
    const int missed = samples.missed;
    const double changeP50 = percentile(changes, 0.5);
    const double unchangedP50 = percentile(unchanged, 0.5);
    const double ratio = unchangedP50 > 0 ? changeP50 / unchangedP50 : 0;
    state.counters["change_p50_ms"] = changeP50;
    state.counters["change_p90_ms"] = percentile(changes, 0.9);
    state.counters["to_model_p50_ms"] = percentile(toModel, 0.5);
    state.counters["unchanged_p50_ms"] = unchangedP50;
    state.counters["ratio_p50"] = ratio;
    state.counters["model_resets"] = section->resets;
    state.counters["layout_changes"] = section->layouts;
    state.counters["missed_frames"] = missed;
    std::printf("%s to frame: p50 %.2f ms (p90 %.2f), of which to the list model p50 %.2f ms (p90 %.2f); "
                "unchanged frame: p50 %.2f ms (p90 %.2f); ratio %.2f; model resets %d; layout changes %d; "
                "missed %d\n",
                what, changeP50, percentile(changes, 0.9), percentile(toModel, 0.5), percentile(toModel, 0.9),
                unchangedP50, percentile(unchanged, 0.9), ratio, section->resets, section->layouts, missed);
}

// The third row on screen goes researching <-> awaiting_approval.
void BM_ChangeOnScreenToFrame(benchmark::State &state) {
    kb::bench::ChangeSamples samples;
    int flip = 0;
    constexpr int row = 2;
    for (auto _ : state) {
        kb::Json &changed = section->rows[row];
        const std::string status = flip++ % 2 == 0 ? "awaiting_approval" : "researching";
        changed["status"] = status;
        const QString wanted = QString::fromStdString(status);
        samples.measure(
            state, frameTimeoutMs,
            [&] {
                return section->waitForFrame([&] { section->sendUpdate(changed); },
                                             [&] { return section->statusAt(row) == wanted; });
            },
            section->modelMs, [] { return section->waitForFrame([] { section->view.update(); }); });
    }
    report(state, "status change on screen", samples);
}
BENCHMARK(BM_ChangeOnScreenToFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// A request from deep down the list becomes the newest and moves to the top; the detail stays on the
// selected request.
void BM_MoveToTopToFrame(benchmark::State &state) {
    auto *model = section->view.rootObject()->findChild<kb::ResearchSectionModel *>();
    if (model)
        section->waitForFrame([&] { model->open(5); });
    kb::bench::ChangeSamples samples;
    std::mt19937 random(3);
    for (auto _ : state) {
        const int from = 1000 + int(random() % (requestCount - 1000));
        // The backend's row of the request now at `from`.
        const QString id = section->idAt(from);
        auto found = std::find_if(section->rows.begin(), section->rows.end(),
                                  [&](const kb::Json &row) { return row["id"] == id.toStdString(); });
        kb::Json &changed = *found;
        changed["created_at"] = createdAt(-++section->newest);
        samples.measure(
            state, frameTimeoutMs,
            [&] {
                return section->waitForFrame([&] { section->sendUpdate(changed); },
                                             [&] { return section->idAt(0) == id; });
            },
            section->modelMs, [] { return section->waitForFrame([] { section->view.update(); }); });
    }
    report(state, "move to the top", samples);
}
BENCHMARK(BM_MoveToTopToFrame)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "basic");
    QGuiApplication app(argc, argv);
    kb::theme::useBasicStyle();
    kb::theme::registerFonts();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    Section opened;
    if (!opened.open()) {
        std::fprintf(stderr, "the research section could not be shown\n");
        return 1;
    }
    section = &opened;
    std::printf("REST read of the whole list to its first frame: %.0f ms (%d read)\n", opened.loadMs,
                opened.feed.rest.reads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    section = nullptr;
    return 0;
}
