#pragma once

// The Windows side of starting a child program, without Qt, so that it runs in tests under wine:
// where a bare program name is found, and the Job Object that ends the child's whole process tree.

#ifdef _WIN32

#include <string>
#include <vector>
#include <windows.h>

namespace kb::win {

// The outcome of looking for a program by name.
struct ExecutableSearch {
    std::wstring path;       // empty when nothing was found
    bool scriptOnly = false; // only a .cmd or .bat of that name exists, which is never started: cmd.exe
                             // would parse the argument text as commands
};

// A name with a path separator is used as it is. Otherwise each folder, in order, is looked through
// for name.exe and name.com, or for the name itself when it already ends in .exe or .com.
ExecutableSearch findExecutable(const std::wstring &name, const std::vector<std::wstring> &folders);

// The folders of the usual search: the application's folder, the current folder, the system folder,
// the Windows folder, then the folders of PATH.
std::vector<std::wstring> executableSearchFolders(const std::wstring &applicationFolder);

// A Job Object for one child: the child joins it as it is created, before it can start anything; the
// job ends everything in it when its last handle closes, so the tree ends with this object and with this
// program, however that ends; and the child inherits the three standard handles and nothing else.
class ChildJob {
public:
    ChildJob();
    ~ChildJob();
    ChildJob(const ChildJob &) = delete;
    ChildJob &operator=(const ChildJob &) = delete;

    // Adds the job and the list of inherited handles (the standard handles of `startupInfo`) to
    // `startupInfo`'s attribute list, and yields the creation flags that CreateProcess then needs;
    // 0 when the list could not be made (the child then starts as it would without this object).
    DWORD prepare(STARTUPINFOEXW &startupInfo);

    // Called once the child runs: whether it is in the job, putting it there if the start did not.
    bool attach(HANDLE process);
    bool attached() const { return _attached; }

    // Ends everything in the job, and the child itself in any case: terminating a job that the child
    // never joined succeeds without touching it.
    void kill(HANDLE process);

private:
    HANDLE _job = nullptr;
    std::vector<char> _attributeBuffer;
    LPPROC_THREAD_ATTRIBUTE_LIST _attributes = nullptr;
    HANDLE _inherited[3] = {};
    bool _attached = false;
};

// When a process was created, as GetProcessTimes gives it (100 ns units since 1601); 0 when unknown.
// With the process id it names one process for good: an id is reused, a creation time is not.
unsigned long long processCreationTime(HANDLE process);

// Whether the process of that id and creation time still runs.
enum class ProcessLife { running, ended, unknown };
ProcessLife processLife(DWORD pid, unsigned long long creationTime);

} // namespace kb::win

#endif // _WIN32
