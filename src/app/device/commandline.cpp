#include "app/device/commandline.h"

namespace kb {

namespace {

bool needsWrapping(std::u16string_view argument) {
    return argument.empty() || argument.find_first_of(u" \t") != std::u16string_view::npos;
}

} // namespace

std::u16string quoteArgument(std::u16string_view argument) {
    std::u16string out;
    out.reserve(argument.size() + 2);
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'"') {
            // The backslashes before a quote are doubled, then the quote is escaped.
            out.append(backslashes + 1, u'\\');
        }
        backslashes = c == u'\\' ? backslashes + 1 : 0;
        out.push_back(c);
    }
    if (!needsWrapping(argument))
        return out;
    // Trailing backslashes stay outside: "foo"\ reads as foo\, while "foo\" would escape the quote.
    std::size_t end = out.size();
    while (end > 0 && out[end - 1] == u'\\')
        --end;
    out.insert(end, 1, u'"');
    out.insert(0, 1, u'"');
    return out;
}

std::size_t quotedArgumentLength(std::u16string_view argument) {
    std::size_t length = argument.size();
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'"')
            length += backslashes + 1;
        backslashes = c == u'\\' ? backslashes + 1 : 0;
    }
    return needsWrapping(argument) ? length + 2 : length;
}

} // namespace kb
