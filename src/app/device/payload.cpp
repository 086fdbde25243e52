/*
 * Reads fields of command payloads as optional text and turns such text into whole numbers, with
 * an empty optional in place of an error.
 */
#include "app/device/payload.h"

#include <QRegularExpression>

namespace kb {

std::optional<QString> fieldText(const Json &object, const char *key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return jsonText(*it);
}

std::optional<qint64> readWholeNumber(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The pattern admits any number of digits; this conversion rejects overflow, such as
    // 9223372036854775808.
    const qint64 value = trimmed.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace kb
