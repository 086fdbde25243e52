#pragma once

#include <string>
#include <vector>

namespace kb::runner {

// Gives a program started under a debugger a console of its own for the engine's output.
void createAndAttachConsole();

// The program's command-line arguments after its own name, as UTF-8.
std::vector<std::string> commandLineArguments();

// UTF-16 to UTF-8; text that is not valid UTF-16 becomes the empty text.
std::string utf8FromUtf16(const wchar_t *text);

} // namespace kb::runner
