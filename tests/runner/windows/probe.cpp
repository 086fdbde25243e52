// Looks at the runner from inside wine for the test driver and prints what it sees, one fact a
// line, in UTF-8:
//   windows <title>               every top-level window with this title:
//                                 "hwnd=<n> pid=<n> visible=<0|1> rect=<left>,<top>,<width>,<height>"
//   post <hwnd> <message> <wparam> <lparam>   posts a message (numbers in C notation)
//   version <file>                the version resource: "translation=<lang>-<codepage>", the fixed
//                                 numbers and every string the runner sets
//   icon <file> <id>              the sizes in an icon group: "sizes=256,128,..."
//   manifest <file>               the text of the application manifest resource
//   mutex <name>                  "exists=<0|1>" for a named mutex and, when it exists, whether a
//                                 wait of zero milliseconds gets it: "acquired=<0|1>"
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>
#include <windows.h>

namespace {

// Converts in two passes: the first call only measures, the second fills a string of exactly that
// size. The length is passed explicitly, so no terminating null is counted, and empty text yields
// an empty string.
std::string utf8(const std::wstring &text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                             0, nullptr, nullptr);
    std::string result(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), result.data(), length,
                          nullptr, nullptr);
    return result;
}

void print(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Base 0 lets the prefix pick the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// that doesn't start with a number gives 0 without an error, and "-1" wraps to all bits set, which
// the casts in postMessage turn back into -1.
unsigned long long number(const wchar_t *text) {
    return std::wcstoull(text, nullptr, 0);
}

struct WindowSearch {
    std::wstring title;
};

// EnumWindows calls this once for each top-level window. Returning TRUE on a mismatch as well as
// on a match keeps the enumeration going, so several windows with the same title are all printed.
BOOL CALLBACK listWindow(HWND window, LPARAM parameter) {
    const auto *search = reinterpret_cast<const WindowSearch *>(parameter);
    wchar_t title[256] = {};
    ::GetWindowTextW(window, title, 256);
    // The match is exact and case-sensitive. The buffer holds 255 characters and a null, so a
    // longer title arrives cut and can't equal the full one.
    if (search->title != title) {
        return TRUE;
    }
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    RECT frame{};
    ::GetWindowRect(window, &frame);
    // GetWindowRect gives edges, so the size is worked out here: edges 100,50,900,650 print as
    // rect=100,50,800,600.
    print("hwnd=" + std::to_string(reinterpret_cast<uintptr_t>(window)) + " pid=" + std::to_string(pid) +
          " visible=" + std::to_string(::IsWindowVisible(window) ? 1 : 0) +
          " rect=" + std::to_string(frame.left) + "," + std::to_string(frame.top) + "," +
          std::to_string(frame.right - frame.left) + "," + std::to_string(frame.bottom - frame.top));
    return TRUE;
}

int listWindows(const wchar_t *title) {
    // The callback gets the address of this local, which is sound because EnumWindows returns only
    // after its last callback. Finding no window prints nothing and still exits with 0.
    WindowSearch search{title};
    ::EnumWindows(listWindow, reinterpret_cast<LPARAM>(&search));
    return 0;
}

int postMessage(const wchar_t *window, const wchar_t *message, const wchar_t *wparam, const wchar_t *lparam) {
    const BOOL posted = ::PostMessageW(
        reinterpret_cast<HWND>(static_cast<uintptr_t>(number(window))), static_cast<UINT>(number(message)),
        static_cast<WPARAM>(number(wparam)), static_cast<LPARAM>(number(lparam)));
    // Success means only that the message was queued; the target window may not have handled it
    // yet.
    print(posted ? "posted" : "not posted");
    return posted ? 0 : 1;
}

int printVersion(const wchar_t *file) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        print("no version resource");
        return 1;
    }
    std::vector<char> data(size);
    if (!::GetFileVersionInfoW(file, 0, size, data.data())) {
        print("unreadable version resource");
        return 1;
    }
    void *value = nullptr;
    UINT length = 0;
    // The root block holds the fixed numbers. The pointers VerQueryValueW returns lead into data,
    // so the buffer must outlive every use of value. If this block is missing, its two lines are
    // left out and the rest is still printed.
    if (::VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
        // Each DWORD packs two parts, high word first: 0x00010002 and 0x00030004 become 1.2.3.4.
        auto numbers = [](DWORD high, DWORD low) {
            return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
                   std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
        };
        print("fixed-file=" + numbers(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
        print("fixed-product=" + numbers(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
    }
    // One translation takes two WORDs, language then code page, hence the minimum of 4 bytes. Just
    // the first pair is read.
    if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) {
        print("no translation");
        return 1;
    }
    const auto *translation = static_cast<const WORD *>(value);
    wchar_t block[16];
    // The string table's name is the same pair as eight hex digits, padded with zeros: 0x0409 and
    // 0x04b0 give "040904b0". Without the padding the lookups below would miss.
    std::swprintf(block, 16, L"%04x%04x", translation[0], translation[1]);
    print("translation=" + utf8(block));
    for (const wchar_t *key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName",
                               L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\") + block + L"\\" + key;
        // A string the file doesn't define is skipped, so its absence shows as a missing line, not
        // as a failure.
        if (::VerQueryValueW(data.data(), path.c_str(), &value, &length)) {
            print(utf8(key) + "=" + utf8(static_cast<const wchar_t *>(value)));
        }
    }
    return 0;
}

#pragma pack(push, 2)
// Mirrors the resource's byte layout, so field order and the packing of 2 matter. An entry takes
// 14 bytes and the first starts at offset 6; default alignment would make these 16 and 8, and
// every read after the header would be off.
struct IconGroupEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};
struct IconGroup {
    WORD reserved;
    WORD type;
    WORD count;
    // Declared with one element but followed in the resource by count entries, which is why the
    // loop indexes past it.
    IconGroupEntry entries[1];
};
#pragma pack(pop)

int printIconSizes(const wchar_t *file, const wchar_t *id) {
    // Mapping the file as data gives access to its resources without running any of its code.
    HMODULE module =
        ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC resource =
        module ? ::FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(number(id))), RT_GROUP_ICON)
               : nullptr;
    if (!resource) {
        print("no icon group");
        return 1;
    }
    const auto *group = static_cast<const IconGroup *>(::LockResource(::LoadResource(module, resource)));
    std::string sizes;
    for (WORD i = 0; i < group->count; ++i) {
        // The width is a single byte, so 256 can't be stored and is written as 0.
        const int width = group->entries[i].width == 0 ? 256 : group->entries[i].width;
        if (i > 0) {
            sizes += ',';
        }
        sizes += std::to_string(width);
    }
    print("sizes=" + sizes);
    return 0;
}

int printManifest(const wchar_t *file) {
    HMODULE module =
        ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    HRSRC resource =
        module ? ::FindResourceW(module, CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST) : nullptr;
    if (!resource) {
        print("no manifest");
        return 1;
    }
    const auto *text = static_cast<const char *>(::LockResource(::LoadResource(module, resource)));
    std::fwrite(text, 1, ::SizeofResource(module, resource), stdout);
    return 0;
}

int probeMutex(const wchar_t *name) {
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    print(std::string("exists=") + (mutex ? "1" : "0"));
    if (!mutex) {
        return 0;
    }
    // A mutex that its creator owns cannot be had; one created without an owner is free.
    const DWORD wait = ::WaitForSingleObject(mutex, 0);
    const bool acquired = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    print(std::string("acquired=") + (acquired ? "1" : "0"));
    if (acquired) {
        ::ReleaseMutex(mutex);
    }
    ::CloseHandle(mutex);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"windows" && argc == 3) {
        return listWindows(argv[2]);
    }
    if (command == L"post" && argc == 6) {
        return postMessage(argv[2], argv[3], argv[4], argv[5]);
    }
    if (command == L"version" && argc == 3) {
        return printVersion(argv[2]);
    }
    if (command == L"icon" && argc == 4) {
        return printIconSizes(argv[2], argv[3]);
    }
    if (command == L"manifest" && argc == 3) {
        return printManifest(argv[2]);
    }
    if (command == L"mutex" && argc == 3) {
        return probeMutex(argv[2]);
    }
    print("usage: kb_runner_probe windows|post|version|icon|manifest|mutex ...");
    return 2;
}
