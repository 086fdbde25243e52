#pragma once

// The JSON value type of the whole program. Objects keep the key order they were read or built in
// (a node's sections, a command's payload and result are shown in the row's order), and numbers keep
// whether they were written as integers or fractions (a manifest build of 4.0 is not the integer 4).

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace kb {

using Json = nlohmann::ordered_json;

class JsonParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a complete JSON document. Throws JsonParseError on malformed text.
Json parseJson(std::string_view text);
inline Json parseJson(const QByteArray &text) { return parseJson(std::string_view(text.constData(), text.size())); }

// Compact JSON text of a value.
QByteArray toJsonBytes(const Json &value);

// The text form of a value: a string as it is, an integer as its digits, a fraction in the shortest form
// that reads back, true/false/null, objects and arrays as compact JSON.
QString jsonText(const Json &value);

inline QString toQString(const std::string &utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }
inline std::string toStdString(const QString &text) { return text.toStdString(); }

} // namespace kb
