// The runner's conversion of entry arguments from UTF-16 to UTF-8, run under wine by tst_runner:
// prints "ok <case>" or "FAIL <case>" per case and exits with the number of failures.
#include "console.h"

#include <cstdio>
#include <string>

namespace {

struct Case {
    const char *name;
    std::wstring input;
    std::string expected;
};

} // namespace

int main() {
    const Case cases[] = {
        {"empty", L"", ""},
        {"ascii", L"--flag=1", "--flag=1"},
        {"latin", L"Gr\u00fc\u00dfe",
         "Gr\xc3\xbc\xc3\x9f"
         "e"},
        {"surrogate pair", std::wstring{0xd83d, 0xdcda}, "\xf0\x9f\x93\x9a"},
        // Not valid UTF-16: the whole argument becomes the empty text.
        {"lone high surrogate", std::wstring{L'a', 0xd800, L'b'}, ""},
        {"lone low surrogate", std::wstring{0xdc00}, ""},
    };
    int failures = 0;
    for (const Case &test : cases) {
        const bool ok = kb::runner::utf8FromUtf16(test.input.c_str()) == test.expected;
        failures += ok ? 0 : 1;
        std::printf("%s %s\n", ok ? "ok" : "FAIL", test.name);
    }
    return failures;
}
