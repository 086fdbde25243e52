// runProcess against starting the same trivial program with a bare QProcess (start, wait, read).
// Both run /bin/true on the same event loop; the difference is the runner's own cost: process group,
// closed input, streaming decoders, the coroutine steps.

#include "app/device/processrunner.h"

#include <QCoreApplication>
#include <QProcess>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

namespace {

void BM_BareQProcess(benchmark::State &state) {
    for (auto _ : state) {
        QProcess process;
        process.start(QStringLiteral("/bin/true"), {});
        process.waitForFinished(-1);
        benchmark::DoNotOptimize(process.readAllStandardOutput());
    }
}
BENCHMARK(BM_BareQProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_RunProcess(benchmark::State &state) {
    for (auto _ : state) {
        const kb::ProcessOutcome outcome = QCoro::waitFor(
            kb::runProcess(QStringLiteral("/bin/true"), {}, std::nullopt, std::chrono::seconds(10)));
        benchmark::DoNotOptimize(outcome.exitCode);
    }
}
BENCHMARK(BM_RunProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
