// Local backend figures on loopback: a single-row REST read with 8 concurrent keep-alive clients (next to
// the same work done directly over libpq as the reference), and realtime insert-to-event latency at
// 100 inserts per second. Run: bench_backend (it starts its own backend).

#include "support/localbackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

kb::test::LocalBackend *backend = nullptr;
kb::test::TestSession session;
QString kbId;

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1))];
}

// A blocking keep-alive HTTP/1.1 client: enough for fixed GETs with Content-Length answers.
class RawClient {
public:
    explicit RawClient(int port) {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _fd = -1;
    }
    ~RawClient() {
        if (_fd >= 0)
            close(_fd);
    }
    // Returns the status code, 0 on a broken connection.
    int get(const std::string &request) {
        if (_fd < 0 || write(_fd, request.data(), request.size()) != ssize_t(request.size()))
            return 0;
        std::string buffer;
        char chunk[16384];
        size_t headEnd = std::string::npos;
        size_t total = 0;
        while (true) {
            const ssize_t n = read(_fd, chunk, sizeof chunk);
            if (n <= 0)
                return 0;
            buffer.append(chunk, size_t(n));
            if (headEnd == std::string::npos) {
                headEnd = buffer.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    continue;
                const size_t at = buffer.find("Content-Length: ");
                const size_t length = at == std::string::npos ? 0 : std::stoul(buffer.substr(at + 16));
                total = headEnd + 4 + length;
            }
            if (buffer.size() >= total)
                return std::stoi(buffer.substr(9, 3));
        }
    }

private:
    int _fd = -1;
};

void BM_RestSingleRowRead(benchmark::State &state) {
    RawClient client(backend->url().port());
    const std::string request = "GET /rest/v1/kbs?select=*&id=eq." + kbId.toStdString() +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + backend->key().toStdString() +
                                "\r\nAuthorization: Bearer " + session.accessToken.toStdString() +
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
BENCHMARK(BM_RestSingleRowRead)->Threads(8)->UseRealTime()->MinTime(3.0);

// Reference: the same transaction (role, claims, JSON of the row) straight over libpq, one connection
// per client. The gateway adds HTTP parsing, JWT checking and routing on top of this.
void BM_PgSingleRowReadReference(benchmark::State &state) {
    const QByteArray conninfo = backend->conninfo();
    PGconn *conn = PQconnectdb(conninfo.constData());
    const QByteArray claims =
        QByteArray::fromBase64(session.accessToken.split('.').value(1), QByteArray::Base64UrlEncoding);
    const QByteArray id = kbId.toUtf8();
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
BENCHMARK(BM_PgSingleRowReadReference)->Threads(8)->UseRealTime()->MinTime(3.0);

// Insert (as the database superuser, so the insert path is the same for every run) -> postgres_changes
// at a subscriber joined with the owner's token, paced at 100 inserts per second.
void BM_RealtimeInsertToEvent(benchmark::State &state) {
    constexpr int inserts = 300;
    QWebSocket socket;
    std::vector<double> latencies;
    Clock::time_point sentAt;
    bool received = false;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
        if (text.contains("\"postgres_changes\"") && text.contains("\"INSERT\"")) {
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
            received = true;
        }
    });
    QEventLoop loop;
    QObject::connect(&socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
    socket.open(QUrl("ws://127.0.0.1:" + QString::number(backend->url().port()) +
                     "/realtime/v1/websocket?vsn=1.0.0&apikey=" + QString::fromUtf8(backend->key())));
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    socket.sendTextMessage(QString::fromUtf8(
        "{\"topic\":\"realtime:bench\",\"event\":\"phx_join\",\"ref\":\"1\",\"join_ref\":\"1\","
        "\"payload\":{\"config\":{\"postgres_changes\":[{\"event\":\"INSERT\",\"schema\":\"public\","
        "\"table\":\"kbs\"}]},\"access_token\":\"" +
        session.accessToken + "\"}}"));
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();

    PGconn *conn = PQconnectdb(backend->conninfo().constData());
    const QByteArray owner = session.userId.toUtf8();
    for (auto _ : state) {
        const auto begin = Clock::now();
        for (int i = 0; i < inserts; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * i));
            received = false;
            sentAt = Clock::now();
            const char *params[] = {owner.constData()};
            PQclear(PQexecParams(conn, "INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'bench')", 1,
                                 nullptr, params, nullptr, nullptr, 0));
            QElapsedTimer wait;
            wait.start();
            while (!received && wait.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        }
    }
    PQfinish(conn);
    state.counters["events"] = double(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
}
BENCHMARK(BM_RealtimeInsertToEvent)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    kb::test::LocalBackend instance;
    if (!instance.isReady()) {
        fprintf(stderr, "local backend: %s\n", qPrintable(instance.errorString()));
        return 1;
    }
    backend = &instance;
    session = instance.signInAs("bench@example.com");
    kbId = instance.runSql("INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'read me') RETURNING id",
                           {session.userId})[0][0];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
