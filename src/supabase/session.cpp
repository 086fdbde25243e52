/*
 * Turns a token-endpoint body or a stored session's JSON into a Session, and back into text.
 * fromJson copies the typed fields out of the JSON and keeps the whole object beside them. toText
 * writes that object and not the typed fields, so a field changed on its own does not reach the
 * stored text.
 */
#include "supabase/session.h"

namespace kb::supabase {

namespace {

QString stringAt(const Json &json, const char *key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? toQString(it->get<std::string>()) : QString();
}

// A float such as 3600.0 is cut to a whole number; a number written as a string counts as absent.
std::optional<qint64> integerAt(const Json &json, const char *key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return std::nullopt;
    return it->is_number_float() ? qint64(it->get<double>()) : it->get<qint64>();
}

} // namespace

QString Session::userId() const {
    return stringAt(user, "id");
}

std::optional<Session> Session::fromJson(const Json &json, qint64 now) {
    if (!json.is_object())
        return std::nullopt;
    Session session;
    session.accessToken = stringAt(json, "access_token");
    session.refreshToken = stringAt(json, "refresh_token");
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty())
        return std::nullopt;
    session.json = json;
    session.expiresAt = integerAt(json, "expires_at");
    if (!session.expiresAt) {
        if (const auto expiresIn = integerAt(json, "expires_in")) {
            session.expiresAt = now + *expiresIn;
            // With now = 1000 and expires_in = 3600 this stores 4600. Without it, a session read
            // back later would count expires_in from the later start.
            session.json["expires_at"] = *session.expiresAt;
        }
    }
    if (const auto it = json.find("user"); it != json.end() && it->is_object())
        session.user = *it;
    return session;
}

QString Session::toText() const {
    return QString::fromUtf8(toJsonBytes(json));
}

} // namespace kb::supabase
