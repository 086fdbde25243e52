#include "gateway/caller.h"

#include <QDateTime>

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

CallerCheck callerFromToken(const QByteArray &token, const QByteArray &apiKey, const QByteArray &secret,
                            qint64 now) {
    CallerCheck check;
    if (token.isEmpty() || constantTimeEquals(token, apiKey) || token.startsWith("sb_")) {
        check.caller = Caller{};
        check.jwt.status = JwtCheck::valid;
        return check;
    }
    check.jwt = verifyJwt(token, secret, now);
    if (check.jwt.status != JwtCheck::valid)
        return check;
    const Json &claims = check.jwt.claims;
    const std::string role = claims.value("role", "");
    // Only the two request roles: a token can never switch a request to the database owner.
    if (role != "anon" && role != "authenticated") {
        check.roleRefused = true;
        return check;
    }
    Caller caller;
    caller.role = QByteArray::fromStdString(role);
    caller.claims = toJsonBytes(claims);
    caller.userId = toQString(claims.value("sub", ""));
    caller.expiresAt = claims.value("exp", qint64(0));
    check.caller = caller;
    return check;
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
