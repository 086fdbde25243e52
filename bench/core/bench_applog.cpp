// Cost of one log call for the caller: cleaning the texts, building the line and handing it to the I/O
// thread, which is idle when the call comes (it has written and synced everything before, and waits;
// in the last case it has waited for more than a second).
// The log writes to a real file; each call's time is taken alone, and the wait for the I/O thread to
// finish and fall asleep again is outside it. The reference is the same call with a text of the same
// length that holds nothing to redact.

#include "app/core/applog.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <qcoro/qcorotask.h>

namespace {

kb::AppLog *theLog = nullptr;

QString withToken() {
    const QString jwt =
        QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiI2ZjBjIiwicm9sZSI6ImF1dGhlbnRpY2F0ZW"
                       "QifQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    QString text = QStringLiteral("realtime join failed for device_commands: token ") + jwt +
                   QStringLiteral(" was refused by the server, will retry the subscription");
    while (text.size() < 300)
        text += u'.';
    return text.left(300);
}

QString plain() {
    return QString(300, u'x').replace(7, 1, u' ');
}

void logCall(benchmark::State &state, const QString &status, std::chrono::microseconds pause) {
    const QString channel = QStringLiteral("device_commands");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        theLog->call(channel, status);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        // The line is written and the thread waits again before the next call. Meanwhile this thread
        // keeps busy, as a program's main thread is between two log calls, rather than sleep.
        QCoro::waitFor(theLog->trim());
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

void BM_logCallWithJwt(benchmark::State &state) {
    logCall(state, withToken(), std::chrono::microseconds(200));
}
void BM_logCallReferencePlainText(benchmark::State &state) {
    logCall(state, plain(), std::chrono::microseconds(200));
}
// The first call after more than a second without a line, when the I/O thread has to be woken.
void BM_logCallAfterQuietSecond(benchmark::State &state) {
    logCall(state, withToken(), std::chrono::microseconds(1200000));
}

BENCHMARK(BM_logCallWithJwt)->UseManualTime()->Iterations(2000)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_logCallReferencePlainText)
    ->UseManualTime()
    ->Iterations(2000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_logCallAfterQuietSecond)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(2)
    ->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto log = QCoro::waitFor(kb::AppLog::open(dir.path()));
    theLog = log.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
