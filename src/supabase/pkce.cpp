#include "supabase/pkce.h"

#include <QByteArray>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kb::supabase {

namespace {

constexpr auto base64Url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

Pkce Pkce::generate() {
    QByteArray random(64, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(random.data()), int(random.size())) != 1)
        throw std::runtime_error("no random bytes for the sign-in verifier");
    Pkce pkce;
    pkce.verifier = QString::fromLatin1(random.toBase64(base64Url));
    pkce.challenge = challengeFor(pkce.verifier);
    return pkce;
}

QString Pkce::challengeFor(const QString &verifier) {
    const QByteArray ascii = verifier.toLatin1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(ascii.constData(), size_t(ascii.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(digest), int(length)).toBase64(base64Url));
}

} // namespace kb::supabase
