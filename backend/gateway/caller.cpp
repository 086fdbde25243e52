#include "gateway/caller.h"

#include "gateway/sessions.h"

#include <QDateTime>
#include <QRegularExpression>

namespace kb::gateway {

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

std::optional<HttpResponse> checkApiKey(const HttpRequest &request, const QByteArray &apiKey) {
    QByteArray presented = request.header("apikey");
    if (presented.isEmpty())
        presented = queryValue(request.query, "apikey").toUtf8();
    if (presented.isEmpty()) {
        return HttpResponse::json(401, "{\"message\":\"No API key found in request\",\"hint\":\"No `apikey` "
                                       "request header or url param was found.\"}");
    }
    if (!constantTimeEquals(presented, apiKey)) {
        return HttpResponse::json(401,
                                  "{\"message\":\"Invalid API key\",\"hint\":\"Double check your Supabase "
                                  "`anon` or `service_role` API key.\"}");
    }
    return std::nullopt;
}

QByteArray bearerToken(const HttpRequest &request) {
    const QByteArray authorization = request.header("authorization");
    if (authorization.size() > 7 && authorization.left(7).toLower() == "bearer ")
        return authorization.mid(7).trimmed();
    return {};
}

bool isUuid(const QString &text) {
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return pattern.match(text).hasMatch();
}

namespace {

// A claim that may be absent but, when present, must be a string.
enum class Claim { absent, text, wrongType };
Claim stringClaim(const Json &claims, const char *name, std::string *out) {
    const auto found = claims.find(name);
    if (found == claims.end())
        return Claim::absent;
    if (!found->is_string())
        return Claim::wrongType;
    *out = found->get<std::string>();
    return Claim::text;
}

// The hosted services accept a token without an audience, and one whose audience (a text or a list of
// texts) names "authenticated".
std::optional<bool> audienceAccepted(const Json &claims) {
    const auto aud = claims.find("aud");
    if (aud == claims.end())
        return true;
    if (aud->is_string())
        return aud->get<std::string>() == "authenticated";
    if (!aud->is_array())
        return std::nullopt;
    bool named = false;
    for (const Json &item : *aud) {
        if (!item.is_string())
            return std::nullopt;
        named = named || item.get<std::string>() == "authenticated";
    }
    return named;
}

} // namespace

CallerCheck callerFromToken(const QByteArray &token, const QByteArray &apiKey, const QByteArray &secret,
                            qint64 now) {
    CallerCheck check;
    if (token.isEmpty() || constantTimeEquals(token, apiKey) || token.startsWith("sb_")) {
        check.caller = Caller{};
        check.problem = CallerCheck::none;
        return check;
    }
    const JwtCheck jwt = verifyJwt(token, secret, now);
    switch (jwt.status) {
    case JwtCheck::valid:
        break;
    case JwtCheck::expired:
        check.problem = CallerCheck::expired;
        check.expiredSeconds = jwt.expiredSeconds;
        return check;
    case JwtCheck::badSignature:
        check.problem = CallerCheck::badSignature;
        return check;
    case JwtCheck::malformed:
        check.problem = CallerCheck::malformed;
        return check;
    }
    const Json &claims = jwt.claims;
    std::string role, sub, session;
    if (stringClaim(claims, "role", &role) == Claim::wrongType ||
        stringClaim(claims, "sub", &sub) == Claim::wrongType ||
        stringClaim(claims, "session_id", &session) == Claim::wrongType) {
        check.problem = CallerCheck::malformed;
        return check;
    }
    const std::optional<bool> audience = audienceAccepted(claims);
    if (!audience) {
        check.problem = CallerCheck::malformed;
        return check;
    }
    // Only the two request roles: a token can never switch a request to the database owner.
    if (role != "anon" && role != "authenticated") {
        check.problem = CallerCheck::roleRefused;
        return check;
    }
    if (!*audience) {
        check.problem = CallerCheck::wrongAudience;
        return check;
    }
    Caller caller;
    caller.role = QByteArray::fromStdString(role);
    caller.claims = toJsonBytes(claims);
    caller.userId = toQString(sub);
    caller.expiresAt = jwt.expiresAt;
    if (role == "authenticated") {
        // auth.uid() reads sub as a uuid, and every user token belongs to a session.
        if (!isUuid(caller.userId) || !isUuid(toQString(session))) {
            check.problem = CallerCheck::malformed;
            return check;
        }
        caller.sessionId = QByteArray::fromStdString(session);
    }
    check.caller = caller;
    check.problem = CallerCheck::none;
    return check;
}

void checkSession(CallerCheck &check, SessionRegistry &sessions, PgConnection &db) {
    if (!check.caller || check.caller->sessionId.isEmpty())
        return;
    switch (sessions.state(db, check.caller->sessionId)) {
    case SessionRegistry::State::live:
        return;
    case SessionRegistry::State::ended:
        check.problem = CallerCheck::sessionEnded;
        break;
    case SessionRegistry::State::unknown:
        check.problem = CallerCheck::lookupFailed;
        break;
    }
    check.caller.reset();
}

PgResult runAs(PgConnection &connection, const Caller &caller, const char *sql, const PgParams &params,
               const std::function<bool(const PgResult &)> &keep) {
    static const char *setupSql =
        "SELECT set_config('role', $1, true), set_config('request.jwt.claims', $2, true)";
    const PgParams setupParams{caller.role, caller.claims};
    // Reads: role, claims and the statement in one round trip, as one implicit transaction. Writes whose
    // result decides on commit keep the transaction open until it has been looked at.
    QList<std::pair<const char *, PgParams>> statements;
    if (keep)
        statements.append({"BEGIN", PgParams{}});
    statements.append({setupSql, setupParams});
    statements.append({sql, params});
    QList<PgResult> results = connection.pipeline(statements);
    if (!connection.isConnected()) {
        // A connection lost since the last request (a database restart) is reopened once.
        results = connection.pipeline(statements);
    }
    for (const PgResult &result : results) {
        if (!result.ok()) {
            if (keep && connection.isConnected())
                connection.exec("ROLLBACK");
            return result; // the first failure; statements after it only report that they were skipped
        }
    }
    const PgResult &result = results.last();
    if (!keep)
        return result;
    if (!keep(result)) {
        connection.exec("ROLLBACK");
        return result;
    }
    const PgResult committed = connection.exec("COMMIT");
    return committed.ok() ? result : committed;
}

} // namespace kb::gateway
