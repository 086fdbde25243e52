#include "app/device/winprocess.h"

#ifdef _WIN32

#include <algorithm>
#include <cwctype>

namespace kb::win {

namespace {

std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return wchar_t(std::towlower(c)); });
    return text;
}

bool endsWith(const std::wstring &text, const std::wstring &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isFile(const std::wstring &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring join(const std::wstring &folder, const std::wstring &name) {
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/')
        return folder + name;
    return folder + L'\\' + name;
}

std::wstring absolute(const std::wstring &path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::wstring full(size, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (written == 0 || written >= size)
        return path;
    full.resize(written);
    return full;
}

std::wstring folderFrom(UINT (*query)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH];
    const UINT n = query(buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

} // namespace

ExecutableSearch findExecutable(const std::wstring &name, const std::vector<std::wstring> &folders) {
    if (name.find_first_of(L"/\\") != std::wstring::npos)
        return {name, false};
    const std::wstring lowerName = lower(name);
    const std::vector<std::wstring> candidates =
        endsWith(lowerName, L".exe") || endsWith(lowerName, L".com")
            ? std::vector<std::wstring>{name}
            : std::vector<std::wstring>{name + L".exe", name + L".com"};
    bool scriptOnly = false;
    for (const std::wstring &folder : folders) {
        if (folder.empty())
            continue;
        for (const std::wstring &candidate : candidates) {
            const std::wstring path = join(folder, candidate);
            if (isFile(path))
                return {absolute(path), false};
        }
        if (isFile(join(folder, name + L".cmd")) || isFile(join(folder, name + L".bat")))
            scriptOnly = true;
    }
    return {std::wstring(), scriptOnly};
}

std::vector<std::wstring> executableSearchFolders(const std::wstring &applicationFolder) {
    std::vector<std::wstring> folders{applicationFolder};
    const DWORD currentSize = GetCurrentDirectoryW(0, nullptr);
    if (currentSize > 0) {
        std::wstring current(currentSize, L'\0');
        const DWORD written = GetCurrentDirectoryW(currentSize, current.data());
        current.resize(written < currentSize ? written : 0);
        folders.push_back(current);
    }
    folders.push_back(folderFrom(GetSystemDirectoryW));
    folders.push_back(folderFrom(GetWindowsDirectoryW));
    const DWORD pathSize = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (pathSize > 0) {
        std::wstring path(pathSize, L'\0');
        const DWORD written = GetEnvironmentVariableW(L"PATH", path.data(), pathSize);
        path.resize(written < pathSize ? written : 0);
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t end = std::min(path.find(L';', start), path.size());
            if (end > start)
                folders.push_back(path.substr(start, end - start));
            start = end + 1;
        }
    }
    return folders;
}

ChildJob::ChildJob() : _job(CreateJobObjectW(nullptr, nullptr)) {
    if (!_job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
}

ChildJob::~ChildJob() {
    if (_attributes)
        DeleteProcThreadAttributeList(_attributes);
    if (_job)
        CloseHandle(_job);
}

DWORD ChildJob::prepare(STARTUPINFOEXW &startupInfo) {
    if (!_job || _attributes)
        return 0;
    DWORD count = 0;
    if (startupInfo.StartupInfo.dwFlags & STARTF_USESTDHANDLES) {
        for (HANDLE handle : {startupInfo.StartupInfo.hStdInput, startupInfo.StartupInfo.hStdOutput,
                              startupInfo.StartupInfo.hStdError}) {
            // The list may name a handle once only, and only real ones.
            if (!handle || handle == INVALID_HANDLE_VALUE ||
                std::find(_inherited, _inherited + count, handle) != _inherited + count)
                continue;
            _inherited[count++] = handle;
        }
    }
    const DWORD attributeCount = count > 0 ? 2 : 1;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, attributeCount, 0, &size);
    _attributeBuffer.assign(size, 0);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(list, attributeCount, 0, &size))
        return 0;
    _attributes = list;
    // Without a list every inheritable handle of this program would pass to the child, and with it
    // whatever that handle keeps open (sockets, the log file, pipes of other runs).
    if (count > 0 && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _inherited,
                                                count * sizeof(HANDLE), nullptr, nullptr))
        return 0;
    // Joining at creation leaves the child no moment to start something outside the job. Where that is
    // not supported, attach() puts the child in afterwards.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &_job, sizeof(_job), nullptr, nullptr);
    startupInfo.StartupInfo.cb = sizeof(startupInfo);
    startupInfo.lpAttributeList = list;
    return EXTENDED_STARTUPINFO_PRESENT;
}

bool ChildJob::attach(HANDLE process) {
    if (!_job || !process)
        return _attached = false;
    BOOL inJob = FALSE;
    if (!IsProcessInJob(process, _job, &inJob) || !inJob)
        inJob = AssignProcessToJobObject(_job, process);
    return _attached = inJob != FALSE;
}

void ChildJob::kill(HANDLE process) {
    if (_job && _attached)
        TerminateJobObject(_job, 1);
    if (process)
        TerminateProcess(process, 1);
}

unsigned long long processCreationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

ProcessLife processLife(DWORD pid, unsigned long long creationTime) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        // No process has that id; any other refusal (access denied) means one exists that we cannot see.
        return GetLastError() == ERROR_INVALID_PARAMETER ? ProcessLife::ended : ProcessLife::unknown;
    }
    ProcessLife life = ProcessLife::unknown;
    const unsigned long long created = processCreationTime(process);
    DWORD exitCode = 0;
    if (created != 0 && created != creationTime)
        life = ProcessLife::ended; // the id names a later process now
    else if (created != 0 && GetExitCodeProcess(process, &exitCode))
        life = exitCode == STILL_ACTIVE ? ProcessLife::running : ProcessLife::ended;
    CloseHandle(process);
    return life;
}

} // namespace kb::win

#endif // _WIN32
