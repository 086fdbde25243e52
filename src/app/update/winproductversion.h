#pragma once

#ifdef _WIN32
#include <optional>
#include <string>

namespace kb {

// The ProductVersion text of the running executable's version resource, in the resource's first
// language; nothing when the executable carries none.
std::optional<std::wstring> executableProductVersion();

} // namespace kb
#endif
