// The realtime client against a small scripted Phoenix server on 127.0.0.1: frames it sends, the
// statuses it reports, routing of changes, rejoin, token push and the heartbeat watchdog.

#include "supabase/realtimechannel.h"
#include "supabase/realtimeclient.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace kb;
using namespace kb::supabase;
using namespace std::chrono_literals;

// Json values compared with a readable failure message (QCOMPARE cannot print them).
#define JSON_COMPARE(actual, expected)                                                                       \
    QVERIFY2(Json(actual) == Json(expected), toJsonBytes(Json(actual)).constData())

namespace {

// Accepts connections, records every frame and lets the test answer by hand.
class PhoenixServer : public QObject {
public:
    PhoenixServer() : server(QStringLiteral("phoenix"), QWebSocketServer::NonSecureMode) {
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = server.nextPendingConnection()) {
                // The caller owns an accepted socket: this server keeps each until it goes.
                socket->setParent(this);
                ++connections;
                requestUrl = socket->requestUrl();
                apikeyHeader = socket->request().rawHeader("apikey");
                platformHeader = socket->request().rawHeader("x-kb-platform");
                peer = socket;
                connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
                    Json frame = parseJson(text.toUtf8());
                    if (frame["topic"] == "phoenix" && answerHeartbeats) {
                        send({{"topic", "phoenix"},
                              {"event", "phx_reply"},
                              {"payload", {{"status", "ok"}, {"response", Json::object()}}},
                              {"ref", frame["ref"]}});
                    }
                    frames.push_back(std::move(frame));
                });
            }
        });
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }

    void send(const Json &frame) {
        QVERIFY(peer);
        peer->sendTextMessage(QString::fromUtf8(toJsonBytes(frame)));
    }

    // Frames with this event, in arrival order.
    std::vector<Json> framesOf(const std::string &event) const {
        std::vector<Json> found;
        for (const Json &frame : frames) {
            if (frame["event"] == event)
                found.push_back(frame);
        }
        return found;
    }

    Json waitFor(const std::string &event, size_t count = 1) {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(framesOf(event).size() >= count, 5000); }();
        const auto found = framesOf(event);
        return found.size() >= count ? found[count - 1] : Json();
    }

    void replyJoin(const Json &join, const std::string &status = "ok") {
        Json echoed = Json::array();
        qint64 id = 100;
        for (const Json &binding : join["payload"]["config"]["postgres_changes"]) {
            Json item = binding;
            item["id"] = id++;
            echoed.push_back(item);
        }
        Json response = status == "ok"
                            ? Json{{"postgres_changes", echoed}}
                            : Json{{"reason", "InvalidJWTToken: Token has expired 12 seconds ago"}};
        send({{"topic", join["topic"]},
              {"event", "phx_reply"},
              {"payload", {{"status", status}, {"response", response}}},
              {"ref", join["ref"]}});
    }

    void sendSystem(const Json &join, const std::string &status, const std::string &message,
                    const std::string &extension = "postgres_changes") {
        send({{"topic", join["topic"]},
              {"event", "system"},
              {"payload", {{"extension", extension}, {"status", status}, {"message", message}}},
              {"ref", nullptr}});
    }

    void sendChange(const Json &join, Json ids, const std::string &table, const std::string &type) {
        send({{"topic", join["topic"]},
              {"event", "postgres_changes"},
              {"payload",
               {{"ids", std::move(ids)},
                {"data",
                 {{"schema", "public"}, {"table", table}, {"type", type}, {"record", {{"id", "r1"}}}}}}},
              {"ref", nullptr}});
    }

    QWebSocketServer server;
    QPointer<QWebSocket> peer;
    std::vector<Json> frames;
    bool answerHeartbeats = true;
    int connections = 0;
    QUrl requestUrl;
    QByteArray apikeyHeader;
    QByteArray platformHeader;
};

struct Fixture {
    explicit Fixture(std::chrono::milliseconds pushTimeout = 2000ms,
                     std::chrono::milliseconds heartbeat = 25000ms) {
        RealtimeOptions options;
        options.baseUrl = server.baseUrl();
        options.apiKey = QStringLiteral("anon-key");
        options.headers = [] {
            return QList<std::pair<QByteArray, QByteArray>>{{"x-kb-platform", "desktop"}};
        };
        options.accessToken = [this] { return token; };
        options.pushTimeout = pushTimeout;
        options.heartbeatInterval = heartbeat;
        options.backoff = [](int) { return 50ms; };
        client = std::make_unique<RealtimeClient>(options);
    }

    RealtimeChannel *subscribeTo(const QString &table, const QString &filter) {
        RealtimeChannel *channel = client->channel(QStringLiteral("live-") + table);
        channel->onPostgresChanges({QStringLiteral("*"), QStringLiteral("public"), table, filter});
        QObject::connect(channel, &RealtimeChannel::statusChanged, channel,
                         [this](RealtimeStatus status, const QString &error) {
                             statuses.append(realtimeStatusName(status));
                             errors.append(error);
                         });
        channel->subscribe();
        return channel;
    }

    PhoenixServer server;
    QString token = QStringLiteral("token-1");
    std::unique_ptr<RealtimeClient> client;
    QStringList statuses;
    QStringList errors;
};

} // namespace

class TestRealtimeClient : public QObject {
    Q_OBJECT
private slots:
    void joinsWithBindingsAndReportsSubscribedOnceTheFeedRuns() {
        Fixture f;
        f.subscribeTo(QStringLiteral("research_requests"), QStringLiteral("owner_id=eq.u1"));
        const Json join = f.server.waitFor("phx_join");
        QCOMPARE(f.server.requestUrl.path(), QStringLiteral("/realtime/v1/websocket"));
        QCOMPARE(f.server.requestUrl.query(), QStringLiteral("apikey=anon-key&vsn=1.0.0"));
        QCOMPARE(f.server.apikeyHeader, QByteArray("anon-key"));
        QCOMPARE(f.server.platformHeader, QByteArray("desktop"));
        JSON_COMPARE(join["topic"], "realtime:live-research_requests");
        JSON_COMPARE(join["join_ref"], join["ref"]);
        JSON_COMPARE(join["payload"]["access_token"], "token-1");
        JSON_COMPARE(
            join["payload"]["config"]["postgres_changes"],
            Json::parse(
                R"([{"event":"*","schema":"public","table":"research_requests","filter":"owner_id=eq.u1"}])"));

        f.server.replyJoin(join);
        QTest::qWait(50);
        QVERIFY2(f.statuses.isEmpty(), "subscribed before the change feed confirmed");
        f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses, QStringList{QStringLiteral("subscribed")});
        QCOMPARE(f.errors, QStringList{QString()});
    }

    void routesChangesByBindingIdAndTable() {
        Fixture f;
        RealtimeChannel *channel =
            f.subscribeTo(QStringLiteral("device_commands"), QStringLiteral("device_id=eq.d1"));
        QList<std::pair<int, Json>> changes;
        connect(channel, &RealtimeChannel::change, channel,
                [&](int index, const Json &data) { changes.append(std::make_pair(index, data)); });
        const Json join = f.server.waitFor("phx_join");
        f.server.replyJoin(join);
        f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.size(), 1);

        f.server.sendChange(join, {999}, "device_commands", "INSERT");   // not our binding id
        f.server.sendChange(join, {100}, "research_requests", "INSERT"); // our id, another table
        f.server.sendChange(join, {7, 100}, "device_commands", "UPDATE");
        QTRY_COMPARE(changes.size(), 1);
        QTest::qWait(50);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].first, 0);
        JSON_COMPARE(changes[0].second["type"], "UPDATE");
        JSON_COMPARE(changes[0].second["record"]["id"], "r1");
    }

    void failuresAreReportedByNameAndTheChannelRejoins_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("join refused") << "refuse"
                                      << "channelError"
                                      << "InvalidJWTToken: Token has expired 12 seconds ago";
        QTest::newRow("no join reply") << "silent"
                                       << "timedOut"
                                       << "no answer from the realtime service";
        QTest::newRow("feed never confirmed") << "no-system"
                                              << "timedOut"
                                              << "no answer from the realtime service";
        QTest::newRow("feed failed") << "system-error"
                                     << "channelError"
                                     << "Realtime was unable to connect to the project database";
        QTest::newRow("channel crashed") << "crash"
                                         << "channelError"
                                         << "channel crashed";
    }
    void failuresAreReportedByNameAndTheChannelRejoins() {
        QFETCH(QString, script);
        QFETCH(QString, status);
        QFETCH(QString, error);
        Fixture f(300ms);
        f.subscribeTo(QStringLiteral("device_commands"), QStringLiteral("device_id=eq.d1"));
        const Json join = f.server.waitFor("phx_join");
        if (script == QLatin1String("refuse"))
            f.server.replyJoin(join, "error");
        if (script != QLatin1String("refuse") && script != QLatin1String("silent"))
            f.server.replyJoin(join);
        if (script == QLatin1String("system-error"))
            f.server.sendSystem(join, "error", "Realtime was unable to connect to the project database");
        if (script == QLatin1String("crash")) {
            f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
            QTRY_COMPARE(f.statuses.size(), 1);
            f.server.send({{"topic", join["topic"]},
                           {"event", "phx_error"},
                           {"payload", {{"reason", "channel_crash"}}},
                           {"ref", join["ref"]}});
            f.statuses.removeFirst();
            f.errors.removeFirst();
        }
        QTRY_VERIFY(!f.statuses.isEmpty());
        QCOMPARE(f.statuses.first(), status);
        QCOMPARE(f.errors.first(), error);

        // The half-made join is left, then a fresh join with a new ref follows, and it can succeed.
        const Json rejoin = f.server.waitFor("phx_join", 2);
        QVERIFY(rejoin["ref"] != join["ref"]);
        JSON_COMPARE(f.server.framesOf("phx_leave").at(0)["join_ref"], join["ref"]);
        f.server.replyJoin(rejoin);
        f.server.sendSystem(rejoin, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.last(), QStringLiteral("subscribed"));
    }

    void serverCloseEndsTheChannelButAStaleCloseDoesNot() {
        Fixture f;
        RealtimeChannel *channel = f.subscribeTo(QStringLiteral("kbs"), QString());
        const Json join = f.server.waitFor("phx_join");
        QVERIFY(!join["payload"]["config"]["postgres_changes"][0].contains("filter"));
        f.server.replyJoin(join);
        f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.size(), 1);

        f.server.send({{"topic", join["topic"]},
                       {"event", "phx_close"},
                       {"payload", Json::object()},
                       {"ref", "stale-ref"}});
        QTest::qWait(50);
        QCOMPARE(f.statuses.size(), 1);

        f.server.sendSystem(join, "error", "Token has expired 3 seconds ago", "system");
        f.server.send({{"topic", join["topic"]},
                       {"event", "phx_close"},
                       {"payload", Json::object()},
                       {"ref", join["ref"]}});
        QTRY_COMPARE(f.statuses.last(), QStringLiteral("closed"));
        QCOMPARE(f.errors.last(), QStringLiteral("Token has expired 3 seconds ago"));
        QCOMPARE(channel->state(), RealtimeChannel::State::closed);
        QTest::qWait(200);
        QCOMPARE(f.server.framesOf("phx_join").size(), size_t(1)); // no rejoin after a close
    }

    void newAccessTokenGoesToJoinedChannelsOnce() {
        Fixture f;
        f.subscribeTo(QStringLiteral("kbs"), QString());
        const Json join = f.server.waitFor("phx_join");
        f.server.replyJoin(join);
        f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.size(), 1);

        f.client->setAccessToken(QStringLiteral("token-1")); // unchanged: nothing to send
        f.client->setAccessToken(QStringLiteral("token-2"));
        const Json push = f.server.waitFor("access_token");
        JSON_COMPARE(push["payload"]["access_token"], "token-2");
        JSON_COMPARE(push["join_ref"], join["ref"]);
        QTest::qWait(50);
        QCOMPARE(f.server.framesOf("access_token").size(), size_t(1));
    }

    void unansweredHeartbeatReconnectsAndRejoins() {
        Fixture f(2000ms, 100ms);
        f.subscribeTo(QStringLiteral("kbs"), QString());
        Json join = f.server.waitFor("phx_join");
        f.server.replyJoin(join);
        f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.size(), 1);
        f.server.waitFor("heartbeat", 2); // answered ones keep the socket

        f.server.answerHeartbeats = false;
        f.token = QStringLiteral("token-after-reconnect");
        QTRY_COMPARE_WITH_TIMEOUT(f.server.connections, 2, 5000);
        QCOMPARE(f.statuses.at(1), QStringLiteral("channelError"));
        QCOMPARE(f.errors.at(1), QStringLiteral("connection lost"));
        f.server.answerHeartbeats = true;
        const Json rejoin = f.server.waitFor("phx_join", 2);
        JSON_COMPARE(rejoin["payload"]["access_token"], "token-after-reconnect");
        f.server.replyJoin(rejoin);
        f.server.sendSystem(rejoin, "ok", "Subscribed to PostgreSQL");
        QTRY_COMPARE(f.statuses.last(), QStringLiteral("subscribed"));
    }

    void removingAndUnsubscribingLeaveTheTopic() {
        Fixture f;
        RealtimeChannel *first = f.subscribeTo(QStringLiteral("kbs"), QString());
        RealtimeChannel *second = f.subscribeTo(QStringLiteral("agents"), QString());
        f.server.waitFor("phx_join", 2);
        for (const Json &join : f.server.framesOf("phx_join")) {
            f.server.replyJoin(join);
            f.server.sendSystem(join, "ok", "Subscribed to PostgreSQL");
        }
        QTRY_COMPARE(f.statuses.size(), 2);

        second->unsubscribe();
        const Json leave = f.server.waitFor("phx_leave");
        JSON_COMPARE(leave["topic"], "realtime:live-agents");
        f.server.send({{"topic", leave["topic"]},
                       {"event", "phx_reply"},
                       {"payload", {{"status", "ok"}, {"response", Json::object()}}},
                       {"ref", leave["ref"]}});
        QTRY_COMPARE(f.statuses.last(), QStringLiteral("closed"));

        QPointer<RealtimeChannel> removed(first);
        f.client->removeChannel(first);
        JSON_COMPARE(f.server.waitFor("phx_leave", 2)["topic"], "realtime:live-kbs");
        QTRY_VERIFY(removed.isNull());
        QCOMPARE(f.client->channels().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestRealtimeClient)
#include "tst_realtimeclient.moc"
