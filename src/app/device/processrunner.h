#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kb {

// What one run of an outside program produced. The output fields are not called stdout/stderr
// because those names are macros in some C runtimes.
struct ProcessOutcome {
    int exitCode = 0;   // -1 when the time limit ended the run; minus the signal number after a crash
    QString stdoutText; // everything read from standard output, decoded as UTF-8
    QString stderrText; // everything read from standard error, decoded as UTF-8
    bool timedOut = false;
};

// The program could not be started (not found, not executable, no such working folder).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program wrote bytes that are not UTF-8.
class ProcessOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run that its process group ended before the program did (see ProcessGroup::shutDown).
class ProcessInterrupted : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long the output is still collected after the time limit struck.
inline constexpr std::chrono::seconds processDrainLimit{5};

// The longest time limit a timer can hold (almost 25 days); a longer one is cut to this, where it would
// otherwise wrap around and end the run at once or never.
inline constexpr std::chrono::milliseconds longestProcessTimeout{std::numeric_limits<int>::max()};

// The runs of one owner. shutDown() ends the process tree of every run under way, and every later run
// of the group fails at once; each such run throws ProcessInterrupted.
class ProcessGroup {
public:
    ProcessGroup() = default;
    ProcessGroup(const ProcessGroup &) = delete;
    ProcessGroup &operator=(const ProcessGroup &) = delete;

    void shutDown();
    bool isShutDown() const { return _shutDown; }

    // Used by runProcess: the way to end one run under way, registered for the run's length.
    int add(std::function<void()> kill);
    void remove(int run);

private:
    bool _shutDown = false;
    int _next = 0;
    std::map<int, std::function<void()>> _runs;
};

// Runs `executable` with `arguments` (each one argument, never through a shell) in `workingDirectory`
// (absent: the current folder) and collects both output streams. Standard input is closed at once.
// When `timeout` passes first, the program and everything it started are killed, the outcome is
// marked timed out with exit code -1, and what the streams yield within processDrainLimit is kept.
// Whatever the program started and left running is ended with it, and nothing of it outlives this
// program, even when this program is killed. Throws ProcessStartError or ProcessOutputError.
QCoro::Task<ProcessOutcome> runProcess(QString executable, QStringList arguments,
                                       std::optional<QString> workingDirectory,
                                       std::chrono::milliseconds timeout);

// runProcess as one run of `group`; throws ProcessInterrupted when the group is shut down before or
// while it runs.
QCoro::Task<ProcessOutcome> runProcessIn(std::shared_ptr<ProcessGroup> group, QString executable,
                                         QStringList arguments, std::optional<QString> workingDirectory,
                                         std::chrono::milliseconds timeout);

// The runner as a replaceable collaborator.
using ProcessRunner = std::function<QCoro::Task<ProcessOutcome>(QString executable, QStringList arguments,
                                                                std::optional<QString> workingDirectory,
                                                                std::chrono::milliseconds timeout)>;

} // namespace kb
