// Appends one line to the file named by an environment variable, opening and closing the file each
// time so that the test driver can read it while the program runs.
#pragma once

#include <cstdint>
#include <string>
#include <windows.h>

namespace kb::test {

inline void appendLine(const wchar_t *pathVariable, const std::string &line) {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(pathVariable, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Handles are written as decimal numbers, which the probe and the driver read back.
inline std::string handleText(const void *handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

} // namespace kb::test
