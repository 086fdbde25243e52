#pragma once

#include "json/json.h"
#include <QByteArray>

namespace kb::gateway {

struct JwtCheck {
    enum Status { valid, malformed, badSignature, expired };
    Status status = malformed;
    Json claims;
    qint64 expiresAt = 0;      // exp, in seconds
    qint64 expiredSeconds = 0; // how long ago an expired token ran out
};

// HS256 only: a token naming any other algorithm ("none" included) is refused as malformed.
QByteArray signJwt(const Json &claims, const QByteArray &secret);
JwtCheck verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSeconds);

QByteArray base64Url(const QByteArray &bytes);
QByteArray sha256(const QByteArray &bytes);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &data);
QByteArray randomBytes(int count);
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

} // namespace kb::gateway
