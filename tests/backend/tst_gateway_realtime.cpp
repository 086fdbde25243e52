// /realtime/v1/websocket against a real gateway: Phoenix v1 frames, postgres_changes bindings and
// filters, delivery only to subscribers whose row-level security shows the row, token updates and
// expiry, leaving, and hosted-shaped answers to bad frames.

#include "gatewaytest.h"

#include <QFloat16>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::PhoenixClient;
using kb::test::TestSession;

namespace {

const QString topic = QStringLiteral("realtime:notes");

Json allChanges(const QString &filter = {}) {
    Json binding{{"event", "*"}, {"schema", "public"}, {"table", "gw_notes"}};
    if (!filter.isEmpty())
        binding["filter"] = filter.toStdString();
    return Json::array({binding});
}

bool isChange(const Json &frame) {
    return frame.value("event", "") == "postgres_changes";
}

} // namespace

class TestGatewayRealtime : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;
    TestSession alice;
    TestSession bob;

    HttpResult insertAs(const TestSession &who, const QString &title) {
        return backend->request("POST", "/rest/v1/gw_notes",
                                kb::toJsonBytes(Json{{"title", title.toStdString()}}), who.accessToken,
                                {{"Prefer", "return=representation"}});
    }

    // Joins and waits for the "subscribed" system message.
    bool subscribe(PhoenixClient &client, const TestSession &who, const Json &bindings = allChanges()) {
        if (!client.isOpen() && !client.open())
            return false;
        const Json reply = client.join(topic, bindings, who.accessToken);
        if (reply.is_null() || reply["payload"]["status"] != "ok")
            return false;
        const Json system = client.waitForEvent(topic, "system");
        return !system.is_null() && system["payload"]["status"] == "ok";
    }

private slots:
    void initTestCase() {
        backend = std::make_unique<LocalBackend>();
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        kb::test::createNotesTable(*backend);
        alice = backend->signInAs("alice@example.com");
        bob = backend->signInAs("bob@example.com");
    }

    void joinRepliesWithBindingIdsAndSubscribes() {
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        const Json bindings = Json::array(
            {Json{{"event", "INSERT"}, {"schema", "public"}, {"table", "gw_notes"}},
             Json{{"event", "*"}, {"schema", "public"}, {"table", "gw_notes"}, {"filter", "title=eq.x"}}});
        const Json reply = client.join(topic, bindings, alice.accessToken);
        QCOMPARE(kb::jsonText(reply["payload"]["status"]), QStringLiteral("ok"));
        QVERIFY(!reply.contains("join_ref"));
        const Json echoed = reply["payload"]["response"]["postgres_changes"];
        QCOMPARE(echoed.size(), size_t(2));
        for (size_t i = 0; i < 2; ++i) {
            QVERIFY(echoed[i]["id"].is_number_integer());
            QCOMPARE(echoed[i]["event"], bindings[i]["event"]);
            QCOMPARE(echoed[i]["table"], bindings[i]["table"]);
        }
        QVERIFY(!echoed[0].contains("filter"));
        QCOMPARE(kb::jsonText(echoed[1]["filter"]), QStringLiteral("title=eq.x"));
        const Json system = client.waitForEvent(topic, "system");
        QCOMPARE(kb::jsonText(system["payload"]["message"]), QStringLiteral("Subscribed to PostgreSQL"));
        QCOMPARE(kb::jsonText(system["payload"]["channel"]), QStringLiteral("notes"));

        // Routing: an insert titled x satisfies both bindings, another only the first.
        QCOMPARE(insertAs(alice, "x").status, 201);
        Json change = client.waitFor(isChange);
        QCOMPARE(change["payload"]["ids"], Json::array({echoed[0]["id"], echoed[1]["id"]}));
        QCOMPARE(insertAs(alice, "y").status, 201);
        change = client.waitFor(isChange);
        QCOMPARE(change["payload"]["ids"], Json::array({echoed[0]["id"]}));
        QCOMPARE(kb::jsonText(change["payload"]["data"]["record"]["title"]), QStringLiteral("y"));
    }

    void changesReachOnlyTheOwner() {
        PhoenixClient aliceClient(*backend);
        PhoenixClient bobClient(*backend);
        QVERIFY(subscribe(aliceClient, alice));
        QVERIFY(subscribe(bobClient, bob));

        const HttpResult inserted = insertAs(alice, "private");
        QCOMPARE(inserted.status, 201);
        const QString id = kb::jsonText(inserted.json()[0]["id"]);
        Json change = aliceClient.waitFor(isChange);
        const Json data = change["payload"]["data"];
        QCOMPARE(kb::jsonText(data["type"]), QStringLiteral("INSERT"));
        QCOMPARE(kb::jsonText(data["table"]), QStringLiteral("gw_notes"));
        QCOMPARE(kb::jsonText(data["record"]["id"]), id);
        QCOMPARE(kb::jsonText(data["record"]["owner_id"]), alice.userId);
        QVERIFY(data["commit_timestamp"].get<std::string>().ends_with("Z"));
        QVERIFY(data["columns"].is_array() && !data["columns"].empty());
        QVERIFY(!data.contains("old_record"));

        QCOMPARE(backend
                     ->request("PATCH", "/rest/v1/gw_notes?id=eq." + id, "{\"title\":\"renamed\"}",
                               alice.accessToken)
                     .status,
                 204);
        change = aliceClient.waitFor(isChange);
        QCOMPARE(kb::jsonText(change["payload"]["data"]["type"]), QStringLiteral("UPDATE"));
        QCOMPARE(kb::jsonText(change["payload"]["data"]["record"]["title"]), QStringLiteral("renamed"));
        QCOMPARE(kb::jsonText(change["payload"]["data"]["old_record"]), "{\"id\":\"" + id + "\"}");

        QCOMPARE(backend->request("DELETE", "/rest/v1/gw_notes?id=eq." + id, {}, alice.accessToken).status,
                 204);
        change = aliceClient.waitFor(isChange);
        QCOMPARE(kb::jsonText(change["payload"]["data"]["type"]), QStringLiteral("DELETE"));
        QCOMPARE(kb::jsonText(change["payload"]["data"]["old_record"]), "{\"id\":\"" + id + "\"}");
        QVERIFY(!change["payload"]["data"].contains("record"));

        // Bob's own change reaches him, and nothing of Alice's did before it.
        QCOMPARE(insertAs(bob, "bob's").status, 201);
        change = bobClient.waitFor(isChange);
        QCOMPARE(kb::jsonText(change["payload"]["data"]["record"]["title"]), QStringLiteral("bob's"));
        bobClient.drain(300);
        for (const Json &frame : bobClient.pending())
            QVERIFY2(!isChange(frame), kb::toJsonBytes(frame).constData());
        // A change made directly in the database is seen the same way.
        backend->runSql("insert into public.gw_notes (owner_id, title) values ($1, 'direct')",
                        {alice.userId});
        QCOMPARE(kb::jsonText(aliceClient.waitFor(isChange)["payload"]["data"]["record"]["title"]),
                 QStringLiteral("direct"));
        bobClient.drain(300);
        for (const Json &frame : bobClient.pending())
            QVERIFY(!isChange(frame));
    }

    void filterSelectsRows() {
        PhoenixClient client(*backend);
        QVERIFY(subscribe(client, alice, allChanges("title=in.(wanted,also)")));
        QCOMPARE(insertAs(alice, "unwanted").status, 201);
        QCOMPARE(insertAs(alice, "also").status, 201);
        const Json change = client.waitFor(isChange);
        QCOMPARE(kb::jsonText(change["payload"]["data"]["record"]["title"]), QStringLiteral("also"));
        client.drain(200);
        for (const Json &frame : client.pending())
            QVERIFY(!isChange(frame));
    }

    // Each change carries the row as that change left it, even when later changes have landed before
    // the gateway sends it: a subscriber sees every step, in order (a command's "running" between its
    // "pending" and "done"). One transaction makes all three land before the first is sent.
    void quickChangesArriveAsEachLeftTheRow() {
        PhoenixClient client(*backend);
        QVERIFY(subscribe(client, alice));
        const HttpResult inserted = insertAs(alice, "step 0");
        QCOMPARE(inserted.status, 201);
        const QString id = kb::jsonText(inserted.json()[0]["id"]);
        QCOMPARE(kb::jsonText(client.waitFor(isChange)["payload"]["data"]["type"]), QStringLiteral("INSERT"));
        QString script;
        for (int step = 1; step <= 3; ++step)
            script += QStringLiteral("update public.gw_notes set title = 'step %1' where id = '%2';")
                          .arg(step)
                          .arg(id);
        backend->runSqlScript(script);
        QStringList titles;
        for (int step = 1; step <= 3; ++step)
            titles << kb::jsonText(client.waitFor(isChange)["payload"]["data"]["record"]["title"]);
        QCOMPARE(titles, (QStringList{"step 1", "step 2", "step 3"}));
        // Filters are decided on the same row: a binding for step 5 hears of step 2 alone.
        PhoenixClient filtered(*backend);
        QVERIFY(subscribe(filtered, alice, allChanges("title=eq.step 5")));
        script.clear();
        for (int step = 4; step <= 6; ++step)
            script += QStringLiteral("update public.gw_notes set title = 'step %1' where id = '%2';")
                          .arg(step)
                          .arg(id);
        backend->runSqlScript(script);
        QCOMPARE(kb::jsonText(filtered.waitFor(isChange)["payload"]["data"]["record"]["title"]),
                 QStringLiteral("step 5"));
        filtered.drain(300);
        for (const Json &frame : filtered.pending())
            QVERIFY2(!isChange(frame), kb::toJsonBytes(frame).constData());
    }

    void badBindingsReportASystemError_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("filter");
        QTest::newRow("unknown table") << "nope"
                                       << "";
        QTest::newRow("unknown filter column") << "gw_notes"
                                               << "nope=eq.1";
        QTest::newRow("unsupported operator") << "gw_notes"
                                              << "title=like.x";
        QTest::newRow("filter without operator") << "gw_notes"
                                                 << "title";
    }
    void badBindingsReportASystemError() {
        QFETCH(QString, table);
        QFETCH(QString, filter);
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        Json binding{{"event", "*"}, {"schema", "public"}, {"table", table.toStdString()}};
        if (!filter.isEmpty())
            binding["filter"] = filter.toStdString();
        const Json reply = client.join(topic, Json::array({binding}), alice.accessToken);
        QCOMPARE(kb::jsonText(reply["payload"]["status"]), QStringLiteral("ok"));
        const Json system = client.waitForEvent(topic, "system");
        QCOMPARE(kb::jsonText(system["payload"]["status"]), QStringLiteral("error"));
        QCOMPARE(kb::jsonText(system["payload"]["extension"]), QStringLiteral("postgres_changes"));
    }

    void tokensAtJoin_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<QString>("reason");
        const QByteArray secret = backend->jwtSecret();
        Json expired = kb::test::jwtClaims(alice.accessToken);
        expired["exp"] = QDateTime::currentSecsSinceEpoch() - 30;
        QTest::newRow("expired") << kb::test::signHs256(expired, secret) << "Token has expired";
        QTest::newRow("other secret") << kb::test::signHs256(kb::test::jwtClaims(alice.accessToken),
                                                             "0123456789-other-secret-0123456789")
                                      << "InvalidJWTToken";
        QTest::newRow("garbage") << QByteArray("abc.def") << "MalformedJWT";
    }
    void tokensAtJoin() {
        QFETCH(QByteArray, token);
        QFETCH(QString, reason);
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        const Json reply = client.join(topic, allChanges(), token);
        QCOMPARE(kb::jsonText(reply["payload"]["status"]), QStringLiteral("error"));
        QVERIFY2(kb::jsonText(reply["payload"]["response"]["reason"]).contains(reason),
                 kb::toJsonBytes(reply).constData());
    }

    void tokenUpdateAndExpiry() {
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        const QByteArray secret = backend->jwtSecret();
        Json claims = kb::test::jwtClaims(alice.accessToken);
        claims["exp"] = QDateTime::currentSecsSinceEpoch() + 2;
        QCOMPARE(kb::jsonText(client.join(topic, allChanges(),
                                          kb::test::signHs256(claims, secret))["payload"]["status"]),
                 QStringLiteral("ok"));
        QVERIFY(!client.waitForEvent(topic, "system").is_null());

        // A fresh token re-subscribes without a reply; the channel then outlives the first token.
        claims["exp"] = QDateTime::currentSecsSinceEpoch() + 5;
        const QString ref =
            client.send(topic, "access_token",
                        Json{{"access_token", kb::test::signHs256(claims, secret).toStdString()}}, "1");
        const Json again = client.waitForEvent(topic, "system");
        QCOMPARE(kb::jsonText(again["payload"]["message"]), QStringLiteral("Subscribed to PostgreSQL"));
        QVERIFY(client.waitForReply(ref, 300).is_null());
        QVERIFY(client.waitForEvent(topic, "phx_close", 2500).is_null());

        // When that token runs out too, the channel is shut with a system message and phx_close.
        const Json shutdown = client.waitForEvent(topic, "system", 6000);
        QCOMPARE(kb::jsonText(shutdown["payload"]["status"]), QStringLiteral("error"));
        QVERIFY(kb::jsonText(shutdown["payload"]["message"]).startsWith("Token has expired"));
        const Json closed = client.waitForEvent(topic, "phx_close");
        QCOMPARE(kb::jsonText(closed["ref"]), QStringLiteral("1"));
        QCOMPARE(insertAs(alice, "after expiry").status, 201);
        QVERIFY(client.waitFor(isChange, 500).is_null());
    }

    void leaveClosesTheChannel() {
        PhoenixClient client(*backend);
        QVERIFY(subscribe(client, alice));
        const QString ref = client.send(topic, "phx_leave", Json::object(), "1");
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["status"]), QStringLiteral("ok"));
        QVERIFY(!client.waitForEvent(topic, "phx_close").is_null());
        QCOMPARE(insertAs(alice, "after leave").status, 201);
        QVERIFY(client.waitFor(isChange, 500).is_null());
    }

    void badFramesGetAnswersNotCrashes() {
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        client.socket().sendTextMessage("{not json");
        client.socket().sendTextMessage("[1,2,3]");
        QString ref = client.send("realtime:never-joined", "access_token", Json{{"access_token", "x"}});
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["response"]["reason"]),
                 QStringLiteral("unmatched topic"));
        QVERIFY(subscribe(client, alice));
        ref = client.send(topic, "no_such_event", Json::object(), "1");
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["status"]), QStringLiteral("error"));
        ref = client.send("realtime:", "phx_join", Json::object());
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["status"]), QStringLiteral("error"));
        ref = client.send("phoenix", "heartbeat", Json::object());
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["status"]), QStringLiteral("ok"));
    }

    void upgradeOnAKeptAliveConnection() {
        // Node's WebSocket opens its handshake on a connection that fetch() has already used.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(backend->url().port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        while (!answer.contains("\"ok\"}") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        QVERIFY(answer.startsWith("HTTP/1.1 200"));
        socket.write("GET /realtime/v1/websocket?apikey=" + backend->key() +
                     "&vsn=1.0.0 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        answer.clear();
        while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 101"), answer.constData());
    }

    void speaksTheArraySerializationOfVersion2() {
        // vsn=2.0.0: every frame is [join_ref, ref, topic, event, payload].
        PhoenixClient client(*backend, PhoenixClient::Version::v2);
        QVERIFY(client.open());
        const Json join = client.join(topic, allChanges(), alice.accessToken);
        QCOMPARE(kb::jsonText(join["payload"]["status"]), QStringLiteral("ok"));
        QVERIFY(join["payload"]["response"]["postgres_changes"][0]["id"].is_number_integer());
        QVERIFY(!client.waitForEvent(topic, "system").is_null());
        QCOMPARE(insertAs(alice, "in version 2").status, 201);
        const Json change = client.waitFor(isChange);
        QCOMPARE(kb::jsonText(change["payload"]["data"]["record"]["title"]), QStringLiteral("in version 2"));
        QString ref = client.send("phoenix", "heartbeat", Json::object());
        QCOMPARE(kb::jsonText(client.waitForReply(ref)["payload"]["status"]), QStringLiteral("ok"));
        ref = client.send(topic, "phx_leave", Json::object(), join["join_ref"].get<std::string>().c_str());
        QVERIFY(!client.waitForReply(ref).is_null());
        const Json closed = client.waitForEvent(topic, "phx_close");
        QCOMPARE(closed["ref"], join["join_ref"]);

        const QList<QByteArray> raw = client.rawFrames();
        QVERIFY(raw.size() >= 5);
        for (const QByteArray &text : raw) {
            const Json frame = kb::parseJson(text);
            QVERIFY2(frame.is_array() && frame.size() == 5 && frame[2].is_string() && frame[3].is_string(),
                     text.constData());
        }
        // The join's reply names the join (its join_ref is the join's ref); a change is pushed without refs.
        const Json joinReply = kb::parseJson(raw[0]);
        QCOMPARE(joinReply[0], joinReply[1]);
        QCOMPARE(joinReply[3], "phx_reply");
        for (const QByteArray &text : raw) {
            const Json frame = kb::parseJson(text);
            if (frame[3] == "postgres_changes") {
                QVERIFY(frame[0].is_null() && frame[1].is_null());
            }
        }
    }

    void versionOneFramesStayObjects() {
        PhoenixClient client(*backend);
        QVERIFY(subscribe(client, alice));
        for (const QByteArray &text : client.rawFrames())
            QVERIFY2(kb::parseJson(text).is_object(), text.constData());
    }

    void unknownProtocolVersionIsRefused() {
        const HttpResult reply = backend->request("GET", "/realtime/v1/websocket?vsn=3.0.0", {}, {},
                                                  {{"Upgrade", "websocket"},
                                                   {"Connection", "Upgrade"},
                                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                   {"Sec-WebSocket-Version", "13"}});
        QCOMPARE(reply.status, 400);
    }

    void socketNeedsTheApiKey() {
        PhoenixClient client(*backend);
        QVERIFY(!client.open("sb_publishable_wrong"));
        const HttpResult plain =
            backend->request("GET", "/realtime/v1/websocket?vsn=1.0.0", {}, {}, {{"apikey", {}}});
        QVERIFY(plain.status >= 400);
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayRealtime)
#include "tst_gateway_realtime.moc"
