// Sign-in, code exchange, refresh rotation, logout and the user endpoint against a real gateway.

#include "gatewaytest.h"

#include <QFloat16>
#include <QRegularExpression>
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
const QString desktopCallback = QStringLiteral("http://127.0.0.1:53682/auth/callback");

} // namespace

class TestGatewayAuth : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;

    QString authorizePath(const QString &redirectTo, const QByteArray &challenge = challengeFor(verifier)) {
        return "/auth/v1/authorize?provider=google&redirect_to=" + QUrl::toPercentEncoding(redirectTo) +
               "&code_challenge=" + challenge + "&code_challenge_method=s256&prompt=select_account";
    }

    // Authorize, then the sign-in page: the flow id and the page's form token (its cookie stays in the
    // request manager's jar, as in a browser).
    struct SignInPage {
        QString flow;
        QByteArray formToken;
        HttpResult page;
    };
    SignInPage openSignInPage(const QString &redirectTo = desktopCallback) {
        SignInPage opened;
        const HttpResult authorize =
            backend->request("GET", authorizePath(redirectTo), {}, {}, {{"apikey", {}}});
        if (authorize.status != 302)
            return opened;
        opened.flow =
            QUrlQuery(QUrl(QString::fromUtf8(authorize.headers["location"]))).queryItemValue("flow");
        opened.page = backend->request("GET", "/auth/v1/signin?flow=" + opened.flow);
        static const QRegularExpression tokenField(QStringLiteral("name=\"form_token\" value=\"([^\"]+)\""));
        opened.formToken = tokenField.match(QString::fromUtf8(opened.page.body)).captured(1).toLatin1();
        return opened;
    }

    HttpResult submitSignIn(const QString &flow, const QByteArray &formToken, const QString &email,
                            const QHash<QByteArray, QByteArray> &headers = {}) {
        QHash<QByteArray, QByteArray> all = headers;
        all.insert("Content-Type", "application/x-www-form-urlencoded");
        return backend->request("POST", "/auth/v1/signin",
                                "flow=" + flow.toUtf8() + "&form_token=" + formToken +
                                    "&email=" + QUrl::toPercentEncoding(email),
                                {}, all);
    }

    // Drives authorize and the sign-in page; returns the final redirect (to redirect_to).
    QUrl signInRedirect(const QString &email, const QString &redirectTo = desktopCallback) {
        const SignInPage opened = openSignInPage(redirectTo);
        if (opened.page.status != 200 || !opened.page.body.contains("Continue") ||
            !opened.page.body.contains("Cancel") || !opened.page.body.contains("name=\"email\""))
            return {};
        const HttpResult submitted = submitSignIn(opened.flow, opened.formToken, email);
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
        const QString callback = "&redirect_to=" + QUrl::toPercentEncoding(desktopCallback);
        auto redirect = [&](const QString &target) {
            return "provider=google&redirect_to=" + QUrl::toPercentEncoding(target) + good;
        };
        QTest::newRow("other provider") << "provider=github" + callback + good;
        QTest::newRow("no challenge") << "provider=google" + callback;
        QTest::newRow("short challenge")
            << "provider=google" + callback + "&code_challenge=abc&code_challenge_method=s256";
        QTest::newRow("bad method") << "provider=google" + callback +
                                           "&code_challenge=" + challengeFor(verifier) +
                                           "&code_challenge_method=md5";
        // With "plain" the challenge in the address is the verifier: whoever sees the address has both.
        QTest::newRow("plain method") << "provider=google" + callback +
                                             "&code_challenge=" + QString::fromLatin1(verifier) +
                                             "&code_challenge_method=plain";
        QTest::newRow("foreign redirect") << redirect("http://evil.example/cb");
        QTest::newRow("not http") << "provider=google&redirect_to=javascript%3Aalert(1)" + good;
        QTest::newRow("loopback name is not an address") << redirect("http://localhost.evil.example/cb");
        // Only the desktop app's own listener and the site's callback page finish a sign-in.
        QTest::newRow("another loopback port") << redirect("http://127.0.0.1:5000/auth/callback");
        QTest::newRow("another loopback path") << redirect("http://127.0.0.1:53682/steal");
        QTest::newRow("another loopback address") << redirect("http://127.0.0.2:53682/auth/callback");
        QTest::newRow("loopback by name") << redirect("http://localhost:53682/auth/callback");
        QTest::newRow("IPv6 loopback") << redirect("http://[::1]:53682/auth/callback");
        QTest::newRow("https on the listener") << redirect("https://127.0.0.1:53682/auth/callback");
        QTest::newRow("user info") << redirect("http://evil@127.0.0.1:53682/auth/callback");
        QTest::newRow("fragment") << redirect(desktopCallback + "#x");
        QTest::newRow("another page of the site") << redirect(backend->siteUrl().toString() + "/downloads/x");
        QTest::newRow("the site on another port") << redirect(
            "http://127.0.0.1:" + QString::number(backend->siteUrl().port() + 1) + "/auth/callback");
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
        const SignInPage opened = openSignInPage(desktopCallback + "?x=1");
        QCOMPARE(opened.page.status, 200);
        const QString &flow = opened.flow;
        const HttpResult cancelled = backend->request("GET", "/auth/v1/signin/cancel?flow=" + flow);
        QCOMPARE(cancelled.status, 302);
        const QUrl target(QString::fromUtf8(cancelled.headers["location"]));
        QCOMPARE(target.port(), 53682);
        const QUrlQuery query(target);
        QCOMPARE(query.queryItemValue("x"), QStringLiteral("1"));
        QCOMPARE(query.queryItemValue("error"), QStringLiteral("access_denied"));
        QVERIFY(!query.queryItemValue("error_description").isEmpty());
        QVERIFY(!query.hasQueryItem("code"));
        // The flow is gone: the form can no longer be submitted.
        QCOMPARE(submitSignIn(flow, opened.formToken, "a@b.cd").status, 400);
    }

    void signInFormIsBoundToItsBrowserAndFlow_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("status");
        QTest::newRow("as the page sent it") << "page" << 302;
        QTest::newRow("without the form token") << "no token" << 403;
        QTest::newRow("with another flow's token") << "other flow" << 403;
        QTest::newRow("with the token of an earlier showing") << "earlier" << 403;
        QTest::newRow("from another site (no cookie)") << "no cookie" << 403;
        QTest::newRow("cookie and form agree on a made-up token") << "made up" << 403;
    }
    void signInFormIsBoundToItsBrowserAndFlow() {
        QFETCH(QString, how);
        QFETCH(int, status);
        const SignInPage opened = openSignInPage();
        QCOMPARE(opened.page.status, 200);
        QVERIFY(!opened.formToken.isEmpty());
        HttpResult submitted;
        if (how == "page") {
            submitted = submitSignIn(opened.flow, opened.formToken, "hank@example.com");
        } else if (how == "no token") {
            submitted = submitSignIn(opened.flow, {}, "hank@example.com");
        } else if (how == "other flow") {
            submitted = submitSignIn(opened.flow, openSignInPage().formToken, "hank@example.com");
        } else if (how == "earlier") {
            QCOMPARE(backend->request("GET", "/auth/v1/signin?flow=" + opened.flow).status, 200);
            submitted = submitSignIn(opened.flow, opened.formToken, "hank@example.com");
        } else {
            // Posted by hand, as a page of another site would make the browser post it.
            const QByteArray token = how == "made up" ? QByteArray("made-up-token") : opened.formToken;
            const QByteArray body =
                "flow=" + opened.flow.toLatin1() + "&form_token=" + token + "&email=hank%40example.com";
            QByteArray head = "POST /auth/v1/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              QByteArray::number(body.size()) + "\r\n";
            if (how == "made up")
                head += "Cookie: kb_signin_" + opened.flow.toLatin1() + "=made-up-token\r\n";
            const kb::test::RawExchange exchange = kb::test::rawExchange(*backend, head + "\r\n" + body);
            submitted.status = exchange.status();
        }
        QCOMPARE(submitted.status, status);
        if (status != 302)
            QCOMPARE(backend->runSql(
                         "select count(*) from auth.flow_state where id = $1 and auth_code_hash is null",
                         {opened.flow})[0][0],
                     QStringLiteral("1"));
    }

    void signInPageIsNeverFramedAndItsCookieStaysHome() {
        const SignInPage opened = openSignInPage();
        QCOMPARE(opened.page.headers.value("content-security-policy"), QByteArray("frame-ancestors 'none'"));
        QCOMPARE(opened.page.headers.value("x-frame-options"), QByteArray("DENY"));
        const QByteArray cookie = opened.page.headers.value("set-cookie");
        for (const char *attribute : {"HttpOnly", "SameSite=Strict", "Path=/auth/v1/signin"})
            QVERIFY2(cookie.contains(attribute), cookie.constData());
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
        const QByteArray secret = backend->jwtSecret();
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
