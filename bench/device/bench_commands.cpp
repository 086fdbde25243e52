// The command intake against a private local backend on loopback:
//  - insert -> claimed latency through the realtime channel (the moment the service counts the command
//    as running), reported as p50 and p99 over the iterations;
//  - 1,000 queued ping commands drained by one device service (from its start to the last `done`).

#include "app/device/deviceservice.h"
#include "app/device/supabasecommandstore.h"
#include "devicefixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <benchmark/benchmark.h>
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

void BM_InsertToClaimed(benchmark::State &state) {
    DeviceClient client(*backend, QStringLiteral("latency@example.com"));
    MemoryPreferences preferences;
    kb::DeviceService service(client.services(), {}, &preferences, serviceOptions());
    QCoro::waitFor(service.start());
    QTest::qWait(500); // the channel joins
    const QString device = service.deviceId().value_or(QString());
    QElapsedTimer clock;
    qint64 claimedAt = -1;
    QObject::connect(&service, &kb::DeviceService::changed, [&] {
        if (service.running() >= 1 && claimedAt < 0)
            claimedAt = clock.nsecsElapsed();
    });
    std::vector<double> latencies;
    for (auto _ : state) {
        claimedAt = -1;
        // The fixture opens a fresh database connection per statement; that connect is not part of
        // the path being measured, and nothing can be delivered before the insert has committed and
        // this blocking call has returned, so the clock starts at the commit.
        backend->runSql(
            "insert into public.device_commands (owner_id, device_id, kind) values ($1, $2, 'ping')",
            {client.session.userId, device});
        clock.start();
        (void)QTest::qWaitFor([&] { return claimedAt >= 0; }, 5000);
        const double seconds = claimedAt >= 0 ? claimedAt / 1e9 : 5.0;
        latencies.push_back(seconds);
        state.SetIterationTime(seconds);
        (void)QTest::qWaitFor([&] { return service.running() == 0; }, 5000);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))];
    };
    state.counters["p50_ms"] = at(0.50) * 1000;
    state.counters["p99_ms"] = at(0.99) * 1000;
    QCoro::waitFor(service.stop());
}
BENCHMARK(BM_InsertToClaimed)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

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
