// SHA-256 of a 256 MiB installer-sized file: the update controller's streamed hashing against
// `openssl dgst -sha256` on the same file, in the same run. Prints both throughputs and their ratio.

#include "app/update/sha256.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <limits>

namespace {

constexpr qint64 fileSize = qint64(256) << 20;

QString benchFile;
QString controllerDigest;
QString opensslDigest;
double controllerBest = std::numeric_limits<double>::max();
double opensslBest = std::numeric_limits<double>::max();

bool writeFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(chunk.data());
    for (qint64 written = 0; written < fileSize; written += chunk.size()) {
        QRandomGenerator::global()->fillRange(words, chunk.size() / qsizetype(sizeof(quint32)));
        if (file.write(chunk) != chunk.size())
            return false;
    }
    return file.flush();
}

void controllerHashing(benchmark::State &state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        controllerDigest = QCoro::waitFor(kb::sha256OfFile(benchFile));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        controllerBest = std::min(controllerBest, seconds);
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

void opensslDgst(benchmark::State &state) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        state.SkipWithError("openssl is not installed");
        return;
    }
    for (auto _ : state) {
        QProcess process;
        const auto start = std::chrono::steady_clock::now();
        process.start(openssl,
                      {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), benchFile});
        process.waitForFinished(-1);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        opensslBest = std::min(opensslBest, seconds);
        opensslDigest = QString::fromLatin1(process.readAllStandardOutput().left(64));
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * fileSize);
}

} // namespace

BENCHMARK(controllerHashing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(opensslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    benchFile = dir.filePath(QStringLiteral("installer.bin"));
    if (!writeFile(benchFile)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(benchFile));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QFile::remove(benchFile);

    if (controllerBest < std::numeric_limits<double>::max() &&
        opensslBest < std::numeric_limits<double>::max()) {
        const double mib = double(fileSize) / (1 << 20);
        std::printf(
            "best of 5, 256 MiB: controller %.0f MiB/s, openssl dgst %.0f MiB/s, ratio %.2f (goal >= 0.9)\n",
            mib / controllerBest, mib / opensslBest, opensslBest / controllerBest);
        std::printf("digests %s\n", controllerDigest == opensslDigest ? "agree" : "DIFFER");
        if (controllerDigest != opensslDigest)
            return 1;
    }
    return 0;
}
