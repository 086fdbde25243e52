#pragma once

// How a program's command line is written on Windows, where it is one text of at most 32,767 UTF-16
// code units. Free of Qt so that the rules can be checked against Windows itself (under wine).

#include <cstddef>
#include <string>
#include <string_view>

namespace kb {

// One argument as QProcess writes it into the command line: every double quote escaped with a
// backslash and the backslashes right before it doubled; wrapped in double quotes when it is empty or
// holds a blank or a tab, with trailing backslashes moved behind the closing quote.
std::u16string quoteArgument(std::u16string_view argument);

// The length of quoteArgument(argument), in UTF-16 code units, without building it.
std::size_t quotedArgumentLength(std::u16string_view argument);

} // namespace kb
