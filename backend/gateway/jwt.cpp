#include "gateway/jwt.h"

#include <QList>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kb::gateway {
namespace {

bool decodeBase64Url(const QByteArray &text, QByteArray *out) {
    const auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding |
                                                                 QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = *result;
    return true;
}

} // namespace

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()), digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QByteArray base64Url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray sha256(const QByteArray &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

QByteArray randomBytes(int count) {
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray signJwt(const Json &claims, const QByteArray &secret) {
    const QByteArray signingInput =
        base64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + '.' + base64Url(toJsonBytes(claims));
    return signingInput + '.' + base64Url(hmacSha256(secret, signingInput));
}

JwtCheck verifyJwt(const QByteArray &token, const QByteArray &secret, qint64 nowSeconds) {
    JwtCheck check;
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return check;
    QByteArray headerText, claimsText, signature;
    if (!decodeBase64Url(parts[0], &headerText) || !decodeBase64Url(parts[1], &claimsText) ||
        !decodeBase64Url(parts[2], &signature))
        return check;
    try {
        const Json header = parseJson(headerText);
        if (!header.is_object() || header.value("alg", "") != "HS256")
            return check;
        check.claims = parseJson(claimsText);
    } catch (const std::exception &) {
        return check;
    }
    if (!check.claims.is_object())
        return check;
    if (!constantTimeEquals(signature, hmacSha256(secret, parts[0] + '.' + parts[1]))) {
        check.status = JwtCheck::badSignature;
        return check;
    }
    const auto exp = check.claims.find("exp");
    if (exp == check.claims.end() || !exp->is_number()) {
        check.status = JwtCheck::malformed;
        return check;
    }
    // Read as a double first: a fraction or a number beyond 64 bits must not wrap around.
    const double seconds = exp->get<double>();
    const qint64 expiry = seconds >= 4e18 ? qint64(4e18) : seconds <= -4e18 ? qint64(-4e18) : qint64(seconds);
    check.expiresAt = expiry;
    if (expiry <= nowSeconds) {
        check.status = JwtCheck::expired;
        check.expiredSeconds = nowSeconds - expiry;
        return check;
    }
    check.status = JwtCheck::valid;
    return check;
}

} // namespace kb::gateway
