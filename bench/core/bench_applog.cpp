// Cost of one log call for the caller: cleaning the texts and queueing the line. The file work runs
// on the log's I/O thread and is not part of the figure; the log file's place is taken by a folder,
// so each queued append fails at once instead of piling up millions of flushed lines behind the run.
// The reference is the same call with a text of the same length that holds nothing to redact.

#include "app/core/applog.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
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

void logCall(benchmark::State &state, const QString &status) {
    for (auto _ : state)
        theLog->call(QStringLiteral("device_commands"), status);
}

void BM_logCallWithJwt(benchmark::State &state) {
    logCall(state, withToken());
}
void BM_logCallReferencePlainText(benchmark::State &state) {
    logCall(state, plain());
}

BENCHMARK(BM_logCallWithJwt)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_logCallReferencePlainText)->Repetitions(9)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto log = QCoro::waitFor(kb::AppLog::open(dir.path()));
    QDir().mkdir(log->path());
    theLog = log.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
