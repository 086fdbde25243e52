#pragma once

#include <QString>

namespace kb::supabase {

// Proof key for the authorization-code flow: a random verifier and its S256 challenge.
struct Pkce {
    QString verifier;  // 64 random bytes, base64url without padding (86 characters)
    QString challenge; // base64url(SHA-256(verifier)) without padding

    static Pkce generate();
    static QString challengeFor(const QString &verifier);
};

} // namespace kb::supabase
