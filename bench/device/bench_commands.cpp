// The command intake against a private local backend on loopback:
//  - insert -> claimed latency through the realtime channel: the clock starts before the insert is sent
//    on a database connection kept open, and stops when the service counts the command as running;
//    p50 and p99 over the iterations. The program waits in a real event loop, as the application does;
//    BM_InsertToClaimed_PolledWait repeats the measurement the way it used to be taken (the clock
//    started after the insert returned, the wait through QTest::qWaitFor, which sleeps 10 ms between
//    turns of the loop), so that the two methods can be told apart;
//  - the claim round trip alone;
//  - 1,000 queued ping commands drained by one device service (from its start to the last `done`).

#include "app/device/deviceservice.h"
#include "app/device/supabasecommandstore.h"
#include "devicefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <libpq-fe.h>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;

namespace {

kb::test::LocalBackend *backend = nullptr;

QString sql1(const QString &statement, const QStringList &params = {}) {
    const auto rows = backend->runSql(statement, params);
    return rows.isEmpty() || rows[0].isEmpty() ? QString() : rows[0][0];
}

kb::DeviceService::Options serviceOptions() {
    kb::DeviceService::Options options;
    options.deviceName = QStringLiteral("bench");
    options.pollInterval = 1h; // only the realtime channel and the poll after subscribing
    return options;
}

// Inserts commands over one database connection that stays open.
class CommandInserter {
public:
    CommandInserter() : _conn(PQconnectdb(backend->conninfo().constData())) {}
    ~CommandInserter() { PQfinish(_conn); }
    bool ok() const { return PQstatus(_conn) == CONNECTION_OK; }

    void insertPing(const QString &owner, const QString &device) {
        const QByteArray ownerText = owner.toUtf8();
        const QByteArray deviceText = device.toUtf8();
        const char *values[] = {ownerText.constData(), deviceText.constData()};
        PGresult *result = PQexecParams(
            _conn, "insert into public.device_commands (owner_id, device_id, kind) values ($1, $2, 'ping')",
            2, nullptr, values, nullptr, nullptr, 0);
        PQclear(result);
    }

private:
    PGconn *_conn;
};

// Runs the event loop until `done` holds or five seconds pass.
bool waitUntil(kb::DeviceService &service, const std::function<bool()> &done) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&service, &kb::DeviceService::changed, &loop, [&] {
        if (done())
            loop.quit();
    });
    limit.start(5000);
    loop.exec();
    return done();
}

struct Percentiles {
    std::vector<double> seconds;
    void report(benchmark::State &state, const std::string &prefix = {}) {
        if (seconds.empty())
            return;
        std::sort(seconds.begin(), seconds.end());
        const auto at = [&](double q) {
            return seconds[std::min(seconds.size() - 1, size_t(q * double(seconds.size())))];
        };
        state.counters[prefix + "p50_ms"] = at(0.50) * 1000;
        state.counters[prefix + "p99_ms"] = at(0.99) * 1000;
    }
};

void insertToClaimed(benchmark::State &state, bool polledWait) {
    DeviceClient client(*backend, QStringLiteral("latency@example.com"));
    MemoryPreferences preferences;
    QStringList log;
    kb::DeviceService service(
        client.services(),
        [&log](const QString &, const QString &status, const std::optional<QString> &) { log << status; },
        &preferences, serviceOptions());
    QCoro::waitFor(service.start());
    (void)QTest::qWaitFor([&] { return log.contains(QStringLiteral("subscribed")); }, 10000);
    const QString device = service.deviceId().value_or(QString());
    CommandInserter inserter;
    if (!inserter.ok()) {
        state.SkipWithError("no database connection");
        return;
    }
    QElapsedTimer clock;
    qint64 claimedAt = -1;
    QObject::connect(&service, &kb::DeviceService::changed, [&] {
        if (service.running() >= 1 && claimedAt < 0)
            claimedAt = clock.nsecsElapsed();
    });
    // The stages of one intake, to tell where a slow one lost its time: the insert's statement, the
    // change's way to the client's socket, and the claim from there on.
    qint64 pushedAt = -1;
    if (auto *socket = client.realtime->findChild<QWebSocket *>()) {
        QObject::connect(socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
            if (pushedAt < 0 && text.contains(QLatin1String("postgres_changes")))
                pushedAt = clock.nsecsElapsed();
        });
    }
    Percentiles latencies;
    Percentiles inserts;
    Percentiles pushes;
    Percentiles claims;
    std::vector<std::array<double, 3>> slowest;
    for (auto _ : state) {
        claimedAt = -1;
        pushedAt = -1;
        qint64 insertedAt = -1;
        if (polledWait) {
            inserter.insertPing(client.session.userId, device);
            clock.start();
            (void)QTest::qWaitFor([&] { return claimedAt >= 0; }, 5000);
        } else {
            clock.start();
            inserter.insertPing(client.session.userId, device);
            insertedAt = clock.nsecsElapsed();
            (void)waitUntil(service, [&] { return claimedAt >= 0; });
        }
        const double seconds = claimedAt >= 0 ? double(claimedAt) / 1e9 : 5.0;
        latencies.seconds.push_back(seconds);
        if (insertedAt >= 0 && pushedAt >= insertedAt && claimedAt >= pushedAt) {
            inserts.seconds.push_back(double(insertedAt) / 1e9);
            pushes.seconds.push_back(double(pushedAt - insertedAt) / 1e9);
            claims.seconds.push_back(double(claimedAt - pushedAt) / 1e9);
            slowest.push_back({seconds, double(insertedAt) / 1e9, double(pushedAt - insertedAt) / 1e9});
        }
        state.SetIterationTime(seconds);
        (void)waitUntil(service, [&] { return service.running() == 0; });
    }
    latencies.report(state);
    inserts.report(state, "insert_");
    pushes.report(state, "push_");
    claims.report(state, "claim_");
    if (qEnvironmentVariableIsSet("KB_BENCH_SLOWEST")) {
        std::sort(slowest.begin(), slowest.end(), [](const auto &a, const auto &b) { return a[0] > b[0]; });
        for (size_t i = 0; i < std::min<size_t>(slowest.size(), 8); ++i)
            std::fprintf(stderr, "slow intake: %.2f ms (insert %.2f, push %.2f, claim %.2f)\n",
                         slowest[i][0] * 1e3, slowest[i][1] * 1e3, slowest[i][2] * 1e3,
                         (slowest[i][0] - slowest[i][1] - slowest[i][2]) * 1e3);
    }
    QCoro::waitFor(service.stop());
}

void BM_InsertToClaimed(benchmark::State &state) {
    insertToClaimed(state, false);
}
BENCHMARK(BM_InsertToClaimed)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_InsertToClaimed_PolledWait(benchmark::State &state) {
    insertToClaimed(state, true);
}
BENCHMARK(BM_InsertToClaimed_PolledWait)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// The claim alone (one conditional REST update), to tell the channel's share of the latency from the claim's.
void BM_ClaimRoundTrip(benchmark::State &state) {
    DeviceClient client(*backend, QStringLiteral("claim@example.com"));
    const QString device = sql1("insert into public.devices (owner_id, name, platform) values ($1, 'bench', "
                                "'windows') returning id",
                                {client.session.userId});
    kb::SupabaseCommandStore store(client.rest);
    for (auto _ : state) {
        state.PauseTiming();
        const QString id =
            sql1("insert into public.device_commands (owner_id, device_id, kind) values ($1, $2, "
                 "'ping') returning id",
                 {client.session.userId, device});
        state.ResumeTiming();
        benchmark::DoNotOptimize(QCoro::waitFor(store.claim(id)));
    }
}
BENCHMARK(BM_ClaimRoundTrip)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DrainQueuedPings(benchmark::State &state) {
    DeviceClient client(*backend, QStringLiteral("drain@example.com"));
    MemoryPreferences preferences;
    const QString device = sql1("insert into public.devices (owner_id, name, platform) values ($1, 'bench', "
                                "'windows') returning id",
                                {client.session.userId});
    preferences.setText(QStringLiteral("kb_device_id:") + client.session.userId, device);
    const int commands = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        backend->runSql("insert into public.device_commands (owner_id, device_id, kind) "
                        "select $1, $2, 'ping' from generate_series(1, $3::int)",
                        {client.session.userId, device, QString::number(commands)});
        kb::DeviceService service(client.services(), {}, &preferences, serviceOptions());
        state.ResumeTiming();
        QCoro::waitFor(service.start());
        (void)QTest::qWaitFor([&] { return service.handled() >= commands; }, 120000);
        state.PauseTiming();
        QCoro::waitFor(service.stop());
        backend->runSql("delete from public.device_commands where device_id = $1", {device});
        state.ResumeTiming();
    }
    state.counters["commands_per_s"] =
        benchmark::Counter(double(commands) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainQueuedPings)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    kb::test::LocalBackend local;
    if (!local.isReady()) {
        fprintf(stderr, "local backend: %s\n", qPrintable(local.errorString()));
        return 1;
    }
    backend = &local;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
