#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace kb {

// The log as a function value: channel, status and, when there is one, the error's text form.
// Collaborators take it optionally; an empty function means "do not log".
using LogFn = std::function<void(const QString &channel, const QString &status, const std::optional<QString> &error)>;

} // namespace kb
