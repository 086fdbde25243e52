// The research worker under load: 1,000 cloud requests created at once with a step time of 0, while 8
// clients read single rows over REST as fast as they can. Reports the time until every request awaits
// approval, and the REST throughput during that time next to the throughput with the worker idle (measured
// before and after, in the same run, on the same backend).
// Run: bench_research_worker (it starts its own backend with the worker).

#include "rawclient.h"
#include "support/localbackend.h"

#include <QCoreApplication>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <libpq-fe.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int requests = 1000;
constexpr int readers = 8;

kb::test::LocalBackend *backend = nullptr;
kb::test::TestSession session;
QString readKb;
QString researchKb;

// 8 keep-alive clients reading one row each, until stopped; counts the answers.
class ReadLoad {
public:
    void start() {
        _stop = false;
        _count = 0;
        _failed = false;
        const std::string request =
            "GET /rest/v1/kbs?select=*&id=eq." + readKb.toStdString() +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + backend->key().toStdString() +
            "\r\nAuthorization: Bearer " + session.accessToken.toStdString() +
            "\r\nAccept: application/vnd.pgrst.object+json\r\n\r\n";
        _started = Clock::now();
        for (int i = 0; i < readers; ++i) {
            _threads.emplace_back([this, request] {
                RawClient client(backend->url().port());
                while (!_stop) {
                    if (client.get(request) != 200) {
                        _failed = true;
                        return;
                    }
                    ++_count;
                }
            });
        }
    }
    // Stops the clients; yields answers per second over the time they ran.
    double stop() {
        _stop = true;
        for (std::thread &thread : _threads)
            thread.join();
        _threads.clear();
        const double seconds = std::chrono::duration<double>(Clock::now() - _started).count();
        return double(_count) / seconds;
    }
    bool failed() const { return _failed; }

private:
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _failed{false};
    std::atomic<int64_t> _count{0};
    Clock::time_point _started;
};

double readsWithIdleWorker(ReadLoad &load) {
    load.start();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    return load.stop();
}

// Inserts the requests in one statement and waits, on the worker's own notification channel, until every
// one of them awaits approval. Yields the seconds from the insert to the last one, or -1 on a time-out.
double planAll(PGconn *conn) {
    PQclear(PQexec(conn, "LISTEN kb_research_worker"));
    const QByteArray owner = session.userId.toUtf8();
    const QByteArray kb = researchKb.toUtf8();
    const char *params[] = {owner.constData(), kb.constData()};
    const auto start = Clock::now();
    PQclear(PQexecParams(conn,
                         "INSERT INTO public.research_requests (owner_id, kb_id, topic) "
                         "SELECT $1, $2, 'Benchmark topic ' || n FROM generate_series(1, 1000) n",
                         2, nullptr, params, nullptr, nullptr, 0));
    int planned = 0;
    while (planned < requests) {
        pollfd socket{PQsocket(conn), POLLIN, 0};
        if (poll(&socket, 1, 120000) <= 0)
            return -1;
        PQconsumeInput(conn);
        while (PGnotify *notify = PQnotifies(conn)) {
            if (QByteArray(notify->extra).endsWith(" awaiting_approval"))
                ++planned;
            PQfreemem(notify);
        }
    }
    PQclear(PQexec(conn, "UNLISTEN kb_research_worker"));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RestReadsWhileWorkerPlans1000(benchmark::State &state) {
    PGconn *conn = PQconnectdb(backend->conninfo().constData());
    ReadLoad load;
    for (auto _ : state) {
        const double idleBefore = readsWithIdleWorker(load);
        load.start();
        const double planned = planAll(conn);
        const double busy = load.stop();
        const double idleAfter = readsWithIdleWorker(load);
        if (planned < 0 || load.failed()) {
            state.SkipWithError(planned < 0 ? "not every request reached awaiting_approval"
                                            : "a REST read failed");
            break;
        }
        const double idle = (idleBefore + idleAfter) / 2;
        state.SetIterationTime(planned);
        state.counters["planned_s"] = planned;
        state.counters["idle_reads_per_s"] = idle;
        state.counters["busy_reads_per_s"] = busy;
        state.counters["busy_vs_idle"] = busy / idle;
    }
    PQfinish(conn);
}
BENCHMARK(BM_RestReadsWhileWorkerPlans1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    kb::test::LocalBackend::Options options;
    options.researchWorker = true;
    options.environment = {{"KB_WORKER_STEP_MS", "0"}};
    kb::test::LocalBackend instance(options);
    if (!instance.isReady()) {
        fprintf(stderr, "local backend: %s\n", qPrintable(instance.errorString()));
        return 1;
    }
    backend = &instance;
    session = instance.signInAs("bench@example.com");
    readKb = instance.runSql("INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'read me') RETURNING id",
                             {session.userId})[0][0];
    researchKb =
        instance.runSql("INSERT INTO public.kbs (owner_id, name) VALUES ($1, 'research') RETURNING id",
                        {session.userId})[0][0];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
