#pragma once

#include <QString>
#include <optional>

namespace kb {

// The agent name in a definition file's front matter, without surrounding quotes; nothing when the file
// has no front matter or no `name:` line inside it.
std::optional<QString> frontmatterName(QString text);

} // namespace kb
