#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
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

// How long the output is still collected after the time limit struck.
inline constexpr std::chrono::seconds processDrainLimit{5};

// Runs `executable` with `arguments` (each one argument, never through a shell) in `workingDirectory`
// (absent: the current folder) and collects both output streams. Standard input is closed at once.
// When `timeout` passes first, the program and everything it started are killed, the outcome is
// marked timed out with exit code -1, and what the streams yield within processDrainLimit is kept.
// Throws ProcessStartError or ProcessOutputError.
QCoro::Task<ProcessOutcome> runProcess(QString executable, QStringList arguments,
                                       std::optional<QString> workingDirectory,
                                       std::chrono::milliseconds timeout);

// The runner as a replaceable collaborator.
using ProcessRunner = std::function<QCoro::Task<ProcessOutcome>(QString executable, QStringList arguments,
                                                                std::optional<QString> workingDirectory,
                                                                std::chrono::milliseconds timeout)>;

} // namespace kb
