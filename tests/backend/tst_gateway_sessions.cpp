// Sessions at the gateway: a session that ends (logout, refresh-token reuse, deleted in the database)
// takes its access tokens and its realtime channels with it at once; a refresh replayed inside the
// grace window continues the session instead of forking it; spent sign-in state is pruned.

#include "gatewaytest.h"

#include <QFloat16>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>
#include <libpq-fe.h>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::PhoenixClient;
using kb::test::TestSession;

namespace {

const QString topic = QStringLiteral("realtime:sessions");
const Json kbsChanges = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "kbs"}}});
const QHash<QByteArray, QByteArray> newShape{{"X-Supabase-Api-Version", "2024-01-01"}};

// One statement on a connection of its own; its error message, empty when it succeeded.
QByteArray execOn(PGconn *conn, const QByteArray &sql, const QByteArray &param = {}) {
    const char *values[] = {param.constData()};
    PGresult *result =
        PQexecParams(conn, sql.constData(), param.isNull() ? 0 : 1, nullptr, values, nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    const QByteArray error = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
                                 ? QByteArray()
                                 : QByteArray(PQresultErrorMessage(result));
    PQclear(result);
    return error;
}

} // namespace

class TestGatewaySessions : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;

    HttpResult refresh(const QByteArray &token) {
        return backend->request("POST", "/auth/v1/token?grant_type=refresh_token",
                                kb::toJsonBytes(Json{{"refresh_token", token.toStdString()}}), {}, newShape);
    }

    static QByteArray refreshTokenOf(const HttpResult &reply) {
        return QByteArray::fromStdString(reply.json()["refresh_token"].get<std::string>());
    }

    QString sessionOf(const TestSession &session) {
        return kb::jsonText(kb::test::jwtClaims(session.accessToken)["session_id"]);
    }

private slots:
    void initTestCase() {
        LocalBackend::Options options;
        options.environment.insert("KB_SESSION_CACHE_MS", "300");
        options.environment.insert("KB_AUTH_PRUNE_INTERVAL", "1");
        options.environment.insert("KB_REFRESH_TOKEN_RETENTION", "60");
        // Wide enough that the replays below stay inside it on a loaded machine.
        options.environment.insert("KB_REFRESH_REUSE_INTERVAL", "120");
        backend = std::make_unique<LocalBackend>(options);
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
    }

    void endedSessionsTakeTheirTokensAndChannels_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("otherSurvives"); // the user's second session goes on
        QTest::newRow("logout of this session") << "logout local" << true;
        QTest::newRow("logout everywhere from another session") << "logout global" << false;
        QTest::newRow("logout of the other sessions") << "logout others" << true;
        QTest::newRow("spent refresh token presented again") << "reuse" << true;
        QTest::newRow("session deleted in the database") << "delete" << true;
    }
    void endedSessionsTakeTheirTokensAndChannels() {
        QFETCH(QString, how);
        QFETCH(bool, otherSurvives);
        const TestSession ended = backend->signInAs("erin@example.com");
        const TestSession other = backend->signInAs("erin@example.com");
        QCOMPARE(backend->request("GET", "/rest/v1/kbs", {}, ended.accessToken).status, 200);
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        QCOMPARE(kb::jsonText(client.join(topic, kbsChanges, ended.accessToken)["payload"]["status"]),
                 QStringLiteral("ok"));
        QCOMPARE(kb::jsonText(client.waitForEvent(topic, "system")["payload"]["status"]),
                 QStringLiteral("ok"));

        if (how == "logout local") {
            QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=local", {}, ended.accessToken).status,
                     204);
        } else if (how == "logout global") {
            QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=global", {}, other.accessToken).status,
                     204);
        } else if (how == "logout others") {
            QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=others", {}, other.accessToken).status,
                     204);
        } else if (how == "reuse") {
            QCOMPARE(refresh(ended.refreshToken).status, 200);
            backend->runSql("update auth.refresh_tokens set revoked_at = now() - interval '10 minutes' "
                            "where revoked and session_id = $1",
                            {sessionOf(ended)});
            QCOMPARE(refresh(ended.refreshToken).json()["code"], "refresh_token_already_used");
        } else {
            backend->runSql("delete from auth.sessions where id = $1", {sessionOf(ended)});
        }

        // The channel is shut with a system message, as the hosted service shuts a channel.
        const Json system = client.waitForEvent(topic, "system", 10000);
        QCOMPARE(kb::jsonText(system["payload"]["status"]), QStringLiteral("error"));
        QCOMPARE(kb::jsonText(system["payload"]["message"]), QStringLiteral("Session has ended"));
        QVERIFY(!client.waitForEvent(topic, "phx_close").is_null());

        QTRY_COMPARE_WITH_TIMEOUT(backend->request("GET", "/rest/v1/kbs", {}, ended.accessToken).status, 401,
                                  5000);
        QCOMPARE(kb::jsonText(backend->request("GET", "/rest/v1/kbs", {}, ended.accessToken).json()["code"]),
                 QStringLiteral("PGRST303"));
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, ended.accessToken, newShape).json()["code"],
                 "session_not_found");
        QCOMPARE(kb::jsonText(client.join(topic, kbsChanges, ended.accessToken)["payload"]["status"]),
                 QStringLiteral("error"));
        QCOMPARE(backend->request("GET", "/rest/v1/kbs", {}, other.accessToken).status,
                 otherSurvives ? 200 : 401);
    }

    void refreshReplayedInsideTheGraceWindowContinuesTheSession() {
        const TestSession session = backend->signInAs("frank@example.com");
        const HttpResult first = refresh(session.refreshToken);
        QCOMPARE(first.status, 200);
        const QByteArray successor = refreshTokenOf(first);

        // Concurrent refreshes with the same token: every one gets the same successor, no new branch.
        for (int replay = 0; replay < 3; ++replay) {
            const HttpResult again = refresh(session.refreshToken);
            QCOMPARE(again.status, 200);
            QCOMPARE(refreshTokenOf(again), successor);
            QCOMPARE(backend
                         ->request("GET", "/rest/v1/kbs", {},
                                   QByteArray::fromStdString(again.json()["access_token"].get<std::string>()))
                         .status,
                     200);
        }
        QCOMPARE(backend->runSql("select count(*) from auth.refresh_tokens where session_id = $1",
                                 {sessionOf(session)})[0][0],
                 QStringLiteral("2"));

        // Once the successor is rotated in turn, a late replay of the first token gets the newest one.
        const QByteArray third = refreshTokenOf(refresh(successor));
        QVERIFY(!third.isEmpty() && third != successor);
        QCOMPARE(refreshTokenOf(refresh(session.refreshToken)), third);
        QCOMPARE(refresh(third).status, 200);
    }

    void refreshDuringALogoutWaitsForIt() {
        // A logout holds its session's row and then deletes the session's tokens (the cascade). A refresh
        // of that session arriving meanwhile must wait on the session, not hold the token the logout is
        // about to delete: that order deadlocks, and one of the two fails.
        const TestSession session = backend->signInAs("hugo@example.com");
        std::unique_ptr<PGconn, decltype(&PQfinish)> logout(PQconnectdb(backend->conninfo().constData()),
                                                            &PQfinish);
        QCOMPARE(PQstatus(logout.get()), CONNECTION_OK);
        const QByteArray sessionId = sessionOf(session).toUtf8();
        QCOMPARE(execOn(logout.get(), "BEGIN"), QByteArray());
        QCOMPARE(execOn(logout.get(), "SELECT 1 FROM auth.sessions WHERE id = $1 FOR UPDATE", sessionId),
                 QByteArray());

        const QByteArray body = kb::toJsonBytes(Json{{"refresh_token", session.refreshToken.toStdString()}});
        QTcpSocket refreshing;
        refreshing.connectToHost(QHostAddress::LocalHost, quint16(backend->url().port()));
        refreshing.write(
            "POST /auth/v1/token?grant_type=refresh_token HTTP/1.1\r\nHost: x\r\napikey: " + backend->key() +
            "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
        QByteArray answer;
        connect(&refreshing, &QTcpSocket::readyRead, this, [&] { answer += refreshing.readAll(); });
        // The refresh is waiting for the session's row before the logout goes on.
        QTRY_VERIFY_WITH_TIMEOUT(
            backend->runSql("select count(*) from pg_stat_activity where wait_event_type = 'Lock'")[0][0]
                    .toInt() > 0,
            10000);

        QCOMPARE(execOn(logout.get(), "DELETE FROM auth.sessions WHERE id = $1", sessionId), QByteArray());
        QCOMPARE(execOn(logout.get(), "COMMIT"), QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(refreshing.state() == QAbstractSocket::UnconnectedState, 10000);
        answer += refreshing.readAll();
        QVERIFY2(answer.startsWith("HTTP/1.1 400") && answer.contains("refresh_token_not_found"),
                 answer.constData());
    }

    void spentSignInStateIsPruned() {
        const TestSession session = backend->signInAs("gina@example.com");
        QCOMPARE(refresh(session.refreshToken).status, 200);
        backend->runSql(
            "insert into auth.flow_state (code_challenge, code_challenge_method, redirect_to, created_at) "
            "values"
            " ('abandoned', 's256', 'x', now() - interval '2 hours'), ('fresh', 's256', 'x', now())");
        backend->runSql("update auth.refresh_tokens set revoked_at = now() - interval '2 minutes' "
                        "where revoked and session_id = $1",
                        {sessionOf(session)});
        QTRY_COMPARE_WITH_TIMEOUT(
            backend->runSql("select count(*) from auth.flow_state where code_challenge = 'abandoned'")[0][0],
            QStringLiteral("0"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(backend->runSql("select count(*) from auth.refresh_tokens where revoked "
                                                  "and session_id = $1",
                                                  {sessionOf(session)})[0][0],
                                  QStringLiteral("0"), 10000);
        // What is still in use stays.
        QCOMPARE(backend->runSql("select count(*) from auth.flow_state where code_challenge = 'fresh'")[0][0],
                 QStringLiteral("1"));
        QCOMPARE(backend->runSql("select count(*) from auth.refresh_tokens where session_id = $1",
                                 {sessionOf(session)})[0][0],
                 QStringLiteral("1"));
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewaySessions)
#include "tst_gateway_sessions.moc"
