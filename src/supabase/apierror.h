#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace kb::supabase {

// A failed backend call. what() is the service's own message, so screens can show it unchanged.
class ApiError : public std::runtime_error {
public:
    // status 0 means the backend was not reached (network failure, time-out).
    ApiError(int status, QString message, QString code = {}, QString details = {}, QString hint = {});

    int status() const { return _status; }
    QString message() const { return _message; }
    // The service's error code: "refresh_token_already_used", "PGRST116", "23505", ... or empty.
    QString code() const { return _code; }
    QString details() const { return _details; }
    QString hint() const { return _hint; }

    // Not reached, or a server-side failure: trying again later may succeed, so a session is kept.
    bool isRetryable() const { return _status == 0 || _status >= 500; }
    // The auth service itself turned down the session: its refresh token or the session is gone, used,
    // expired or its user barred. Proxies, time-outs, rate limits and malformed requests are not.
    bool isSessionRefusal() const;

private:
    int _status;
    QString _message;
    QString _code;
    QString _details;
    QString _hint;
};

// Turns an error response into an ApiError. The message is the first present of "msg", "message",
// "error_description" and "error" (the auth, gateway, REST and OAuth shapes); a body that is not such
// a JSON object is used as the message itself, and an empty body gives the HTTP reason.
ApiError errorFromResponse(int status, const QByteArray &body, const QString &reason = {});

} // namespace kb::supabase
