#ifdef _WIN32
#include "app/update/winproductversion.h"

#include <cstdio>
#include <vector>
#include <windows.h>

namespace kb {

std::optional<std::wstring> executableProductVersion() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return std::nullopt;
        if (length < path.size())
            break;
        path.resize(path.size() * 2);
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.data(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.data(), 0, size, data.data()))
        return std::nullopt;

    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation *translations = nullptr;
    UINT translationsSize = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translations),
                        &translationsSize) ||
        translationsSize < sizeof(Translation))
        return std::nullopt;

    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translations[0].language,
                  translations[0].codePage);
    wchar_t *text = nullptr;
    UINT textLength = 0;
    if (!VerQueryValueW(data.data(), key, reinterpret_cast<void **>(&text), &textLength) || !text)
        return std::nullopt;
    // The length counts the terminating zero when there is one.
    std::wstring result(text, textLength);
    while (!result.empty() && result.back() == L'\0')
        result.pop_back();
    return result;
}

} // namespace kb
#endif
