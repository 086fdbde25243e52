// The local backend when its parts go away: a restarted gateway, a restarted PostgreSQL, idle sockets
// and the pruning of the realtime outbox.

#include "gatewaytest.h"

#include <QFloat16>
#include <QTest>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::PhoenixClient;
using kb::test::TestSession;

namespace {

const QString topic = QStringLiteral("realtime:notes");
const Json bindings = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "gw_notes"}}});

bool isChange(const Json &frame) {
    return frame.value("event", "") == "postgres_changes";
}

} // namespace

class TestGatewayResilience : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;
    TestSession alice;

    HttpResult insert(const QString &title) {
        return backend->request("POST", "/rest/v1/gw_notes",
                                kb::toJsonBytes(Json{{"title", title.toStdString()}}), alice.accessToken);
    }

    bool joined(PhoenixClient &client) {
        if (!client.open())
            return false;
        const Json reply = client.join(topic, bindings, alice.accessToken);
        return reply["payload"]["status"] == "ok" && !client.waitForEvent(topic, "system").is_null();
    }

    QString nextTitle(PhoenixClient &client, int timeoutMs = 5000) {
        const Json change = client.waitFor(isChange, timeoutMs);
        return change.is_null() ? QString() : kb::jsonText(change["payload"]["data"]["record"]["title"]);
    }

private slots:
    void initTestCase() {
        LocalBackend::Options options;
        options.environment.insert("KB_REALTIME_IDLE_TIMEOUT", "2");
        options.environment.insert("KB_OUTBOX_RETENTION", "2");
        // One request thread, and every request looks its session up: the first request after a
        // database restart does so on the connection that the restart broke.
        options.environment.insert("KB_GATEWAY_WORKERS", "1");
        options.environment.insert("KB_SESSION_CACHE_MS", "0");
        backend = std::make_unique<LocalBackend>(options);
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        kb::test::createNotesTable(*backend);
        alice = backend->signInAs("alice@example.com");
    }

    void clientRejoinsARestartedGateway() {
        PhoenixClient client(*backend);
        QVERIFY(joined(client));
        QVERIFY(backend->restartGateway());
        QVERIFY(client.waitFor([](const Json &) { return false; }, 2000).is_null());
        QVERIFY(!client.isOpen());

        // Sessions live in the database, so the same token still works after the restart.
        PhoenixClient again(*backend);
        QVERIFY(joined(again));
        QCOMPARE(insert("after gateway restart").status, 201);
        QCOMPARE(nextTitle(again), QStringLiteral("after gateway restart"));
    }

    void gatewayStopsFromItsEventLoopOnSigterm() {
        // The signal is taken in by the event loop (the handler itself only writes a byte), which then
        // closes down in order and says so.
        QVERIFY(backend->restartGateway());
        const QString log = backend->gatewayLog();
        QVERIFY2(log.contains("kb-gateway: stopping on signal 15"), qPrintable(log.right(500)));
        QVERIFY(log.contains("kb-gateway: stopped"));
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void notificationsRecoverAfterADatabaseRestart() {
        PhoenixClient client(*backend);
        QVERIFY(joined(client));
        QCOMPARE(insert("before database restart").status, 201); // the request connection is open
        QCOMPARE(nextTitle(client), QStringLiteral("before database restart"));
        QVERIFY(backend->restartPostgres());
        // The request connection is reopened on the next request, by its session look-up.
        QCOMPARE(insert("after database restart").status, 201);
        // Missed while the listener was reconnecting, or notified after: either way it arrives.
        QCOMPARE(nextTitle(client, 10000), QStringLiteral("after database restart"));
        QCOMPARE(insert("and the next one").status, 201);
        QCOMPARE(nextTitle(client), QStringLiteral("and the next one"));
        QVERIFY(client.waitFor(isChange, 500).is_null()); // nothing delivered twice
    }

    void idleSocketsAreClosed() {
        PhoenixClient quiet(*backend);
        PhoenixClient chatty(*backend);
        quiet.setHeartbeat(false);
        QVERIFY(quiet.open());
        QVERIFY(chatty.open());
        quiet.drain(3500);
        QVERIFY(!quiet.isOpen());
        QVERIFY(chatty.isOpen());
    }

    void outboxIsPruned() {
        QCOMPARE(insert("to be pruned").status, 201);
        QVERIFY(backend->runSql("select count(*) from kb_realtime.outbox")[0][0] != "0");
        QTRY_COMPARE_WITH_TIMEOUT(backend->runSql("select count(*) from kb_realtime.outbox")[0][0],
                                  QStringLiteral("0"), 8000);
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayResilience)
#include "tst_gateway_resilience.moc"
