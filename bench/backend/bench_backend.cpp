// Local backend figures on loopback: a single-row REST read with 8 concurrent keep-alive clients (next to
// the same work done directly over libpq as the reference), the same read while a crowd of realtime
// sockets and never-finished request heads is held open (with the gateway's peak memory), realtime
// insert-to-event latency at 100 inserts per second, and the gateway's processor time for a request head
// that arrives one byte at a time.
//
// Run: bench_backend (it starts its own backend). With KB_REFERENCE_GATEWAY_BIN naming another build of
// the gateway, every gateway benchmark also runs against that build, in turns, and a table of the two
// side by side (with their ratio) ends the run.

#include "rawclient.h"
#include "support/localbackend.h"
#include "support/soakload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <libpq-fe.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One local backend per gateway build under test.
struct Target {
    const char *name;
    std::unique_ptr<kb::test::LocalBackend> backend;
    kb::test::TestSession session;
    QString kbId;
};
std::vector<Target> targets;

// Figures per benchmark and target, collected over the turns, for the closing table.
std::map<std::string, std::map<std::string, std::vector<double>>> figures;

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1))];
}

double median(std::vector<double> values) {
    return percentile(std::move(values), 0.5);
}

int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The gateway's processor time so far, in milliseconds (user and system, from /proc).
double gatewayCpuMs(const Target &target) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(target.backend->gatewayPid()));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) * 1000.0 /
           double(sysconf(_SC_CLK_TCK));
}

void restReads(benchmark::State &state, const Target &target) {
    RawClient client(target.backend->url().port());
    const std::string request =
        "GET /rest/v1/kbs?select=*&id=eq." + target.kbId.toStdString() +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + target.backend->key().toStdString() +
        "\r\nAuthorization: Bearer " + target.session.accessToken.toStdString() +
        "\r\nAccept: application/vnd.pgrst.object+json\r\n\r\n";
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (client.get(request) != 200) {
            state.SkipWithError("request failed");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(int64_t(latencies.size()));
    state.counters["p50_us"] =
        benchmark::Counter(percentile(latencies, 0.5), benchmark::Counter::kAvgThreads);
    state.counters["p95_us"] =
        benchmark::Counter(percentile(latencies, 0.95), benchmark::Counter::kAvgThreads);
}

void BM_RestSingleRowRead(benchmark::State &state, size_t index) {
    restReads(state, targets[index]);
}

// The same reads while 500 realtime sockets are joined and 200 connections dribble request heads that
// never end (each reopened when the gateway drops it). The crowd lives on a thread of its own.
class Crowd {
public:
    explicit Crowd(const Target &target) {
        _thread.start();
        _load = new kb::test::SoakLoad(*target.backend, target.session.accessToken, 500, 200);
        _load->moveToThread(&_thread);
        QMetaObject::invokeMethod(
            _load, [this] { _ok = _load->start(120000, &_error); }, Qt::BlockingQueuedConnection);
    }
    ~Crowd() {
        QMetaObject::invokeMethod(
            _load, [this] { _load->stop(); }, Qt::BlockingQueuedConnection);
        QObject::connect(&_thread, &QThread::finished, _load, &QObject::deleteLater);
        _thread.quit();
        _thread.wait();
    }
    bool ok() const { return _ok; }
    QString error() const { return _error; }

private:
    QThread _thread;
    kb::test::SoakLoad *_load = nullptr;
    bool _ok = false;
    QString _error;
};
std::unique_ptr<Crowd> crowd;

void BM_RestSingleRowReadInACrowd(benchmark::State &state, size_t index) {
    const Target &target = targets[index];
    if (state.thread_index() == 0) {
        crowd = std::make_unique<Crowd>(target);
        if (!crowd->ok())
            state.SkipWithError(qPrintable(crowd->error()));
    }
    restReads(state, target);
    if (state.thread_index() == 0) {
        crowd.reset();
        const double peakMiB =
            double([&] {
                QFile status(QStringLiteral("/proc/%1/status").arg(target.backend->gatewayPid()));
                status.open(QIODevice::ReadOnly);
                for (const QByteArray &line : status.readAll().split('\n')) {
                    if (line.startsWith("VmHWM:"))
                        return line.mid(6).trimmed().split(' ').value(0).toLongLong();
                }
                return 0LL;
            }()) /
            1024.0;
        state.counters["gateway_peak_MiB"] = peakMiB;
    }
}

// Reference: the same transaction (role, claims, JSON of the row) straight over libpq, one connection
// per client. The gateway adds HTTP parsing, JWT checking and routing on top of this.
void BM_PgSingleRowReadReference(benchmark::State &state) {
    const Target &target = targets[0];
    PGconn *conn = PQconnectdb(target.backend->conninfo().constData());
    const QByteArray claims =
        QByteArray::fromBase64(target.session.accessToken.split('.').value(1), QByteArray::Base64UrlEncoding);
    const QByteArray id = target.kbId.toUtf8();
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = Clock::now();
        PQclear(PQexec(conn, "BEGIN"));
        const char *setup[] = {"authenticated", claims.constData()};
        PQclear(PQexecParams(
            conn, "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", 2,
            nullptr, setup, nullptr, nullptr, 0));
        const char *params[] = {id.constData()};
        PGresult *result =
            PQexecParams(conn,
                         "SELECT count(*), coalesce(json_agg(_r), '[]')::text FROM (SELECT _t.* FROM "
                         "public.kbs AS _t WHERE _t.id = $1 LIMIT 1000 OFFSET 0) _r",
                         1, nullptr, params, nullptr, nullptr, 0);
        const bool ok =
            PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) == "1";
        PQclear(result);
        PQclear(PQexec(conn, "COMMIT"));
        if (!ok) {
            state.SkipWithError("query failed");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    PQfinish(conn);
    state.SetItemsProcessed(int64_t(latencies.size()));
    state.counters["p50_us"] =
        benchmark::Counter(percentile(latencies, 0.5), benchmark::Counter::kAvgThreads);
}

// Insert (as the database superuser, so the insert path is the same for every run) -> postgres_changes
// at a subscriber joined with the owner's token, paced at 100 inserts per second.
void BM_RealtimeInsertToEvent(benchmark::State &state, size_t index) {
    const Target &target = targets[index];
    constexpr int inserts = 300;
    QWebSocket socket;
    std::vector<double> latencies;
    Clock::time_point sentAt;
    bool waiting = false; // an insert was sent and its event has not come yet
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
        // Only the change itself: the join's reply also names postgres_changes and INSERT (it echoes the
        // bindings), and an event that comes after its wait was given up is not this insert's.
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        if (waiting && frame.value("event").toString() == QLatin1String("postgres_changes") &&
            frame.value("payload").toObject().value("data").toObject().value("type").toString() ==
                QLatin1String("INSERT")) {
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
            waiting = false;
        }
    });
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    socket.open(QUrl("ws://127.0.0.1:" + QString::number(target.backend->url().port()) +
                     "/realtime/v1/websocket?vsn=1.0.0&apikey=" + QString::fromUtf8(target.backend->key())));
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    socket.sendTextMessage(QString::fromUtf8(
        "{\"topic\":\"realtime:bench\",\"event\":\"phx_join\",\"ref\":\"1\",\"join_ref\":\"1\","
        "\"payload\":{\"config\":{\"postgres_changes\":[{\"event\":\"INSERT\",\"schema\":\"public\","
        "\"table\":\"kbs\"}]},\"access_token\":\"" +
        target.session.accessToken + "\"}}"));
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();

    PGconn *conn = PQconnectdb(target.backend->conninfo().constData());
    const QByteArray owner = target.session.userId.toUtf8();
    for (auto _ : state) {
        const auto begin = Clock::now();
        for (int i = 0; i < inserts; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * i));
            waiting = true;
            sentAt = Clock::now();
            const char *params[] = {owner.constData()};
            PQclear(PQexecParams(conn, "INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'bench')", 1,
                                 nullptr, params, nullptr, nullptr, 0));
            QElapsedTimer wait;
            wait.start();
            while (waiting && wait.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            waiting = false;
        }
    }
    PQfinish(conn);
    state.counters["events"] = double(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
}

// A 16 KiB request head sent one byte per write: the gateway's processor time for it. Reading the head
// again from its start on every arrival costs time that grows with the square of its length.
void BM_SlowHeadGatewayCpu(benchmark::State &state, size_t index) {
    const Target &target = targets[index];
    std::vector<double> cpu;
    for (auto _ : state) {
        const int fd = connectLoopback(target.backend->url().port());
        const double before = gatewayCpuMs(target);
        const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(16 * 1024, 'a');
        for (char c : head) {
            if (write(fd, &c, 1) != 1)
                break;
        }
        const std::string end = "\r\n\r\n";
        [[maybe_unused]] const ssize_t written = write(fd, end.data(), end.size());
        char answer[512];
        [[maybe_unused]] const ssize_t got = read(fd, answer, sizeof answer);
        close(fd);
        cpu.push_back(gatewayCpuMs(target) - before);
    }
    state.counters["gateway_cpu_ms"] = median(cpu);
}

// The closing table is filled from the runs as the library reports them: the final run of each benchmark
// only (not the shorter trial runs that size it), with its counters already summed over the client
// threads (throughput) or averaged over them (latencies), as the lines above the table show them.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // Benchmark -> (counter, figure in the table).
        static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> shown = {
            {"BM_RestSingleRowRead",
             {{"items_per_second", "REST reads/s (8 clients together)"},
              {"p50_us", "REST p50 µs"},
              {"p95_us", "REST p95 µs"}}},
            {"BM_RestSingleRowReadInACrowd",
             {{"items_per_second", "REST in a crowd reads/s (8 clients together)"},
              {"p50_us", "REST in a crowd p50 µs"},
              {"gateway_peak_MiB", "gateway peak memory MiB"}}},
            {"BM_RealtimeInsertToEvent",
             {{"p50_ms", "realtime insert->event p50 ms"},
              {"p95_ms", "realtime insert->event p95 ms"},
              {"events", "realtime events seen (of 300 inserts)"}}},
            {"BM_SlowHeadGatewayCpu", {{"gateway_cpu_ms", "16 KiB head byte by byte: gateway CPU ms"}}},
        };
        for (const Run &run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const std::string &name = run.run_name.function_name; // "BM_x/<target>"
            const size_t slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            const auto figureList = shown.find(name.substr(0, slash));
            if (figureList == shown.end())
                continue;
            for (const auto &[counter, figure] : figureList->second) {
                const auto value = run.counters.find(counter);
                if (value != run.counters.end())
                    figures[figure][name.substr(slash + 1)].push_back(value->second.value);
            }
        }
    }
};

void printComparison() {
    if (targets.size() < 2)
        return;
    std::printf("\n%-44s %14s %14s %8s\n", "median over the turns", targets[0].name, targets[1].name,
                "ratio");
    for (const auto &[figure, byTarget] : figures) {
        const auto current = byTarget.find(targets[0].name);
        const auto reference = byTarget.find(targets[1].name);
        if (current == byTarget.end() || reference == byTarget.end())
            continue;
        const double a = median(current->second);
        const double b = median(reference->second);
        std::printf("%-44s %14.1f %14.1f %8.3f\n", figure.c_str(), a, b, b != 0 ? a / b : 0.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    targets.push_back({"this build", nullptr, {}, {}});
    const QString reference = qEnvironmentVariable("KB_REFERENCE_GATEWAY_BIN");
    if (!reference.isEmpty())
        targets.push_back({"reference", nullptr, {}, {}});
    for (size_t i = 0; i < targets.size(); ++i) {
        kb::test::LocalBackend::Options options;
        if (i == 1)
            options.gatewayBinary = reference;
        targets[i].backend = std::make_unique<kb::test::LocalBackend>(options);
        if (!targets[i].backend->isReady()) {
            fprintf(stderr, "local backend (%s): %s\n", targets[i].name,
                    qPrintable(targets[i].backend->errorString()));
            return 1;
        }
        targets[i].session = targets[i].backend->signInAs("bench@example.com");
        targets[i].kbId = targets[i].backend->runSql(
            "INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'read me') RETURNING id",
            {targets[i].session.userId})[0][0];
    }

    // The builds take turns, so that a busy moment of the machine does not fall on one of them only; the
    // crowd too. Five turns: the medians of three moved by a tenth from one run to the next on a busy
    // machine.
    const int turns = targets.size() > 1 ? 5 : 1;
    benchmark::RegisterBenchmark("BM_PgSingleRowReadReference", BM_PgSingleRowReadReference)
        ->Threads(8)
        ->UseRealTime()
        ->MinTime(3.0);
    for (int turn = 0; turn < turns; ++turn) {
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string suffix = std::string("/") + targets[i].name;
            benchmark::RegisterBenchmark(("BM_RestSingleRowRead" + suffix).c_str(), BM_RestSingleRowRead, i)
                ->Threads(8)
                ->UseRealTime()
                ->MinTime(3.0);
            benchmark::RegisterBenchmark(("BM_RealtimeInsertToEvent" + suffix).c_str(),
                                         BM_RealtimeInsertToEvent, i)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_SlowHeadGatewayCpu" + suffix).c_str(), BM_SlowHeadGatewayCpu, i)
                ->Iterations(5)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("BM_RestSingleRowReadInACrowd" + suffix).c_str(),
                                         BM_RestSingleRowReadInACrowd, i)
                ->Threads(8)
                ->UseRealTime()
                ->MinTime(targets.size() > 1 ? 5.0 : 10.0);
        }
    }
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printComparison();
    return 0;
}
