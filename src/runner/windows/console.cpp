#include "console.h"

// shellapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <io.h>
#include <iostream>
#include <kb_engine.h>

namespace kb::runner {

namespace {

// A stream that cannot be opened on the new console keeps writing where standard output goes.
void reopenOnConsole(FILE *stream, int descriptor) {
    FILE *reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) != 0) {
        _dup2(_fileno(stdout), descriptor);
    }
}

} // namespace

void createAndAttachConsole() {
    if (!::AllocConsole()) {
        return;
    }
    reopenOnConsole(stdout, 1);
    reopenOnConsole(stderr, 2);
    std::ios::sync_with_stdio();
    KbResyncOutputStreams();
}

std::vector<std::string> commandLineArguments() {
    int count = 0;
    wchar_t **arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!arguments) {
        return {};
    }
    std::vector<std::string> result;
    for (int i = 1; i < count; ++i) {
        result.push_back(utf8FromUtf16(arguments[i]));
    }
    ::LocalFree(arguments);
    return result;
}

std::string utf8FromUtf16(const wchar_t *text) {
    if (!text || !*text) {
        return {};
    }
    const int length =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string result(static_cast<size_t>(length - 1), '\0');
    if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, result.data(), length, nullptr,
                              nullptr) == 0) {
        return {};
    }
    return result;
}

} // namespace kb::runner
