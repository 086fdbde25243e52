#include "gateway/authservice.h"

#include "gateway/caller.h"
#include "gateway/jwt.h"
#include "gateway/pg.h"
#include "gateway/sessions.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace kb::gateway {
namespace {

// Sign-in pages are good for ten minutes; the code they hand out lives for the configured expiry.
constexpr int signInPageLifetime = 600;

bool newErrorShape(const HttpRequest &request) {
    return request.header("x-supabase-api-version") >= QByteArray("2024-01-01");
}

HttpResponse authError(const HttpRequest &request, int status, const char *code, const QString &message) {
    Json body;
    HttpResponse response;
    if (newErrorShape(request)) {
        body["code"] = code;
        body["message"] = message.toStdString();
        response = HttpResponse::json(status, toJsonBytes(body));
        response.setHeader("X-Supabase-Api-Version", "2024-01-01");
    } else {
        body["code"] = status;
        body["error_code"] = code;
        body["msg"] = message.toStdString();
        response = HttpResponse::json(status, toJsonBytes(body));
    }
    response.setHeader("x-sb-error-code", code);
    return response;
}

HttpResponse oauthError(const QString &description) {
    Json body;
    body["error"] = "invalid_request";
    body["error_description"] = description.toStdString();
    return HttpResponse::json(400, toJsonBytes(body));
}

HttpResponse serverError(const HttpRequest &request, const PgResult &result) {
    qWarning("auth: database error: %s", result.message().constData());
    return authError(request, 500, "unexpected_failure", QStringLiteral("Database error"));
}

QByteArray tokenHash(const QByteArray &token) {
    return sha256(token).toHex();
}

QByteArray newRefreshToken() {
    return base64Url(randomBytes(24));
}

QString withQuery(const QString &target, const QList<QPair<QString, QString>> &items, bool alsoInFragment) {
    QUrl url(target);
    QUrlQuery query(url);
    QUrlQuery fragment;
    for (const auto &[key, value] : items) {
        query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
        fragment.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    url.setQuery(query);
    if (alsoInFragment) {
        fragment.addQueryItem("sb", QString());
        url.setFragment(fragment.toString(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url.toString(QUrl::FullyEncoded);
}

QByteArray pageHtml(const QString &title, const QString &content) {
    return QStringLiteral(
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
               "<title>%1</title><style>"
               "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
               "font-family:system-ui,sans-serif;background:#0b1120;color:#e2e8f0}"
               "form,.box{display:flex;flex-direction:column;gap:12px;min-width:280px}"
               "input,button{font-size:16px;padding:8px}a{color:#93c5fd}.error{color:#fca5a5}"
               "</style></head><body>%2</body></html>\n")
        .arg(title.toHtmlEscaped(), content)
        .toUtf8();
}

QByteArray signInForm(const QString &flowId, const QByteArray &formToken, const QString &email,
                      const QString &error) {
    QString content = QStringLiteral("<form method=\"post\" action=\"/auth/v1/signin\">"
                                     "<h1>Sign in</h1><p>Local stand-in for Google sign-in.</p>");
    if (!error.isEmpty())
        content += QStringLiteral("<p class=\"error\">%1</p>").arg(error.toHtmlEscaped());
    content +=
        QStringLiteral("<input type=\"hidden\" name=\"flow\" value=\"%1\">"
                       "<input type=\"hidden\" name=\"form_token\" value=\"%3\">"
                       "<label for=\"email\">Email</label>"
                       "<input id=\"email\" type=\"email\" name=\"email\" value=\"%2\" required autofocus>"
                       "<button type=\"submit\">Continue</button>"
                       "<a href=\"/auth/v1/signin/cancel?flow=%1\">Cancel</a></form>")
            .arg(flowId.toHtmlEscaped(), email.toHtmlEscaped(), QString::fromLatin1(formToken));
    return pageHtml(QStringLiteral("Sign in"), content);
}

// The sign-in pages are never shown inside another site's frame (a hidden frame could make a user
// press Continue without seeing it).
HttpResponse signInPageResponse(int status, const QByteArray &html) {
    HttpResponse response = HttpResponse::html(status, html);
    response.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    response.setHeader("X-Frame-Options", "DENY");
    return response;
}

HttpResponse messagePage(int status, const QString &message) {
    return signInPageResponse(status,
                              pageHtml(QStringLiteral("Sign in"), "<p>" + message.toHtmlEscaped() + "</p>"));
}

// The form's anti-forgery token travels twice: in the page's form and in a cookie of the same browser
// that only the sign-in path sees and no other site's request carries. Its digest is kept with the flow.
QByteArray formCookieName(const QString &flowId) {
    return "kb_signin_" + flowId.toLatin1();
}

QByteArray cookieValue(const HttpRequest &request, const QByteArray &name) {
    for (const QByteArray &pair : request.header("cookie").split(';')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq > 0 && pair.left(eq).trimmed() == name)
            return pair.mid(eq + 1).trimmed();
    }
    return {};
}

} // namespace

QString AuthService::siteUrl() const {
    return _config.siteUrl.isEmpty() ? _baseUrl : _config.siteUrl;
}

HttpResponse AuthService::handle(const HttpRequest &request, const QString &path) {
    // The browser reaches these without headers, as on the hosted service.
    if (path == "/authorize" && request.method == "GET")
        return authorize(request);
    if (path == "/signin" && request.method == "GET")
        return signInPage(request);
    if (path == "/signin" && request.method == "POST")
        return signInSubmit(request);
    if (path == "/signin/cancel" && request.method == "GET")
        return signInCancel(request);

    if (auto refusal = checkApiKey(request, _config.apiKey))
        return *refusal;
    if (path == "/token" && request.method == "POST")
        return token(request);
    if (path == "/logout" && request.method == "POST")
        return logout(request);
    if (path == "/user" && (request.method == "GET" || request.method == "PUT"))
        return user(request);
    return authError(request, 404, "not_found", QStringLiteral("Not Found"));
}

bool AuthService::redirectAllowed(const QUrl &url) const {
    // Only the two places that finish a sign-in: the desktop app's own listener and the site's callback
    // page (which forwards to it). Any query is kept; nothing else about the address may differ.
    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasFragment())
        return false;
    const auto samePlace = [&url](const QUrl &allowed, const QString &path) {
        return url.scheme() == allowed.scheme() && url.host() == allowed.host() &&
               url.port(url.scheme() == "https" ? 443 : 80) ==
                   allowed.port(allowed.scheme() == "https" ? 443 : 80) &&
               url.path() == path;
    };
    const QUrl desktop(_config.desktopCallbackUrl);
    return samePlace(QUrl(siteUrl()), QStringLiteral("/auth/callback")) || samePlace(desktop, desktop.path());
}

HttpResponse AuthService::authorize(const HttpRequest &request) {
    const QString provider = queryValue(request.query, "provider");
    if (provider != "google") {
        return authError(
            request, 400, "validation_failed",
            QStringLiteral("Unsupported provider: provider %1 could not be found").arg(provider));
    }
    const QString challenge = queryValue(request.query, "code_challenge");
    const QString method = queryValue(request.query, "code_challenge_method").toLower();
    if (challenge.isEmpty() || method.isEmpty()) {
        // Only the PKCE flow: the implicit flow would put tokens into a URL fragment.
        return authError(request, 400, "validation_failed",
                         QStringLiteral("PKCE flow requires code_challenge_method and code_challenge"));
    }
    // S256 only: with "plain" the challenge in the address would be the verifier itself.
    if (method != "s256")
        return authError(request, 400, "validation_failed", QStringLiteral("Invalid code_challenge_method"));
    if (challenge.size() < 43 || challenge.size() > 128) {
        return authError(request, 400, "validation_failed",
                         QStringLiteral("code challenge has to be between 43 and 128 characters"));
    }
    static const QRegularExpression challengePattern(QStringLiteral("^[a-zA-Z._~0-9-]+$"));
    if (!challengePattern.match(challenge).hasMatch()) {
        return authError(request, 400, "validation_failed",
                         QStringLiteral("code challenge can only contain alphanumeric characters, hyphens, "
                                        "periods, underscores and tildes"));
    }
    QString redirectTo = queryValue(request.query, "redirect_to");
    if (redirectTo.isEmpty())
        redirectTo = siteUrl() + "/auth/callback";
    if (!redirectAllowed(QUrl(redirectTo))) {
        return authError(
            request, 400, "validation_failed",
            QStringLiteral(
                "redirect_to must be the site's /auth/callback page or the desktop app's callback"));
    }
    const PgResult created =
        _db.exec("INSERT INTO auth.flow_state (code_challenge, code_challenge_method, redirect_to)"
                 " VALUES ($1, $2, $3) RETURNING id",
                 {challenge.toUtf8(), method.toUtf8(), redirectTo.toUtf8()});
    if (!created.ok())
        return serverError(request, created);
    QString location = "/auth/v1/signin?flow=" + created.text(0, 0);
    const QString loginHint = queryValue(request.query, "login_hint");
    if (!loginHint.isEmpty())
        location += "&login_hint=" + QString::fromLatin1(QUrl::toPercentEncoding(loginHint));
    return HttpResponse::redirect(location.toUtf8());
}

HttpResponse AuthService::signInPage(const HttpRequest &request) {
    const QString flowId = queryValue(request.query, "flow");
    if (!isUuid(flowId))
        return messagePage(400,
                           QStringLiteral("This sign-in request is not valid. Start again from the app."));
    // Every showing of the page gets a fresh token; the form of the latest showing is the one that counts.
    const QByteArray formToken = base64Url(randomBytes(24));
    const PgResult flow =
        _db.exec("UPDATE auth.flow_state SET form_token_hash = $3 WHERE id = $1 AND auth_code_hash IS NULL"
                 " AND created_at > now() - make_interval(secs => $2) RETURNING 1",
                 {flowId.toUtf8(), QByteArray::number(signInPageLifetime), tokenHash(formToken)});
    if (!flow.ok())
        return serverError(request, flow);
    if (flow.rows() == 0)
        return messagePage(400,
                           QStringLiteral("This sign-in request has expired. Start again from the app."));
    HttpResponse page =
        signInPageResponse(200, signInForm(flowId, formToken, queryValue(request.query, "login_hint"), {}));
    page.setHeader("Set-Cookie", formCookieName(flowId) + '=' + formToken +
                                     "; Path=/auth/v1/signin; HttpOnly; SameSite=Strict; Max-Age=" +
                                     QByteArray::number(signInPageLifetime));
    return page;
}

HttpResponse AuthService::signInSubmit(const HttpRequest &request) {
    const QueryItems form = parseQuery(request.body);
    const QString flowId = queryValue(form, "flow");
    const QString email = queryValue(form, "email").trimmed().toLower();
    if (!isUuid(flowId))
        return messagePage(400,
                           QStringLiteral("This sign-in request is not valid. Start again from the app."));
    // A post from another site carries no cookie of ours, and a page of another browser has another token.
    const QByteArray formToken = queryValue(form, "form_token").toLatin1();
    const QString forged =
        QStringLiteral("This sign-in form did not come from this browser. Start again from the app.");
    if (formToken.isEmpty() || !constantTimeEquals(formToken, cookieValue(request, formCookieName(flowId))))
        return messagePage(403, forged);
    static const QRegularExpression emailPattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    if (!emailPattern.match(email).hasMatch() || email.size() > 254)
        return signInPageResponse(
            400, signInForm(flowId, formToken, email, QStringLiteral("Enter a valid email address.")));

    PgTransaction transaction(_db);
    const PgResult flow = _db.exec("SELECT redirect_to, coalesce(form_token_hash, '') FROM auth.flow_state"
                                   " WHERE id = $1 AND auth_code_hash IS NULL"
                                   " AND created_at > now() - make_interval(secs => $2) FOR UPDATE",
                                   {flowId.toUtf8(), QByteArray::number(signInPageLifetime)});
    if (!flow.ok())
        return serverError(request, flow);
    if (flow.rows() == 0)
        return messagePage(400,
                           QStringLiteral("This sign-in request has expired. Start again from the app."));
    if (!constantTimeEquals(tokenHash(formToken), flow.value(0, 1)))
        return messagePage(403, forged);
    const QString redirectTo = flow.text(0, 0);

    // A new account is created the first time an address signs in.
    Json metadata;
    const QString name = email.section('@', 0, 0);
    metadata["email"] = email.toStdString();
    metadata["email_verified"] = true;
    metadata["full_name"] = name.toStdString();
    metadata["name"] = name.toStdString();
    const PgResult user = _db.exec("INSERT INTO auth.users (email, raw_user_meta_data, last_sign_in_at)"
                                   " VALUES ($1, $2, now())"
                                   " ON CONFLICT (email) DO UPDATE SET last_sign_in_at = now() RETURNING id",
                                   {email.toUtf8(), toJsonBytes(metadata)});
    if (!user.ok())
        return serverError(request, user);
    const QByteArray code = base64Url(randomBytes(24));
    const PgResult updated = _db.exec("UPDATE auth.flow_state SET user_id = $2, auth_code_hash = $3,"
                                      " auth_code_issued_at = now() WHERE id = $1",
                                      {flowId.toUtf8(), user.value(0, 0), tokenHash(code)});
    if (!updated.ok())
        return serverError(request, updated);
    const PgResult committed = transaction.commit();
    if (!committed.ok())
        return serverError(request, committed);
    return HttpResponse::redirect(
        withQuery(redirectTo, {{"code", QString::fromLatin1(code)}}, false).toUtf8());
}

HttpResponse AuthService::signInCancel(const HttpRequest &request) {
    const QString flowId = queryValue(request.query, "flow");
    if (!isUuid(flowId))
        return messagePage(400,
                           QStringLiteral("This sign-in request is not valid. Start again from the app."));
    const PgResult flow =
        _db.exec("DELETE FROM auth.flow_state WHERE id = $1 AND auth_code_hash IS NULL RETURNING redirect_to",
                 {flowId.toUtf8()});
    if (!flow.ok())
        return serverError(request, flow);
    if (flow.rows() == 0)
        return messagePage(400,
                           QStringLiteral("This sign-in request has expired. Start again from the app."));
    return HttpResponse::redirect(withQuery(flow.text(0, 0),
                                            {{"error", "access_denied"},
                                             {"error_code", "access_denied"},
                                             {"error_description", "The user cancelled the sign-in"}},
                                            true)
                                      .toUtf8());
}

HttpResponse AuthService::token(const HttpRequest &request) {
    const QString grantType = queryValue(request.query, "grant_type");
    if (grantType == "pkce")
        return pkceGrant(request);
    if (grantType == "refresh_token")
        return refreshGrant(request);
    return authError(request, 400, "validation_failed", QStringLiteral("unsupported_grant_type"));
}

static bool readJsonBody(const HttpRequest &request, Json *body) {
    try {
        *body = parseJson(request.body);
    } catch (const std::exception &) {
        return false;
    }
    return body->is_object();
}

HttpResponse AuthService::pkceGrant(const HttpRequest &request) {
    Json body;
    if (!readJsonBody(request, &body))
        return authError(request, 400, "bad_json", QStringLiteral("Could not parse request body as JSON"));
    const std::string authCode =
        body.value("auth_code", Json()).is_string() ? body["auth_code"].get<std::string>() : "";
    const std::string verifier =
        body.value("code_verifier", Json()).is_string() ? body["code_verifier"].get<std::string>() : "";
    if (authCode.empty() || verifier.empty()) {
        return authError(
            request, 400, "validation_failed",
            QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    }

    PgTransaction transaction(_db);
    // The code is spent whatever happens next: a wrong verifier must not leave it open to guessing.
    const PgResult flow = _db.exec(
        "DELETE FROM auth.flow_state WHERE auth_code_hash = $1"
        " RETURNING user_id, code_challenge, code_challenge_method,"
        "           extract(epoch from now() - auth_code_issued_at) > $2",
        {tokenHash(QByteArray::fromStdString(authCode)), QByteArray::number(_config.authCodeExpiry)});
    if (!flow.ok())
        return serverError(request, flow);
    if (flow.rows() == 0) {
        return authError(request, 404, "flow_state_not_found",
                         QStringLiteral("invalid flow state, no valid flow state found"));
    }
    if (flow.value(0, 3) == "t") {
        transaction.commit();
        return authError(request, 422, "flow_state_expired",
                         QStringLiteral("invalid flow state, flow state has expired"));
    }
    const QByteArray presented = QByteArray::fromStdString(verifier);
    const QByteArray expected = flow.value(0, 1);
    const bool matches = flow.value(0, 2) == "s256"
                             ? constantTimeEquals(base64Url(sha256(presented)), expected)
                             : constantTimeEquals(presented, expected);
    if (!matches) {
        transaction.commit();
        return authError(request, 400, "bad_code_verifier",
                         QStringLiteral("code challenge does not match previously saved code verifier"));
    }
    const QByteArray userId = flow.value(0, 0);
    const PgResult session =
        _db.exec("INSERT INTO auth.sessions (user_id) VALUES ($1) RETURNING id", {userId});
    if (!session.ok())
        return serverError(request, session);
    const QByteArray refreshToken = newRefreshToken();
    const PgResult stored =
        _db.exec("INSERT INTO auth.refresh_tokens (token_hash, session_id) VALUES ($1, $2)",
                 {tokenHash(refreshToken), session.value(0, 0)});
    if (!stored.ok())
        return serverError(request, stored);
    const PgResult committed = transaction.commit();
    if (!committed.ok())
        return serverError(request, committed);
    return issueSession(request, userId, session.value(0, 0), refreshToken);
}

// A rotated token's successor is derived from it (and the gateway's secret) rather than drawn at random,
// so a replay of a just-spent token inside the grace window can be answered with the successor already
// issued: a session never forks into independent branches.
QByteArray AuthService::successorToken(const QByteArray &refreshToken) const {
    return base64Url(hmacSha256(_config.jwtSecret, "refresh-token-successor\n" + refreshToken).left(24));
}

HttpResponse AuthService::refreshGrant(const HttpRequest &request) {
    Json body;
    if (!readJsonBody(request, &body))
        return authError(request, 400, "bad_json", QStringLiteral("Could not parse request body as JSON"));
    const QByteArray presented = body.value("refresh_token", Json()).is_string()
                                     ? QByteArray::fromStdString(body["refresh_token"].get<std::string>())
                                     : QByteArray();
    if (presented.isEmpty())
        return oauthError(QStringLiteral("refresh_token required"));

    PgTransaction transaction(_db);
    // The session's row is locked before its token's, in the order a logout takes them (the session, then
    // its tokens by the cascade): a refresh and a logout of one session wait for each other instead of
    // deadlocking.
    const PgResult session = _db.exec("SELECT s.id FROM auth.sessions s"
                                      " WHERE s.id = (SELECT session_id FROM auth.refresh_tokens"
                                      "                WHERE token_hash = $1) FOR UPDATE",
                                      {tokenHash(presented)});
    if (!session.ok())
        return serverError(request, session);
    const PgResult found =
        session.rows() == 0
            ? session
            : _db.exec("SELECT t.id, t.session_id, t.revoked, coalesce(extract(epoch from now() "
                       "- t.revoked_at) <= $2, false),"
                       "       s.user_id"
                       "  FROM auth.refresh_tokens t JOIN auth.sessions s ON s.id = t.session_id"
                       " WHERE t.token_hash = $1 FOR UPDATE OF t",
                       {tokenHash(presented), QByteArray::number(_config.refreshReuseInterval)});
    if (!found.ok())
        return serverError(request, found);
    if (found.rows() == 0) {
        return authError(request, 400, "refresh_token_not_found",
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    }
    const QByteArray sessionId = found.value(0, 1);
    const QByteArray userId = found.value(0, 4);
    const bool revoked = found.value(0, 2) == "t";
    const bool withinGrace = found.value(0, 3) == "t";
    auto endSession = [&] {
        // A spent token presented again: someone else may hold it, so the whole session ends.
        _db.exec("DELETE FROM auth.sessions WHERE id = $1", {sessionId});
        if (transaction.commit().ok())
            _sessions.ended({sessionId});
        return authError(request, 400, "refresh_token_already_used",
                         QStringLiteral("Invalid Refresh Token: Already Used"));
    };
    if (revoked && !withinGrace)
        return endSession();
    if (revoked) {
        // Concurrent refreshes: the replay gets the token that now continues the session (the successor,
        // or its successor when that was rotated as well).
        QByteArray current = presented;
        for (int step = 0; step < 32; ++step) {
            current = successorToken(current);
            const PgResult next = _db.exec("SELECT revoked FROM auth.refresh_tokens"
                                           " WHERE token_hash = $1 AND session_id = $2",
                                           {tokenHash(current), sessionId});
            if (!next.ok())
                return serverError(request, next);
            if (next.rows() == 0)
                return endSession(); // no successor of ours: not a replay this gateway can answer
            if (next.value(0, 0) == "f") {
                transaction.commit();
                return issueSession(request, userId, sessionId, current);
            }
        }
        return endSession();
    }
    const PgResult revoke =
        _db.exec("UPDATE auth.refresh_tokens SET revoked = true, revoked_at = now() WHERE id = $1",
                 {found.value(0, 0)});
    if (!revoke.ok())
        return serverError(request, revoke);
    const QByteArray refreshToken = successorToken(presented);
    const PgResult stored =
        _db.exec("INSERT INTO auth.refresh_tokens (token_hash, session_id, parent_hash) VALUES ($1, $2, $3)",
                 {tokenHash(refreshToken), sessionId, tokenHash(presented)});
    if (!stored.ok())
        return serverError(request, stored);
    _db.exec("UPDATE auth.sessions SET refreshed_at = now() WHERE id = $1", {sessionId});
    const PgResult committed = transaction.commit();
    if (!committed.ok())
        return serverError(request, committed);
    return issueSession(request, userId, sessionId, refreshToken);
}

static const char *userJsonSql =
    "SELECT json_build_object('id', u.id, 'aud', 'authenticated', 'role', 'authenticated', 'email', u.email,"
    " 'email_confirmed_at', u.created_at, 'phone', '', 'confirmed_at', u.created_at,"
    " 'last_sign_in_at', u.last_sign_in_at,"
    " 'app_metadata', json_build_object('provider', 'google', 'providers', json_build_array('google')),"
    " 'user_metadata', u.raw_user_meta_data, 'identities', '[]'::json, 'created_at', u.created_at,"
    " 'updated_at', coalesce(u.last_sign_in_at, u.created_at), 'is_anonymous', false)"
    " FROM auth.users u WHERE u.id = $1";

HttpResponse AuthService::issueSession(const HttpRequest &request, const QByteArray &userId,
                                       const QByteArray &sessionId, const QByteArray &refreshToken) {
    const PgResult found = _db.exec(userJsonSql, {userId});
    if (!found.ok() || found.rows() == 0)
        return serverError(request, found);
    const Json user = parseJson(found.value(0, 0));
    const qint64 now = nowSeconds();
    Json claims;
    claims["iss"] = (_baseUrl + "/auth/v1").toStdString();
    claims["sub"] = user["id"];
    claims["aud"] = "authenticated";
    claims["exp"] = now + _config.jwtExpiry;
    claims["iat"] = now;
    claims["email"] = user["email"];
    claims["phone"] = "";
    claims["app_metadata"] = user["app_metadata"];
    claims["user_metadata"] = user["user_metadata"];
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["amr"] = Json::array({Json{{"method", "oauth"}, {"timestamp", now}}});
    claims["session_id"] = sessionId.toStdString();
    claims["is_anonymous"] = false;

    Json body;
    body["access_token"] = signJwt(claims, _config.jwtSecret).toStdString();
    body["token_type"] = "bearer";
    body["expires_in"] = _config.jwtExpiry;
    body["expires_at"] = now + _config.jwtExpiry;
    body["refresh_token"] = refreshToken.toStdString();
    body["user"] = user;
    HttpResponse response = HttpResponse::json(200, toJsonBytes(body));
    response.setHeader("Cache-Control", "no-store");
    if (newErrorShape(request))
        response.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return response;
}

// The caller of a user-scoped endpoint: a valid access token whose session still exists.
// Returns the refusal to send, or nothing with *caller filled in.
std::optional<HttpResponse> AuthService::sessionCaller(const HttpRequest &request, SessionCaller *caller) {
    const QByteArray token = bearerToken(request);
    if (token.isEmpty() || token == _config.apiKey)
        return authError(request, 401, "no_authorization",
                         QStringLiteral("This endpoint requires a valid Bearer token"));
    CallerCheck check = callerFromToken(token, _config.apiKey, _config.jwtSecret, nowSeconds());
    if (check.caller && check.caller->sessionId.isEmpty())
        check = CallerCheck{}; // an anon token, or the API key: nobody signed in
    checkSession(check, _sessions, _db);
    switch (check.problem) {
    case CallerCheck::none:
        break;
    case CallerCheck::sessionEnded:
        return authError(request, 403, "session_not_found",
                         QStringLiteral("Session from session_id claim in JWT does not exist"));
    case CallerCheck::lookupFailed:
        return authError(request, 500, "unexpected_failure", QStringLiteral("Database error"));
    case CallerCheck::expired:
        return authError(request, 403, "bad_jwt",
                         QStringLiteral("invalid JWT: unable to parse or verify signature, token has invalid "
                                        "claims: token is expired"));
    case CallerCheck::badSignature:
        return authError(
            request, 403, "bad_jwt",
            QStringLiteral("invalid JWT: unable to parse or verify signature, signature is invalid"));
    default:
        return authError(request, 403, "bad_jwt",
                         QStringLiteral("invalid JWT: unable to parse or verify signature, token has invalid "
                                        "claims"));
    }
    caller->sessionId = check.caller->sessionId;
    caller->userId = check.caller->userId.toUtf8();
    return std::nullopt;
}

HttpResponse AuthService::logout(const HttpRequest &request) {
    const QString scope =
        hasQueryItem(request.query, "scope") ? queryValue(request.query, "scope") : "global";
    if (scope != "global" && scope != "local" && scope != "others")
        return authError(request, 400, "validation_failed", QStringLiteral("Unsupported logout scope"));
    SessionCaller caller;
    if (auto refusal = sessionCaller(request, &caller))
        return *refusal;
    const QByteArray &sessionId = caller.sessionId;
    const QByteArray &userId = caller.userId;
    PgResult ended;
    if (scope == "local")
        ended = _db.exec("DELETE FROM auth.sessions WHERE id::text = $1 RETURNING id::text", {sessionId});
    else if (scope == "others")
        ended = _db.exec(
            "DELETE FROM auth.sessions WHERE user_id::text = $1 AND id::text <> $2 RETURNING id::text",
            {userId, sessionId});
    else
        ended = _db.exec("DELETE FROM auth.sessions WHERE user_id::text = $1 RETURNING id::text", {userId});
    if (!ended.ok())
        return serverError(request, ended);
    // Their access tokens stop working now, not when they expire, and their realtime channels close.
    QList<QByteArray> ids;
    for (int row = 0; row < ended.rows(); ++row)
        ids.append(ended.value(row, 0));
    _sessions.ended(ids);
    return HttpResponse::empty(204);
}

HttpResponse AuthService::user(const HttpRequest &request) {
    SessionCaller caller;
    if (auto refusal = sessionCaller(request, &caller))
        return *refusal;
    const QByteArray &userId = caller.userId;
    if (request.method == "PUT") {
        Json body;
        if (!readJsonBody(request, &body))
            return authError(request, 400, "bad_json",
                             QStringLiteral("Could not parse request body as JSON"));
        if (body.contains("data") && body["data"].is_object()) {
            const PgResult updated = _db.exec("UPDATE auth.users SET raw_user_meta_data = raw_user_meta_data "
                                              "|| $2::jsonb WHERE id::text = $1",
                                              {userId, toJsonBytes(body["data"])});
            if (!updated.ok())
                return serverError(request, updated);
        }
    }
    const PgResult found = _db.exec(userJsonSql, {userId});
    if (!found.ok())
        return serverError(request, found);
    if (found.rows() == 0)
        return authError(request, 404, "user_not_found", QStringLiteral("User not found"));
    HttpResponse response = HttpResponse::json(200, found.value(0, 0));
    if (newErrorShape(request))
        response.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return response;
}

} // namespace kb::gateway
