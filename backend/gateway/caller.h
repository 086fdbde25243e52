#pragma once

// Who a request speaks for: the API key gate in front of every service, the bearer token behind it,
// and running SQL as that caller (role and claims local to one transaction, so row-level security decides).

#include "gateway/http.h"
#include "gateway/jwt.h"
#include "gateway/pg.h"

#include <functional>
#include <optional>

namespace kb::gateway {

class SessionRegistry;

struct Caller {
    QByteArray role = "anon";
    QByteArray claims = "{\"role\":\"anon\"}";
    QString userId;
    QByteArray sessionId; // empty for anon
    qint64 expiresAt = 0; // 0 for anon
};

// The gateway's refusal when the apikey header (or query parameter) is missing or wrong.
std::optional<HttpResponse> checkApiKey(const HttpRequest &request, const QByteArray &apiKey);

QByteArray bearerToken(const HttpRequest &request);

// Caller from a token: the API key itself (or nothing) is anon; a JWT must verify, carry its claims with
// the right types, name a request role and, when it names an audience, ours; a signed-in user's token
// must name a user and a session, which must still exist.
struct CallerCheck {
    enum Problem {
        none,
        malformed, // not a JWT, another algorithm, or a claim of the wrong type
        badSignature,
        expired,
        roleRefused, // a role other than anon and authenticated
        wrongAudience,
        sessionEnded, // signed out, or ended by refresh-token reuse
        lookupFailed, // the session could not be looked up
    };
    std::optional<Caller> caller;
    Problem problem = malformed;
    qint64 expiredSeconds = 0; // how long ago an expired token ran out
};
CallerCheck callerFromToken(const QByteArray &token, const QByteArray &apiKey, const QByteArray &secret,
                            qint64 nowSeconds);
// Then: the caller's session still exists (anon callers have none to check).
void checkSession(CallerCheck &check, SessionRegistry &sessions, PgConnection &db);

// BEGIN; role and claims for this transaction; the statement; COMMIT. A failed statement rolls back.
// keep decides on the statement's result whether to commit (false rolls back, the result is returned).
PgResult runAs(PgConnection &connection, const Caller &caller, const char *sql, const PgParams &params,
               const std::function<bool(const PgResult &)> &keep = {});

qint64 nowSeconds();
bool isUuid(const QString &text);

} // namespace kb::gateway
