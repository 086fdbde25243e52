// The gateway's limits: requests that arrive too slowly or not at all, malformed request heads, too
// many connections, answers a client does not read, large downloads, oversized websocket messages,
// too many channels, bindings and websockets, unknown table names, and a change fanned out to slow
// subscribers.

#include "gatewaytest.h"

#include <QElapsedTimer>
#include <QFloat16>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <sys/socket.h>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::PhoenixClient;
using kb::test::RawExchange;
using kb::test::TestSession;

namespace {

constexpr int maxConnections = 40;
constexpr int maxMessageBytes = 64 * 1024;
constexpr int maxChannels = 5;
constexpr int maxBindings = 5;
constexpr int maxSocketBindings = 12;
constexpr int maxSockets = 16;
constexpr qint64 downloadBytes = 96LL * 1024 * 1024;

Json bindings(int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json{{"event", "*"},
                            {"schema", "public"},
                            {"table", "kbs"},
                            {"filter", "name=eq." + std::to_string(i)}});
    return list;
}

} // namespace

class TestGatewayLimits : public QObject {
    Q_OBJECT

    QTemporaryDir downloads;
    std::unique_ptr<LocalBackend> backend;
    TestSession alice;

    std::unique_ptr<QTcpSocket> connectRaw() {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, quint16(backend->url().port()));
        socket->waitForConnected(5000);
        return socket;
    }

private slots:
    void initTestCase() {
        QVERIFY(downloads.isValid());
        QFile big(downloads.filePath("TomevaneSetup-9.9.9+1.exe"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(downloadBytes));
        big.close();
        LocalBackend::Options options;
        options.environment.insert("KB_HTTP_HEAD_TIMEOUT", "1");
        options.environment.insert("KB_HTTP_BODY_TIMEOUT", "1");
        options.environment.insert("KB_HTTP_IDLE_TIMEOUT", "2");
        options.environment.insert("KB_MAX_CONNECTIONS", QString::number(maxConnections));
        options.environment.insert("KB_REALTIME_MAX_MESSAGE_BYTES", QString::number(maxMessageBytes));
        options.environment.insert("KB_REALTIME_MAX_CHANNELS", QString::number(maxChannels));
        options.environment.insert("KB_REALTIME_MAX_BINDINGS", QString::number(maxBindings));
        options.environment.insert("KB_REALTIME_MAX_SOCKET_BINDINGS", QString::number(maxSocketBindings));
        options.environment.insert("KB_REALTIME_MAX_SOCKETS", QString::number(maxSockets));
        options.environment.insert("KB_DOWNLOADS_DIR", downloads.path());
        // One request thread: every request meets the same catalog, whichever connection it comes on;
        // a missing table is remembered long enough to outlast creating one on a loaded machine.
        options.environment.insert("KB_GATEWAY_WORKERS", "1");
        options.environment.insert("KB_CATALOG_MISS_MS", "8000");
        backend = std::make_unique<LocalBackend>(options);
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        alice = backend->signInAs("alice@example.com");
    }

    void requestsOutsideTheRules_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status"); // of the only answer; 0: none
        const QByteArray line = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // Too slow: the gateway does not wait for ever.
        QTest::newRow("head never finished") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\n") << 408;
        QTest::newRow("body never finished")
            << QByteArray("POST /auth/v1/token HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc") << 408;
        QTest::newRow("head too large") << line + "X-Big: " + QByteArray(40 * 1024, 'x') + "\r\n\r\n" << 431;
        QTest::newRow("body too large")
            << QByteArray("POST /rest/v1/kbs HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n")
            << 413;
        // Malformed heads: refused as the standard asks, so no reader after us can see another request.
        QTest::newRow("duplicate Content-Length")
            << QByteArray(
                   "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n")
            << 400;
        QTest::newRow("white space before the colon") << line + "Content-Length : 0\r\n\r\n" << 400;
        QTest::newRow("header line without a colon") << line + "Content-Length 0\r\n\r\n" << 400;
        QTest::newRow("bare LF") << QByteArray("GET /health HTTP/1.1\nHost: x\n\n") << 400;
        QTest::newRow("no Host") << QByteArray("GET /health HTTP/1.1\r\n\r\n") << 400;
        QTest::newRow("folded line") << line + "Accept: a\r\n b\r\n\r\n" << 400;
    }
    void requestsOutsideTheRules() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        const RawExchange exchange = kb::test::rawExchange(*backend, bytes, 8000);
        QVERIFY2(!exchange.timedOut, exchange.received.constData());
        QCOMPARE(exchange.status(), status);
        QVERIFY(exchange.closedByPeer);
        QCOMPARE(exchange.received.count("\r\nConnection: "), 1); // one answer, then the end
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void idleConnectionsAreClosed() {
        const RawExchange exchange =
            kb::test::rawExchange(*backend, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 8000);
        QCOMPARE(exchange.status(), 200);
        QVERIFY2(exchange.closedByPeer, "a kept-alive connection without a next request stayed open");
    }

    void connectionsBeyondTheLimitAreTurnedAway() {
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < maxConnections + 5; ++i)
            held.push_back(connectRaw());
        // The last ones were answered at once and closed; the others are held (until their idle time).
        QTRY_VERIFY_WITH_TIMEOUT(held.back()->bytesAvailable() > 0 ||
                                     held.back()->state() != QAbstractSocket::ConnectedState,
                                 5000);
        held.back()->waitForReadyRead(1000);
        QVERIFY2(held.back()->readAll().startsWith("HTTP/1.1 503"), "no 503 past the connection limit");
        held.clear();
        QTRY_COMPARE_WITH_TIMEOUT(backend->request("GET", "/health").status, 200, 5000);
    }

    // Pipelined requests from a client that never reads: the gateway stops taking requests once its
    // answers back up, so the client's writes stall instead of the gateway's memory growing. Answers
    // many times larger than their requests show a gateway that answers all it has read before it
    // looks at how much waits unsent: one read's worth of requests is then megabytes of answers.
    void answersWaitForAClientThatDoesNotRead_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("small answers") << QByteArray("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("answers of many rows")
            << "GET /rest/v1/kbs?select=*&name=like.wide* HTTP/1.1\r\nHost: x\r\napikey: " + backend->key() +
                   "\r\nAuthorization: Bearer " + alice.accessToken + "\r\n\r\n";
        QTest::newRow("files") << QByteArray("GET /downloads/notes.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    void answersWaitForAClientThatDoesNotRead() {
        QFETCH(QByteArray, request);
        if (!QFile::exists(downloads.filePath("notes.bin"))) {
            QFile notes(downloads.filePath("notes.bin"));
            QVERIFY(notes.open(QIODevice::WriteOnly));
            QVERIFY(notes.write(QByteArray(64 * 1024, 'n')) == 64 * 1024);
            // 200 rows of 300 bytes: an answer of some 80 KB.
            backend->runSql("insert into public.kbs (owner_id, name) select $1, 'wide ' || repeat('x', 300) "
                            "from generate_series(1, 200)",
                            {alice.userId});
        }
        auto socket = connectRaw();
        const int fd = int(socket->socketDescriptor());
        const QByteArray batch = request.repeated(int(64 * 1024 / request.size()));
        const qint64 pid = backend->gatewayPid();
        const qint64 before = kb::test::residentKiB(pid);
        qint64 accepted = 0;
        constexpr qint64 offered = 64LL * 1024 * 1024;
        // Sends until a second passes in which the writes take less than 64 KiB in all: once the socket
        // buffers are full the kernel still lets a trickle through now and then.
        QElapsedTimer window;
        window.start();
        qint64 acceptedInWindow = 0;
        int stalledWindows = 0;
        while (accepted < offered && stalledWindows < 4) {
            const ssize_t sent =
                ::send(fd, batch.constData(), size_t(batch.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                accepted += sent;
                acceptedInWindow += sent;
            } else {
                QTest::qWait(20);
            }
            if (window.elapsed() >= 250) {
                stalledWindows = acceptedInWindow < 64 * 1024 ? stalledWindows + 1 : 0;
                acceptedInWindow = 0;
                window.restart();
            }
        }
        // The writes stalling proves little by itself: a gateway that takes in every request and keeps
        // the answers is still busy working through what it took in. Once it has nothing left to do,
        // what was accepted must still wait in the kernel's socket buffers, not in the gateway.
        const bool idle = kb::test::waitUntilIdle(pid, 60000);
        const qint64 grown = kb::test::residentKiB(pid) - before;
        qInfo("accepted %lld of %lld bytes; gateway grew by %lld KiB", accepted, offered, grown);
        QVERIFY2(idle, "the gateway kept working for a minute after the client stopped");
        QVERIFY2(accepted < offered, "the gateway kept reading requests nobody read the answers of");
        if (kb::test::residentMemoryIsTheGateways)
            QVERIFY2(grown < 4 * 1024, "the gateway held the answers nobody read");
        socket->abort();
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void installersAreSentFromDiskAsTheClientTakesThem() {
        auto socket = connectRaw();
        socket->setReadBufferSize(64 * 1024);
        socket->write("GET /downloads/TomevaneSetup-9.9.9+1.exe HTTP/1.1\r\nHost: x\r\n\r\n");
        const qint64 pid = backend->gatewayPid();
        const qint64 before = kb::test::residentKiB(pid);
        QVERIFY(socket->waitForReadyRead(5000));
        QTest::qWait(500); // the gateway would have read the whole file into memory by now
        const qint64 grown = kb::test::residentKiB(pid) - before;
        QVERIFY2(grown < downloadBytes / 1024 / 4, qPrintable(QString("grew by %1 KiB").arg(grown)));
        // All of it arrives, and exactly it.
        socket->setReadBufferSize(0);
        qint64 received = 0;
        QByteArray head;
        while (received < downloadBytes && socket->waitForReadyRead(5000)) {
            QByteArray chunk = socket->readAll();
            if (head.isEmpty() || !head.contains("\r\n\r\n")) {
                head += chunk;
                const qsizetype end = head.indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                chunk = head.mid(end + 4);
                head = head.left(end + 4);
            }
            received += chunk.size();
        }
        QVERIFY(head.startsWith("HTTP/1.1 200"));
        QVERIFY(head.contains("Content-Length: " + QByteArray::number(downloadBytes)));
        QCOMPARE(received, downloadBytes);
        const HttpResult headOnly = backend->request("HEAD", "/downloads/TomevaneSetup-9.9.9+1.exe");
        QCOMPARE(headOnly.status, 200);
        QCOMPARE(headOnly.headers.value("content-length"), QByteArray::number(downloadBytes));
    }

    void oversizedWebsocketMessagesCloseTheSocket() {
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal;
        connect(&client.socket(), &QWebSocket::disconnected, this,
                [&] { code = client.socket().closeCode(); });
        client.socket().sendTextMessage(QString(maxMessageBytes + 1, QChar('x')));
        QTRY_VERIFY_WITH_TIMEOUT(!client.isOpen(), 5000);
        QCOMPARE(code, QWebSocketProtocol::CloseCodeTooMuchData);
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void channelsAndBindingsPerSocketAreCapped_data() {
        QTest::addColumn<QStringList>("steps"); // "topic:bindings" joins, "-topic" leaves; each answers ok
        QTest::addColumn<QString>("last");      // the join whose answer is checked
        QTest::addColumn<QString>("answer");    // "ok", or how the refusal's reason starts
        const QStringList fullOfChannels{"c0:1", "c1:1", "c2:1", "c3:1", "c4:1"};
        QTest::newRow("one channel too many") << fullOfChannels << "c5:1"
                                              << "ChannelRateLimitReached";
        QTest::newRow("a topic joined again is no new channel") << fullOfChannels << "c0:5"
                                                                << "ok";
        QTest::newRow("too many bindings on one channel")
            << QStringList() << QString("c0:%1").arg(maxBindings + 1)
            << "Too many postgres_changes bindings on one channel";
        // 5 + 5 + 3 bindings on one socket, 12 allowed.
        QTest::newRow("too many bindings on one socket")
            << QStringList{"c0:5", "c1:5"} << "c2:3"
            << "Too many postgres_changes bindings on one socket";
        QTest::newRow("a topic joined again gives its bindings back")
            << QStringList{"c0:5", "c1:5", "c2:2"} << "c2:2"
            << "ok";
        QTest::newRow("a channel left gives its bindings back")
            << QStringList{"c0:5", "c1:5", "-c1"} << "c2:5"
            << "ok";
    }
    void channelsAndBindingsPerSocketAreCapped() {
        QFETCH(QStringList, steps);
        QFETCH(QString, last);
        QFETCH(QString, answer);
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        auto join = [&](const QString &step) {
            const QString topic = "realtime:" + step.section(':', 0, 0);
            return client.join(topic, bindings(step.section(':', 1).toInt()), alice.accessToken);
        };
        for (const QString &step : steps) {
            const Json reply =
                step.startsWith('-')
                    ? client.waitForReply(client.send("realtime:" + step.mid(1), "phx_leave", Json::object()))
                    : join(step);
            QVERIFY2(kb::jsonText(reply["payload"]["status"]) == "ok", qPrintable(step));
        }
        const Json reply = join(last);
        if (answer == "ok") {
            QCOMPARE(kb::jsonText(reply["payload"]["status"]), answer);
        } else {
            QCOMPARE(kb::jsonText(reply["payload"]["status"]), QStringLiteral("error"));
            const QString reason = kb::jsonText(reply["payload"]["response"]["reason"]);
            QVERIFY2(reason.startsWith(answer), qPrintable(reason));
        }
        QVERIFY(client.isOpen());
    }

    void unknownTableNamesAreRememberedForAWhile() {
        // A name just found missing is not looked for again at once, so made-up names cannot make every
        // request re-read the catalog; a table created meanwhile is found once that time has passed.
        QCOMPARE(backend->request("GET", "/rest/v1/gw_later", {}, alice.accessToken).status, 404);
        backend->runSqlScript("create table public.gw_later (id uuid primary key default gen_random_uuid());"
                              "grant select on public.gw_later to authenticated;");
        QCOMPARE(backend->request("GET", "/rest/v1/gw_later", {}, alice.accessToken).status, 404);
        QTRY_COMPARE_WITH_TIMEOUT(backend->request("GET", "/rest/v1/gw_later", {}, alice.accessToken).status,
                                  200, 20000);
    }

    void slowSubscribersDoNotHoldUpNewConnections() {
        // Ten users each subscribed to a table whose read policy takes half a second per row: one change
        // costs five seconds of visibility checks. A new connection is answered long before they end.
        backend->runSqlScript(
            "create table public.gw_slow (id uuid primary key default gen_random_uuid(), owner_id uuid not "
            "null);"
            "create function public.gw_slowly(ok boolean) returns boolean language plpgsql as "
            "  $$ begin perform pg_sleep(0.5); return ok; end $$;"
            "alter table public.gw_slow enable row level security;"
            "create policy gw_slow_read on public.gw_slow for select to authenticated using "
            "(public.gw_slowly(true));"
            "grant select on public.gw_slow to authenticated;"
            "create trigger gw_slow_capture after insert on public.gw_slow"
            "  for each row execute function kb_realtime.capture();");
        std::vector<std::unique_ptr<PhoenixClient>> subscribers;
        const Json slow =
            Json::array({Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_slow"}}});
        for (int i = 0; i < 10; ++i) {
            const TestSession user = backend->signInAs(QStringLiteral("slow%1@example.com").arg(i));
            subscribers.push_back(std::make_unique<PhoenixClient>(*backend));
            QVERIFY(subscribers.back()->open());
            QCOMPARE(kb::jsonText(subscribers.back()->join("realtime:slow", slow,
                                                           user.accessToken)["payload"]["status"]),
                     QStringLiteral("ok"));
        }
        backend->runSql("insert into public.gw_slow (owner_id) values ($1)", {alice.userId});
        // A new connection while the fan-out runs; every socket's frames are taken in as they come.
        QTcpSocket health;
        health.connectToHost(QHostAddress::LocalHost, quint16(backend->url().port()));
        health.write("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        connect(&health, &QTcpSocket::readyRead, this, [&] { answer += health.readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(answer.contains("\"ok\""), 20000);
        // When it was answered, most subscribers were still waiting for the change.
        int delivered = 0;
        for (const auto &subscriber : subscribers) {
            for (const Json &frame : subscriber->pending())
                delivered += frame.value("event", "") == "postgres_changes";
        }
        QVERIFY2(delivered < 5, qPrintable(QString("%1 of 10 delivered first").arg(delivered)));
        for (const auto &subscriber : subscribers)
            QVERIFY(!subscriber
                         ->waitFor([](const Json &f) { return f.value("event", "") == "postgres_changes"; },
                                   20000)
                         .is_null());
    }

    // Past the cap on open websockets a handshake is answered 503; a socket that closes frees its place.
    void websocketsBeyondTheLimitAreTurnedAway() {
        const QByteArray handshake = "GET /realtime/v1/websocket?vsn=1.0.0&apikey=" + backend->key() +
                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        auto answerTo = [&] {
            auto socket = connectRaw();
            socket->write(handshake);
            QByteArray answer;
            while (!answer.contains("\r\n\r\n") && socket->waitForReadyRead(5000))
                answer += socket->readAll();
            return std::pair{std::move(socket), answer.left(answer.indexOf("\r\n"))};
        };
        // Sockets of the tests before may still be on their way out: the places fill as they go.
        std::vector<std::unique_ptr<PhoenixClient>> held;
        QElapsedTimer waited;
        waited.start();
        while (int(held.size()) < maxSockets) {
            auto client = std::make_unique<PhoenixClient>(*backend);
            if (client->open()) {
                held.push_back(std::move(client));
                continue;
            }
            QVERIFY2(waited.elapsed() < 30000, qPrintable(QString("%1 sockets open").arg(held.size())));
            QTest::qWait(200);
        }
        QCOMPARE(answerTo().second, QByteArray("HTTP/1.1 503 Service Unavailable"));
        held.pop_back();
        // On a loaded machine a handshake of an earlier test may still be queued and take the freed place
        // for a while; the bound only matters when the place never comes back.
        QTRY_COMPARE_WITH_TIMEOUT(answerTo().second, QByteArray("HTTP/1.1 101 Switching Protocols"), 30000);
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayLimits)
#include "tst_gateway_limits.moc"
