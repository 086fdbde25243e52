#pragma once

#include <QString>
#include <exception>
#include <stdexcept>

namespace kb {

// A failure of an update step; its text is what the banner shows after "Update failed: ".
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// The text of the exception currently being handled (call only inside a catch block).
inline QString currentErrorText() {
    try {
        throw;
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace kb
