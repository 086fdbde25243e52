#pragma once

#include "json/json.h"
#include <QString>
#include <optional>

namespace kb::supabase {

// An auth session as the token endpoint returns it and as it is stored between runs: access token,
// refresh token, expiry and user. Fields the program does not use (provider tokens, ...) are kept in
// `json` so the stored text round-trips unchanged.
struct Session {
    QString accessToken;
    QString refreshToken;
    // Seconds since the Unix epoch; absent when the service gave neither expires_at nor expires_in.
    std::optional<qint64> expiresAt;
    Json user = Json::object();
    Json json = Json::object();

    QString userId() const;

    // Reads a token-endpoint body or a stored session. `now` (seconds since the epoch) fills a missing
    // expires_at from expires_in. Yields nothing unless both tokens are present.
    static std::optional<Session> fromJson(const Json &json, qint64 now);
    // The JSON text that is stored.
    QString toText() const;
};

} // namespace kb::supabase
