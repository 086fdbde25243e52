// Checks the Windows side of starting `claude` on Windows itself (run under wine): how QProcess quotes an
// argument, where a bare program name is found, and the Job Object that ends a child's whole tree.
//   winprocess.exe                         runs the checks
//   winprocess.exe child <handle> <file>   (started by the checks) writes to <handle>, the write end of a
//                                          pipe that must not reach it, starts a grandchild, then waits
//   winprocess.exe sleep <file>            (the grandchild) records its id in <file>, then waits

#include "app/device/commandline.h"
#include "app/device/winprocess.h"

#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

int failures = 0;
int checks = 0;

void check(bool ok, const char *what, const std::wstring &detail = {}) {
    ++checks;
    if (!ok) {
        ++failures;
        std::wprintf(L"FAIL %hs %ls\n", what, detail.c_str());
    }
}

std::wstring wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

std::wstring selfPath() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

std::wstring scratchFolder(const wchar_t *name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder =
        std::wstring(temp) + L"kb-winprocess-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

void touch(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(file);
}

// Every argument comes back unchanged from Windows' own parser, and the length counts what is written.
void quoting() {
    const struct {
        std::u16string argument;
        std::u16string quoted; // as QProcess writes it
    } cases[] = {
        {u"plain", u"plain"},
        {u"", u"\"\""},
        {u"two words", u"\"two words\""},
        {u"tab\there", u"\"tab\there\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"{\"type\":\"object\"}", u"{\\\"type\\\":\\\"object\\\"}"},
        {u"back\\slash", u"back\\slash"},
        {u"a\\\"b", u"a\\\\\\\"b"},
        {u"ends in\\", u"\"ends in\"\\"},
        {u"ends in \\\\", u"\"ends in \"\\\\"},
        {u"C:\\dir with space\\", u"\"C:\\dir with space\"\\"},
        {u"-- --agent=x", u"\"-- --agent=x\""},
        {u"line\nbreak", u"line\nbreak"},
    };
    for (const auto &c : cases) {
        const std::u16string quoted = kb::quoteArgument(c.argument);
        check(quoted == c.quoted, "quoted form", wide(c.argument) + L" -> " + wide(quoted));
        check(kb::quotedArgumentLength(c.argument) == quoted.size(), "quoted length", wide(c.argument));
        const std::wstring line = L"prog.exe " + wide(quoted) + L" next";
        int count = 0;
        LPWSTR *argv = CommandLineToArgvW(line.c_str(), &count);
        check(argv && count == 3 && argv[1] == wide(c.argument) && std::wstring(argv[2]) == L"next",
              "read back by Windows", line);
        LocalFree(argv);
    }
}

void executableSearch() {
    const std::wstring scripts = scratchFolder(L"scripts");
    const std::wstring programs = scratchFolder(L"programs");
    touch(scripts + L"\\claude.cmd");
    touch(programs + L"\\claude.exe");
    touch(programs + L"\\tool.com");
    CreateDirectoryW((programs + L"\\folder.exe").c_str(), nullptr);

    const kb::win::ExecutableSearch found = kb::win::findExecutable(L"claude", {scripts, programs});
    check(found.path == programs + L"\\claude.exe" && !found.scriptOnly, "the program after a script",
          found.path);
    const kb::win::ExecutableSearch script = kb::win::findExecutable(L"claude", {scripts});
    check(script.path.empty() && script.scriptOnly, "a script alone is refused", script.path);
    check(kb::win::findExecutable(L"claude.exe", {programs}).path == programs + L"\\claude.exe",
          "with extension");
    check(kb::win::findExecutable(L"tool", {programs}).path == programs + L"\\tool.com", ".com");
    check(kb::win::findExecutable(L"folder", {programs}).path.empty(), "a folder is no program");
    const kb::win::ExecutableSearch missing = kb::win::findExecutable(L"nothing", {scripts, programs});
    check(missing.path.empty() && !missing.scriptOnly, "not found");
    check(kb::win::findExecutable(L"C:\\x\\claude", {}).path == L"C:\\x\\claude", "a path is taken as it is");
    const std::vector<std::wstring> folders = kb::win::executableSearchFolders(L"C:\\app");
    check(folders.size() >= 4 && folders[0] == L"C:\\app", "search folders start with the application's");
}

struct Child {
    PROCESS_INFORMATION info{};
    std::wstring file;
    ~Child() {
        if (info.hProcess) {
            TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
    }
};

// Starts the child with standard handles like QProcess gives them (inheritable, through
// STARTF_USESTDHANDLES) and an inheritable handle that must not reach it.
bool startChild(Child &child, HANDLE secret, kb::win::ChildJob *job, const wchar_t *name) {
    child.file = scratchFolder(name) + L"\\child.txt";
    DeleteFileW(child.file.c_str());
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = nul;
    startup.StartupInfo.hStdError = nul;
    const DWORD flags = job ? job->prepare(startup) : 0;
    std::wstring line = L"\"" + selfPath() + L"\" child " +
                        std::to_wstring(reinterpret_cast<ULONG_PTR>(secret)) + L" \"" + child.file + L"\"";
    const BOOL started =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags | CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup.StartupInfo, &child.info);
    CloseHandle(nul);
    return started;
}

// Its grandchild's id, once the grandchild has written it.
bool readChild(const Child &child, DWORD *grandchild) {
    for (int i = 0; i < 200; ++i) {
        if (FILE *file = _wfopen(child.file.c_str(), L"r")) {
            const int read = std::fscanf(file, "grandchild=%lu", grandchild);
            std::fclose(file);
            if (read == 1)
                return true;
        }
        Sleep(50);
    }
    return false;
}

// A pipe whose write end is inheritable: a child that holds it can write into it.
struct Secret {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Secret() {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        CreatePipe(&read, &write, &inheritable, 0);
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
    ~Secret() {
        CloseHandle(read);
        CloseHandle(write);
    }
    bool reached() const {
        DWORD available = 0;
        return PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && available > 0;
    }
};

bool ends(HANDLE process) {
    return WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
}

void childJob() {

    {
        // Killed after a time-out: the child and its grandchild end.
        kb::win::ChildJob job;
        Child child;
        Secret secret;
        check(startChild(child, secret.write, &job, L"kill"), "child started");
        check(job.attach(child.info.hProcess) && job.attached(), "child in the job");
        DWORD grandchildId = 0;
        check(readChild(child, &grandchildId), "child reported");
        check(!secret.reached(), "only the standard handles are inherited");
        HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchildId);
        // A copy of the program that holds a command is told from one that has ended by its id and its
        // creation time; a wrong creation time names a process that has ended even while the id lives.
        const unsigned long long created = kb::win::processCreationTime(child.info.hProcess);
        check(created != 0, "creation time known");
        check(kb::win::processLife(child.info.dwProcessId, created) == kb::win::ProcessLife::running,
              "running child is alive");
        check(kb::win::processLife(child.info.dwProcessId, created + 1) == kb::win::ProcessLife::ended,
              "another creation time is another process");
        job.kill(child.info.hProcess);
        check(ends(child.info.hProcess), "killed child ends");
        check(grandchild && ends(grandchild), "killed child's grandchild ends");
        if (grandchild)
            CloseHandle(grandchild);
        check(kb::win::processLife(child.info.dwProcessId, created) == kb::win::ProcessLife::ended,
              "killed child has ended");
    }
    {
        // This program lets go of the job (as when it ends, however it ends): the tree ends.
        Child child;
        Secret secret;
        HANDLE grandchild = nullptr;
        {
            kb::win::ChildJob job;
            check(startChild(child, secret.write, &job, L"close"), "child started");
            job.attach(child.info.hProcess);
            DWORD grandchildId = 0;
            check(readChild(child, &grandchildId), "child reported");
            grandchild = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchildId);
        }
        check(ends(child.info.hProcess), "child ends with the job");
        check(grandchild && ends(grandchild), "grandchild ends with the job");
        if (grandchild)
            CloseHandle(grandchild);
    }
    {
        // A child that never joined the job still ends when it is killed.
        kb::win::ChildJob job;
        Child child;
        Secret secret;
        check(startChild(child, secret.write, nullptr, L"outside"), "child started");
        DWORD grandchildId = 0;
        check(readChild(child, &grandchildId), "child reported");
        check(secret.reached(), "without the list, an inheritable handle is inherited");
        check(!job.attached(), "not in the job");
        job.kill(child.info.hProcess);
        check(ends(child.info.hProcess), "child outside the job ends");
        if (HANDLE grandchild = OpenProcess(PROCESS_TERMINATE, FALSE, grandchildId)) {
            TerminateProcess(grandchild, 1);
            CloseHandle(grandchild);
        }
    }
}

int childMain(const wchar_t *handleText, const wchar_t *file) {
    HANDLE secret = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoull(handleText, nullptr, 10)));
    DWORD written = 0;
    WriteFile(secret, "x", 1, &written, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(STARTUPINFOW);
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + selfPath() + L"\" sleep \"" + file + L"\"";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info))
        return 3;
    Sleep(60000);
    return 0;
}

// The grandchild reports itself only once it runs. Under wine a process with CREATE_NO_WINDOW starts
// its own hidden console host while it starts up; a process ended before it has attached leaves that
// host behind, and with it the wine server, which keeps the test's output open until CTest's time-out.
int grandchildMain(const wchar_t *file) {
    if (FILE *out = _wfopen(file, L"w")) {
        std::fprintf(out, "grandchild=%lu\n", GetCurrentProcessId());
        std::fclose(out);
    }
    Sleep(60000);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"child")
        return childMain(argv[2], argv[3]);
    if (argc == 3 && std::wstring(argv[1]) == L"sleep")
        return grandchildMain(argv[2]);
    quoting();
    executableSearch();
    childJob();
    if (failures == 0)
        std::printf("winprocess: all %d checks passed\n", checks);
    else
        std::printf("winprocess: %d of %d checks failed\n", failures, checks);
    return failures == 0 ? 0 : 1;
}
