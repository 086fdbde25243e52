// Sign-in, code exchange, refresh rotation, logout and the user endpoint against a real gateway.

#include "gatewaytest.h"

#include <QFloat16>
#include <QTest>
#include <QUrlQuery>

using kb::Json;
using kb::test::HttpResult;
using kb::test::LocalBackend;

namespace {

const QHash<QByteArray, QByteArray> newShape{{"X-Supabase-Api-Version", "2024-01-01"}};

QByteArray challengeFor(const QByteArray &verifier) {
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

const QByteArray verifier = "0123456789abcdef0123456789abcdef0123456789abcdef";

} // namespace

class TestGatewayAuth : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;

    QString authorizePath(const QString &redirectTo, const QByteArray &challenge = challengeFor(verifier)) {
        return "/auth/v1/authorize?provider=google&redirect_to=" + QUrl::toPercentEncoding(redirectTo) +
               "&code_challenge=" + challenge + "&code_challenge_method=s256&prompt=select_account";
    }

    // Drives authorize and the sign-in page; returns the final redirect (to redirect_to).
    QUrl signInRedirect(const QString &email,
                        const QString &redirectTo = "http://127.0.0.1:53682/auth/callback") {
        const HttpResult authorize =
            backend->request("GET", authorizePath(redirectTo), {}, {}, {{"apikey", {}}});
        if (authorize.status != 302)
            return {};
        const QString flow =
            QUrlQuery(QUrl(QString::fromUtf8(authorize.headers["location"]))).queryItemValue("flow");
        const HttpResult page = backend->request("GET", "/auth/v1/signin?flow=" + flow);
        if (page.status != 200 || !page.body.contains("Continue") || !page.body.contains("Cancel") ||
            !page.body.contains("name=\"email\""))
            return {};
        const HttpResult submitted = backend->request(
            "POST", "/auth/v1/signin", "flow=" + flow.toUtf8() + "&email=" + QUrl::toPercentEncoding(email),
            {}, {{"Content-Type", "application/x-www-form-urlencoded"}});
        return submitted.status == 302 ? QUrl(QString::fromUtf8(submitted.headers["location"])) : QUrl();
    }

    HttpResult exchange(const QString &code, const QByteArray &codeVerifier) {
        Json body{{"auth_code", code.toStdString()}, {"code_verifier", codeVerifier.toStdString()}};
        return backend->request("POST", "/auth/v1/token?grant_type=pkce", kb::toJsonBytes(body), {},
                                newShape);
    }

    HttpResult refresh(const QByteArray &token) {
        return backend->request("POST", "/auth/v1/token?grant_type=refresh_token",
                                kb::toJsonBytes(Json{{"refresh_token", token.toStdString()}}), {}, newShape);
    }

private slots:
    void initTestCase() {
        backend = std::make_unique<LocalBackend>();
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
    }

    void signInCreatesTheUserOnceAndIssuesAUsableSession() {
        const QUrl redirect = signInRedirect("Carol@Example.com");
        QCOMPARE(redirect.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(redirect.port(), 53682);
        const QString code = QUrlQuery(redirect).queryItemValue("code");
        QVERIFY(!code.isEmpty());

        const HttpResult token = exchange(code, verifier);
        QCOMPARE(token.status, 200);
        const Json session = token.json();
        QCOMPARE(session["token_type"], "bearer");
        QCOMPARE(session["expires_in"], 3600);
        QCOMPARE(session["user"]["email"], "carol@example.com");
        const Json claims =
            kb::test::jwtClaims(QByteArray::fromStdString(session["access_token"].get<std::string>()));
        for (const char *claim : {"sub", "email", "role", "aud", "exp", "iat", "session_id"})
            QVERIFY2(claims.contains(claim), claim);
        QCOMPARE(claims["role"], "authenticated");
        QCOMPARE(claims["sub"], session["user"]["id"]);

        const auto again = backend->signInAs("carol@example.com");
        QCOMPARE(again.userId, QString::fromStdString(session["user"]["id"].get<std::string>()));
        QCOMPARE(backend->runSql("select count(*) from auth.users where email = 'carol@example.com'")[0][0],
                 "1");
        // The schema's trigger gives every new user a profile row.
        QCOMPARE(backend->runSql("select count(*) from public.profiles where id = $1", {again.userId})[0][0],
                 "1");

        const HttpResult user = backend->request("GET", "/auth/v1/user", {}, again.accessToken);
        QCOMPARE(user.status, 200);
        QCOMPARE(user.json()["email"], "carol@example.com");
    }

    void authorizeRefusesBadRequests_data() {
        QTest::addColumn<QString>("query");
        const QString good = "&code_challenge=" + challengeFor(verifier) + "&code_challenge_method=s256";
        const QString loopback = "&redirect_to=http%3A%2F%2F127.0.0.1%3A5000%2Fcb";
        QTest::newRow("other provider") << "provider=github" + loopback + good;
        QTest::newRow("no challenge") << "provider=google" + loopback;
        QTest::newRow("short challenge")
            << "provider=google" + loopback + "&code_challenge=abc&code_challenge_method=s256";
        QTest::newRow("bad method") << "provider=google" + loopback +
                                           "&code_challenge=" + challengeFor(verifier) +
                                           "&code_challenge_method=md5";
        QTest::newRow("foreign redirect")
            << "provider=google&redirect_to=http%3A%2F%2Fevil.example%2Fcb" + good;
        QTest::newRow("not http") << "provider=google&redirect_to=javascript%3Aalert(1)" + good;
        QTest::newRow("loopback name is not an address")
            << "provider=google&redirect_to=http%3A%2F%2Flocalhost.evil.example%2Fcb" + good;
    }
    void authorizeRefusesBadRequests() {
        QFETCH(QString, query);
        const HttpResult reply = backend->request("GET", "/auth/v1/authorize?" + query);
        QCOMPARE(reply.status, 400);
        // The browser sends no API version, so the legacy shape answers.
        QCOMPARE(reply.json()["error_code"], "validation_failed");
        QCOMPARE(reply.json()["code"], 400);
    }

    void siteCallbackPageIsAnAcceptedRedirect() {
        const QUrl redirect =
            signInRedirect("dave@example.com", backend->siteUrl().toString() + "/auth/callback?desktop=1");
        QCOMPARE(redirect.path(), QStringLiteral("/auth/callback"));
        QCOMPARE(QUrlQuery(redirect).queryItemValue("desktop"), QStringLiteral("1"));
        QVERIFY(!QUrlQuery(redirect).queryItemValue("code").isEmpty());
    }

    void cancelSendsTheBrowserBackWithAnError() {
        const HttpResult authorize = backend->request("GET", authorizePath("http://127.0.0.1:4000/cb?x=1"));
        const QString flow =
            QUrlQuery(QUrl(QString::fromUtf8(authorize.headers["location"]))).queryItemValue("flow");
        const HttpResult cancelled = backend->request("GET", "/auth/v1/signin/cancel?flow=" + flow);
        QCOMPARE(cancelled.status, 302);
        const QUrl target(QString::fromUtf8(cancelled.headers["location"]));
        QCOMPARE(target.port(), 4000);
        const QUrlQuery query(target);
        QCOMPARE(query.queryItemValue("x"), QStringLiteral("1"));
        QCOMPARE(query.queryItemValue("error"), QStringLiteral("access_denied"));
        QVERIFY(!query.queryItemValue("error_description").isEmpty());
        QVERIFY(!query.hasQueryItem("code"));
        // The flow is gone: the form can no longer be submitted.
        const HttpResult late =
            backend->request("POST", "/auth/v1/signin", "flow=" + flow.toUtf8() + "&email=a%40b.cd", {},
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(late.status, 400);
    }

    void codesAreSingleUseAndChecked() {
        // A wrong verifier spends the code too, so it cannot be guessed at.
        QString code = QUrlQuery(signInRedirect("erin@example.com")).queryItemValue("code");
        HttpResult reply = exchange(code, "wrong-verifier-wrong-verifier-wrong-verifier-00");
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["code"], "bad_code_verifier");
        QCOMPARE(reply.headers["x-sb-error-code"], "bad_code_verifier");
        QCOMPARE(exchange(code, verifier).json()["code"], "flow_state_not_found");

        code = QUrlQuery(signInRedirect("erin@example.com")).queryItemValue("code");
        QCOMPARE(exchange(code, verifier).status, 200);
        reply = exchange(code, verifier);
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.json()["code"], "flow_state_not_found");

        code = QUrlQuery(signInRedirect("erin@example.com")).queryItemValue("code");
        backend->runSql("update auth.flow_state set auth_code_issued_at = now() - interval '301 seconds'");
        reply = exchange(code, verifier);
        QCOMPARE(reply.status, 422);
        QCOMPARE(reply.json()["code"], "flow_state_expired");

        reply = exchange({}, verifier);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["code"], "validation_failed");
    }

    void refreshRotatesAndDetectsReuse() {
        const auto session = backend->signInAs("frank@example.com");
        HttpResult first = refresh(session.refreshToken);
        QCOMPARE(first.status, 200);
        const QByteArray rotated =
            QByteArray::fromStdString(first.json()["refresh_token"].get<std::string>());
        QVERIFY(rotated != session.refreshToken);
        QCOMPARE(first.json()["user"]["id"].get<std::string>(), session.userId.toStdString());

        // A concurrent refresh with the old token, inside the grace period, still succeeds.
        QCOMPARE(refresh(session.refreshToken).status, 200);

        // Outside it, the reuse ends the whole session.
        backend->runSql(
            "update auth.refresh_tokens set revoked_at = now() - interval '11 seconds' where revoked");
        const HttpResult reused = refresh(session.refreshToken);
        QCOMPARE(reused.status, 400);
        QCOMPARE(reused.json()["code"], "refresh_token_already_used");
        QCOMPARE(refresh(rotated).status, 400);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, session.accessToken, newShape).json()["code"],
                 "session_not_found");
    }

    void refreshErrorShapes() {
        HttpResult reply = refresh("no-such-token");
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["code"], "refresh_token_not_found");
        reply =
            backend->request("POST", "/auth/v1/token?grant_type=refresh_token", "{\"refresh_token\":\"\"}");
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["error"], "invalid_request");
        // Without the version header the legacy shape answers.
        reply =
            backend->request("POST", "/auth/v1/token?grant_type=refresh_token", "{\"refresh_token\":\"x\"}");
        QCOMPARE(reply.json()["error_code"], "refresh_token_not_found");
        QCOMPARE(reply.json()["code"], 400);
        QVERIFY(reply.json().contains("msg"));
        reply = backend->request("POST", "/auth/v1/token?grant_type=refresh_token", "{not json");
        QCOMPARE(reply.status, 400);
    }

    void logoutScopes() {
        const auto a = backend->signInAs("gina@example.com");
        const auto b = backend->signInAs("gina@example.com");
        const auto c = backend->signInAs("gina@example.com");
        QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=local", {}, a.accessToken).status, 204);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, a.accessToken).status, 403);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, b.accessToken).status, 200);
        QCOMPARE(refresh(a.refreshToken).status, 400);
        QCOMPARE(refresh(b.refreshToken).status, 200);

        QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=global", {}, b.accessToken).status, 204);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, c.accessToken).status, 403);
        QCOMPARE(backend->request("POST", "/auth/v1/logout?scope=everything", {}, c.accessToken).status, 400);
        QCOMPARE(backend->request("POST", "/auth/v1/logout", {}, {}).status, 401);
    }

    void userEndpointRefusesBadTokens_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<int>("status");
        const QByteArray secret = kb::test::developmentJwtSecret();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const Json claims{{"sub", "00000000-0000-0000-0000-000000000001"},
                          {"role", "authenticated"},
                          {"exp", now + 600},
                          {"session_id", "00000000-0000-0000-0000-000000000002"}};
        Json expired = claims;
        expired["exp"] = now - 5;
        QTest::newRow("none") << QByteArray() << 401;
        QTest::newRow("garbage") << QByteArray("not.a.jwt") << 403;
        QTest::newRow("wrong secret")
            << kb::test::signHs256(claims, "another-secret-another-secret-123") << 403;
        QTest::newRow("expired") << kb::test::signHs256(expired, secret) << 403;
        QTest::newRow("valid but no such session") << kb::test::signHs256(claims, secret) << 403;
    }
    void userEndpointRefusesBadTokens() {
        QFETCH(QByteArray, token);
        QFETCH(int, status);
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, token).status, status);
    }

    void authEndpointsNeedTheApiKey() {
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, {}, {{"apikey", {}}}).json()["message"],
                 "No API key found in request");
        QCOMPARE(backend->request("GET", "/auth/v1/user", {}, {}, {{"apikey", "sb_publishable_wrong"}})
                     .json()["message"],
                 "Invalid API key");
    }

    void siteCallbackPageForwardsToTheDesktopListener_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("location");
        QTest::newRow("code") << "desktop=1&code=a%2Bb"
                              << "http://127.0.0.1:53682/auth/callback?code=a%2Bb";
        QTest::newRow("cancelled") << "desktop=1&error=access_denied&error_description=x"
                                   << "http://127.0.0.1:53682/auth/callback";
        QTest::newRow("empty code") << "desktop=1&code="
                                    << "http://127.0.0.1:53682/auth/callback";
    }
    void siteCallbackPageForwardsToTheDesktopListener() {
        QFETCH(QString, query);
        QFETCH(QString, location);
        const HttpResult reply = backend->request("GET", "/auth/callback?" + query, {}, {}, {{"apikey", {}}});
        QCOMPARE(reply.status, 302);
        QCOMPARE(QString::fromUtf8(reply.headers["location"]), location);
    }

    void downloadsServeOnlyPlainFilesOfTheFolder_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("manifest") << "/downloads/version.json" << 200;
        QTest::newRow("missing") << "/downloads/TomevaneSetup-9.9.9+1.exe" << 404;
        QTest::newRow("climbing out") << "/downloads/..%2F..%2Fconfig%2Fbuild.env" << 404;
        QTest::newRow("hidden") << "/downloads/.gitignore" << 404;
        QTest::newRow("folder") << "/downloads/" << 404;
    }
    void downloadsServeOnlyPlainFilesOfTheFolder() {
        QFETCH(QString, path);
        QFETCH(int, status);
        const HttpResult reply = backend->request("GET", path, {}, {}, {{"apikey", {}}});
        QCOMPARE(reply.status, status);
        if (status == 200)
            QVERIFY(reply.json().contains("version"));
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewayAuth)
#include "tst_gateway_auth.moc"
