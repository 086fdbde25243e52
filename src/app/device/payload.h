#pragma once

#include "json/json.h"
#include <QString>
#include <optional>

namespace kb {

// The text form of a field of a JSON object; nothing when the field is missing or null.
std::optional<QString> fieldText(const Json &object, const char *key);

// A whole decimal number (optional sign, digits, blanks around allowed); nothing for fractions, words or
// values beyond 64 bits.
std::optional<qint64> readWholeNumber(const QString &text);

} // namespace kb
