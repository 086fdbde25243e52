// Access tokens at the gateway: each instance signs with a secret of its own, a signed token whose
// claims have the wrong types or audience is refused (never a crash), over REST, auth and realtime.

#include "gatewaytest.h"

#include <QFileInfo>
#include <QFloat16>
#include <QProcess>
#include <QTest>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;
using kb::test::PhoenixClient;
using kb::test::TestSession;

namespace {

const QString topic = QStringLiteral("realtime:tokens");
const Json kbsChanges = Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "kbs"}}});

// The secret that was once committed to the repository: public, so it must sign nothing.
const QByteArray publishedSecret = "tomevane-local-development-jwt-secret-not-for-production-use";

} // namespace

class TestGatewayTokens : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;
    TestSession alice;

    // A token with alice's real claims, one of them replaced (or removed when the value is absent).
    QByteArray forged(const char *claim, const std::optional<Json> &value) {
        Json claims = kb::test::jwtClaims(alice.accessToken);
        if (value)
            claims[claim] = *value;
        else
            claims.erase(claim);
        return kb::test::signHs256(claims, backend->jwtSecret());
    }

    void gatewayStillServesAlice() {
        QCOMPARE(backend->request("GET", "/health").status, 200);
        QCOMPARE(backend->request("GET", "/rest/v1/kbs", {}, alice.accessToken).status, 200);
    }

private slots:
    void initTestCase() {
        backend = std::make_unique<LocalBackend>();
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        alice = backend->signInAs("alice@example.com");
    }

    void hostileClaimsAreRefusedEverywhere_data() {
        QTest::addColumn<QByteArray>("token");
        const Json huge = std::string(16 * 1024, 'x');
        const QList<std::pair<const char *, Json>> values{
            {"number", 7},     {"fraction", 1.5}, {"object", Json{{"a", 1}}}, {"array", Json::array({1})},
            {"null", nullptr}, {"boolean", true}, {"huge string", huge}};
        for (const char *claim : {"role", "sub", "session_id", "exp", "aud"}) {
            for (const auto &[kind, value] : values) {
                // A number is a fine exp; a far-away one is tried below.
                if (QByteArray(claim) == "exp" && value.is_number())
                    continue;
                QTest::addRow("%s %s", claim, kind) << forged(claim, value);
            }
        }
        QTest::newRow("exp in the past, far") << forged("exp", -1e300);
        QTest::newRow("user token without a session") << forged("session_id", std::nullopt);
        QTest::newRow("user token without a user") << forged("sub", std::nullopt);
        QTest::newRow("no role") << forged("role", std::nullopt);
        QTest::newRow("session that does not exist")
            << forged("session_id", "00000000-0000-4000-8000-000000000000");
        QTest::newRow("claims not an object")
            << kb::test::signHs256(Json::array({1, 2}), backend->jwtSecret());
    }
    void hostileClaimsAreRefusedEverywhere() {
        QFETCH(QByteArray, token);
        const HttpResult rest = backend->request("GET", "/rest/v1/kbs", {}, token);
        QCOMPARE(rest.status, 401);
        QVERIFY(kb::jsonText(rest.json()["code"]).startsWith("PGRST30"));
        QVERIFY(rest.headers.value("www-authenticate").startsWith("Bearer error=\"invalid_token\""));

        // The auth service answers as the hosted one does for a token it cannot use.
        for (const QByteArray &method : {QByteArray("GET"), QByteArray("POST")}) {
            const HttpResult auth =
                backend->request(method, method == "GET" ? "/auth/v1/user" : "/auth/v1/logout", {}, token,
                                 {{"X-Supabase-Api-Version", "2024-01-01"}});
            QCOMPARE(auth.status, 403);
            const QString code = kb::jsonText(auth.json()["code"]);
            QVERIFY2(code == "bad_jwt" || code == "session_not_found", qPrintable(code));
        }

        PhoenixClient client(*backend);
        QVERIFY(client.open());
        const Json join = client.join(topic, kbsChanges, token);
        QCOMPARE(kb::jsonText(join["payload"]["status"]), QStringLiteral("error"));
        // A good join, then the bad token pushed onto it: the channel is shut, the socket stays.
        QCOMPARE(kb::jsonText(client.join(topic, kbsChanges, alice.accessToken)["payload"]["status"]),
                 QStringLiteral("ok"));
        client.send(topic, "access_token", Json{{"access_token", token.toStdString()}}, "1");
        QVERIFY(!client.waitForEvent(topic, "phx_close").is_null());
        QVERIFY(client.isOpen());

        gatewayStillServesAlice();
    }

    void audienceIsCheckedAsTheHostedServiceChecksIt_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("status");
        QTest::newRow("ours") << forged("aud", "authenticated") << 200;
        QTest::newRow("ours among others") << forged("aud", Json::array({"other", "authenticated"})) << 200;
        QTest::newRow("none") << forged("aud", std::nullopt) << 200;
        QTest::newRow("another service") << forged("aud", "other") << 401;
        QTest::newRow("only others") << forged("aud", Json::array({"other"})) << 401;
        QTest::newRow("empty list") << forged("aud", Json::array()) << 401;
    }
    void audienceIsCheckedAsTheHostedServiceChecksIt() {
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        const HttpResult rest = backend->request("GET", "/rest/v1/kbs", {}, token);
        QCOMPARE(rest.status, status);
        if (status == 401)
            QCOMPARE(kb::jsonText(rest.json()["message"]), QStringLiteral("JWT not in audience"));
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, token).status, status == 200 ? 200 : 403);
        PhoenixClient client(*backend);
        QVERIFY(client.open());
        QCOMPARE(kb::jsonText(client.join(topic, kbsChanges, token)["payload"]["status"]),
                 QString::fromLatin1(status == 200 ? "ok" : "error"));
    }

    void eachInstanceSignsWithItsOwnSecret() {
        const QString secretFile = backend->stateDir() + "/jwt-secret";
        QCOMPARE(QFileInfo(secretFile).permissions() &
                     ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                 QFile::Permissions());
        QVERIFY(backend->jwtSecret().size() >= 64);

        LocalBackend other;
        QVERIFY2(other.isReady(), qPrintable(other.errorString()));
        QVERIFY(other.jwtSecret() != backend->jwtSecret());
        // A token of one instance, with a valid session there, is worthless at the other.
        QCOMPARE(other.request("GET", "/rest/v1/kbs", {}, alice.accessToken).status, 401);
        // And whoever has read the repository can mint nothing.
        const QByteArray minted =
            kb::test::signHs256(kb::test::jwtClaims(alice.accessToken), publishedSecret);
        QCOMPARE(backend->request("GET", "/rest/v1/kbs", {}, minted).status, 401);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, minted).status, 403);
    }

    void gatewayRefusesToStartWithoutASecretOfItsOwn_data() {
        QTest::addColumn<QString>("secret");     // KB_JWT_SECRET
        QTest::addColumn<QString>("secretFile"); // KB_JWT_SECRET_FILE
        QTest::addColumn<QString>("complaint");
        QTest::newRow("the published secret") << QString::fromLatin1(publishedSecret) << ""
                                              << "published";
        QTest::newRow("no secret") << ""
                                   << "/nonexistent/jwt-secret"
                                   << "secret";
        QTest::newRow("a short secret") << "short"
                                        << ""
                                        << "32 characters";
    }
    void gatewayRefusesToStartWithoutASecretOfItsOwn() {
        QFETCH(QString, secret);
        QFETCH(QString, secretFile);
        QFETCH(QString, complaint);
        QProcess gateway;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("KB_JWT_SECRET");
        environment.remove("KB_JWT_SECRET_FILE");
        if (!secret.isEmpty())
            environment.insert("KB_JWT_SECRET", secret);
        if (!secretFile.isEmpty())
            environment.insert("KB_JWT_SECRET_FILE", secretFile);
        environment.insert("KB_PG_CONNINFO", "host=/nonexistent dbname=none");
        environment.insert("KB_GATEWAY_PORT", "0");
        gateway.setProcessEnvironment(environment);
        gateway.start(kb::test::gatewayProgram(), {"--root", QStringLiteral(KB_GATEWAY_SOURCE_DIR)});
        QVERIFY(gateway.waitForFinished(20000));
        QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
        QCOMPARE(gateway.exitCode(), 2);
        const QString error = QString::fromUtf8(gateway.readAllStandardError());
        QVERIFY2(error.contains(complaint), qPrintable(error));
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayTokens)
#include "tst_gateway_tokens.moc"
