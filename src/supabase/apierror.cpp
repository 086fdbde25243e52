#include "supabase/apierror.h"

#include "json/json.h"
#include <QStringList>

namespace kb::supabase {

ApiError::ApiError(int status, QString message, QString code, QString details, QString hint)
    : std::runtime_error(message.toStdString()), _status(status), _message(std::move(message)),
      _code(std::move(code)), _details(std::move(details)), _hint(std::move(hint)) {}

namespace {

QString stringField(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->is_string() ? toQString(it->get<std::string>()) : jsonText(*it);
}

} // namespace

bool ApiError::isSessionRefusal() const {
    static const QStringList refusals{
        QStringLiteral("refresh_token_not_found"), QStringLiteral("refresh_token_already_used"),
        QStringLiteral("session_not_found"),       QStringLiteral("session_expired"),
        QStringLiteral("user_not_found"),          QStringLiteral("user_banned"),
        QStringLiteral("invalid_grant"), // the OAuth shape of the same refusal
    };
    return _status >= 400 && _status < 500 && refusals.contains(_code);
}

ApiError errorFromResponse(int status, const QByteArray &body, const QString &reason) {
    Json object;
    try {
        object = parseJson(body);
    } catch (const JsonParseError &) {
    }
    if (!object.is_object()) {
        const QString text = QString::fromUtf8(body).trimmed();
        return ApiError(status, text.isEmpty()
                                    ? (reason.isEmpty() ? QStringLiteral("HTTP %1").arg(status) : reason)
                                    : text);
    }

    QString message;
    for (const char *key : {"msg", "message", "error_description", "error"}) {
        message = stringField(object, key);
        if (!message.isEmpty())
            break;
    }
    if (message.isEmpty())
        message = QString::fromUtf8(body);

    // "code" is the error code in the current shapes; the legacy auth shape puts the HTTP status
    // there and the code in "error_code"; the OAuth shape names it "error".
    QString code;
    if (const auto it = object.find("code"); it != object.end() && it->is_string())
        code = toQString(it->get<std::string>());
    if (code.isEmpty())
        code = stringField(object, "error_code");
    if (code.isEmpty() && object.contains("error_description"))
        code = stringField(object, "error");

    return ApiError(status, message, code, stringField(object, "details"), stringField(object, "hint"));
}

} // namespace kb::supabase
