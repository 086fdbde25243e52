// Start-up of the real program (build/program/tomevane: launcher, engine, data/app.so, plug-ins) to its
// first frame, the sign-in page, and its resident memory once idle, against a minimal Qt Quick program
// (one window, one text) built in the same tree. Each iteration starts both, one after the other, so
// load on the machine hits both alike. Prints the medians and the ratios (goals: 1.3x the time, 1.5x the
// memory).
//
// Run it with the test services (X server, session bus, keyring):
//   scripts/with-test-services build/bench/program/bench_program_startup
// No backend is needed: the sign-in page is the first page without a stored session.
//
// The benchmark stays connected to the display while it runs. An X server whose last client leaves
// resets itself and holds the next connection until it has, some 20 to 40 ms here; without a client of
// its own the benchmark timed that reset into whichever program it started next. A user's desktop
// always has other clients.
#include "app/core/keychainsecretstore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

constexpr int firstFrameLimitMs = 60000;
constexpr int settleMs = 3000; // "idle": the program's start-up traffic is over by then

struct Sample {
    double firstFrameMs = 0;
    double cpuMs = 0; // user and system time of the process up to its first frame
    double residentMiB = 0;
};

std::vector<Sample> realSamples;
std::vector<Sample> referenceSamples;

// User plus system time so far, from /proc (clock ticks): what the start cost on a loaded machine.
double cpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold spaces: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double residentMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Starts the program, times it to its first-frame line, lets it settle, reads its memory, ends it.
std::optional<Sample> measure(const QString &program, const QTemporaryDir &home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KB_ENGINE_TRACE_FIRST_FRAME", "1");
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    // The first-frame line comes on standard error: waiting for reads on standard output would only
    // wake at each timeout and round every time up to it.
    process.setReadChannel(QProcess::StandardError);
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    QByteArray errors;
    std::optional<Sample> sample;
    while (clock.elapsed() < firstFrameLimitMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        errors += process.readAllStandardError();
        if (errors.contains("kb-engine: first frame\n")) {
            sample = Sample{clock.nsecsElapsed() / 1e6, cpuMs(process.processId()), 0};
            break;
        }
    }
    if (sample) {
        QThread::msleep(settleMs);
        sample->residentMiB = residentMiB(process.processId());
    } else {
        std::fprintf(stderr, "%s drew no frame:\n%s\n", qPrintable(program), errors.constData());
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
    }
    return sample;
}

// A client of the display for the benchmark's life, so that the server never resets between starts.
class DisplayClient {
public:
    DisplayClient() : _connection(xcb_connect(nullptr, nullptr)) {}
    ~DisplayClient() { xcb_disconnect(_connection); }
    DisplayClient(const DisplayClient &) = delete;
    DisplayClient &operator=(const DisplayClient &) = delete;

    bool connected() const { return !xcb_connection_has_error(_connection); }

    // Returns once the server has done what it had queued, the ended program's leaving among it.
    void sync() {
        std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr));
    }

private:
    xcb_connection_t *_connection;
};

void startToFirstFrame(benchmark::State &state) {
    DisplayClient display;
    if (!display.connected()) {
        state.SkipWithError("no X display (run under scripts/with-test-services)");
        return;
    }
    QTemporaryDir home;
    // Without a stored session the first page is the sign-in page.
    kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
    QCoro::waitFor(store.remove(QStringLiteral("kb_supabase_session")));
    // One start of each first, not counted: the first after a build reads the files from disk and fills
    // the shader caches, which a user's daily start finds filled.
    for (const QString &program :
         {QStringLiteral(KB_PROGRAM_DIR "/tomevane"), QStringLiteral(KB_MINIMAL_QUICK)}) {
        display.sync();
        if (!measure(program, home)) {
            state.SkipWithError("a program drew no frame");
            return;
        }
    }
    for (auto _ : state) {
        display.sync();
        const std::optional<Sample> real = measure(QStringLiteral(KB_PROGRAM_DIR "/tomevane"), home);
        display.sync();
        const std::optional<Sample> reference = measure(QStringLiteral(KB_MINIMAL_QUICK), home);
        if (!real || !reference) {
            state.SkipWithError("a program drew no frame");
            return;
        }
        realSamples.push_back(*real);
        referenceSamples.push_back(*reference);
        state.SetIterationTime(real->firstFrameMs / 1000.0);
    }
}

double median(std::vector<Sample> samples, double Sample::*field) {
    std::sort(samples.begin(), samples.end(),
              [field](const Sample &a, const Sample &b) { return a.*field < b.*field; });
    const size_t middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle].*field
                              : (samples[middle - 1].*field + samples[middle].*field) / 2;
}

} // namespace

BENCHMARK(startToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (realSamples.empty())
        return 1;
    const double realTime = median(realSamples, &Sample::firstFrameMs);
    const double referenceTime = median(referenceSamples, &Sample::firstFrameMs);
    const double realCpu = median(realSamples, &Sample::cpuMs);
    const double referenceCpu = median(referenceSamples, &Sample::cpuMs);
    const double realMemory = median(realSamples, &Sample::residentMiB);
    const double referenceMemory = median(referenceSamples, &Sample::residentMiB);
    std::printf("\nmedians of %zu runs each, started alternately\n", realSamples.size());
    std::printf(
        "start to first frame: program %.0f ms, minimal Qt Quick %.0f ms, ratio %.2fx (goal <= 1.3x)\n",
        realTime, referenceTime, realTime / referenceTime);
    std::printf("processor time to first frame: program %.0f ms, minimal Qt Quick %.0f ms, ratio %.2fx\n",
                realCpu, referenceCpu, realCpu / referenceCpu);
    std::printf("resident memory once idle: program %.1f MiB, minimal Qt Quick %.1f MiB, ratio %.2fx (goal "
                "<= 1.5x)\n",
                realMemory, referenceMemory, realMemory / referenceMemory);
    return 0;
}
