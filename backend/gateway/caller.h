#pragma once

// Who a request speaks for: the API key gate in front of every service, the bearer token behind it,
// and running SQL as that caller (role and claims local to one transaction, so row-level security decides).

#include "gateway/http.h"
#include "gateway/jwt.h"
#include "gateway/pg.h"

#include <functional>
#include <optional>

namespace kb::gateway {

struct Caller {
    QByteArray role = "anon";
    QByteArray claims = "{\"role\":\"anon\"}";
    QString userId;
    qint64 expiresAt = 0; // 0 for anon
};

// The gateway's refusal when the apikey header (or query parameter) is missing or wrong.
std::optional<HttpResponse> checkApiKey(const HttpRequest &request, const QByteArray &apiKey);

QByteArray bearerToken(const HttpRequest &request);

// Caller from a token: the API key itself (or nothing) is anon; a JWT must verify and name a request role.
struct CallerCheck {
    std::optional<Caller> caller;
    JwtCheck jwt;
    bool roleRefused = false;
};
CallerCheck callerFromToken(const QByteArray &token, const QByteArray &apiKey, const QByteArray &secret,
                            qint64 nowSeconds);

// BEGIN; role and claims for this transaction; the statement; COMMIT. A failed statement rolls back.
// keep decides on the statement's result whether to commit (false rolls back, the result is returned).
PgResult runAs(PgConnection &connection, const Caller &caller, const char *sql, const PgParams &params,
               const std::function<bool(const PgResult &)> &keep = {});

qint64 nowSeconds();

} // namespace kb::gateway
