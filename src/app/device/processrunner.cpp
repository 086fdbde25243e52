#include "app/device/processrunner.h"

#include "app/device/utf8streamdecoder.h"

#include <QObject>
#include <QProcess>
#include <memory>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#if defined(Q_OS_WIN)
#include "app/device/winprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <qt_windows.h>
#elif defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kb {

namespace {

#if defined(Q_OS_WIN)

// The usual search for a bare name, limited to real executables: a .cmd or .bat would be run by cmd.exe,
// which parses the argument text as commands.
QString resolveExecutable(const QString &name) {
    const QString applicationFolder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    const win::ExecutableSearch found = win::findExecutable(
        name.toStdWString(), win::executableSearchFolders(applicationFolder.toStdWString()));
    if (!found.path.empty())
        return QString::fromStdWString(found.path);
    if (found.scriptOnly)
        throw ProcessStartError(
            QStringLiteral("%1 is installed only as a batch script (%1.cmd or %1.bat), which this "
                           "program does not start: cmd.exe would read the prompt's quotes, & and | as "
                           "commands of its own. Install %1 as a program (%1.exe) on PATH.")
                .arg(name)
                .toStdString());
    throw ProcessStartError(QStringLiteral("%1: program not found").arg(name).toStdString());
}

// The child's Job Object (see win::ChildJob): everything the child starts ends with the run, on a
// time-out and when this program ends.
class ProcessTree {
public:
    ProcessTree() = default;
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;
    ~ProcessTree() {
        if (_process)
            CloseHandle(_process);
    }

    void prepare(QProcess &process) {
        process.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *args) {
            _startupInfo = {};
            _startupInfo.StartupInfo = *args->startupInfo;
            const DWORD flags = _job.prepare(_startupInfo);
            if (flags == 0)
                return;
            args->startupInfo = &_startupInfo.StartupInfo;
            args->flags |= flags;
        });
    }

    void starting(QProcess &) {}
    void failedToStart() {}

    void started(QProcess &process) {
        _process = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION,
                               FALSE, DWORD(process.processId()));
        _job.attach(_process);
    }

    void kill(QProcess &process) {
        _job.kill(_process);
        if (!_process)
            process.kill();
    }

    // Closing the job with this object ends whatever the program left running.
    void ended() {}

private:
    win::ChildJob _job;
    STARTUPINFOEXW _startupInfo{};
    HANDLE _process = nullptr;
};

#else

QString resolveExecutable(const QString &name) {
    return name;
}

// A small process of its own that outlives this program just long enough to kill the process groups of
// the runs still under way when this program ends, however it ends (kill -9 included): it learns the
// groups over a socket and takes the socket's end as the sign that this program is gone. Started with
// the first run.
class OrphanGuard {
public:
    static OrphanGuard &instance() {
        static OrphanGuard guard;
        return guard;
    }

    void forget(pid_t group) { _send(-std::int32_t(group)); }
    // The socket a child announces its group on (see ProcessTree::prepare); -1 without a guard.
    int socket() const { return _socket; }
    // In a child before exec: system calls only.
    static void announce(int socket, pid_t group) {
        const std::int32_t message = group;
        if (socket >= 0)
            (void)::send(socket, &message, sizeof(message), MSG_NOSIGNAL);
    }

private:
    OrphanGuard() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0)
            _run(ends[1]);
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            return;
        }
        _socket = ends[0];
    }
    ~OrphanGuard() {
        if (_socket >= 0)
            ::close(_socket);
    }

    void _send(std::int32_t message) {
        if (_socket >= 0)
            (void)::send(_socket, &message, sizeof(message), MSG_NOSIGNAL);
    }

    // The guard's whole life, in the child of a threaded program: system calls only, no allocation.
    [[noreturn]] static void _run(int socket) {
        ::prctl(PR_SET_NAME, "kb-orphan-guard");
        // A terminal's Ctrl+C or a hang-up goes to this program's whole process group; the guard stays to
        // finish its job when that ends this program.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            ::sigaction(signal, &ignore, nullptr);
        // Nothing of this program stays open in the guard (a listening socket would stay bound, a test
        // runner would wait for the output pipes).
        if (::close_range(0, unsigned(socket) - 1, 0) != 0 ||
            ::close_range(unsigned(socket) + 1, ~0U, 0) != 0) {
            for (int fd = 0; fd < 65536; ++fd) {
                if (fd != socket)
                    ::close(fd);
            }
        }
        constexpr int capacity = 4096;
        pid_t groups[capacity];
        int count = 0;
        for (;;) {
            std::int32_t message = 0;
            const ssize_t read = ::recv(socket, &message, sizeof(message), 0);
            if (read < 0 && errno == EINTR)
                continue;
            if (read != ssize_t(sizeof(message)))
                break; // this program is gone
            if (message > 0 && count < capacity) {
                groups[count++] = message;
            } else if (message < 0) {
                for (int i = 0; i < count; ++i) {
                    if (groups[i] == -message) {
                        groups[i] = groups[--count];
                        break;
                    }
                }
            }
        }
        for (int i = 0; i < count; ++i)
            ::kill(-groups[i], SIGKILL);
        ::_exit(0);
    }

    int _socket = -1;
};

// The child leads a process group of its own, so that a time-out or the end of the run ends everything it
// started; it dies with this program, and the orphan guard ends its group even after a kill -9 of it.
class ProcessTree {
public:
    void prepare(QProcess &process) {
        const int guard = OrphanGuard::instance().socket(); // forked before the child, never from it
        const pid_t parent = ::getpid();
        process.setChildProcessModifier([parent, guard] {
            // In the child before exec: system calls only.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127); // this program ended before the line above took effect
            // The child names its group to the guard itself, before the program runs: this program may be
            // killed before it has seen the start, and the program may have started others by then.
            OrphanGuard::announce(guard, ::getpid());
        });
    }

    // Right after QProcess::start(): the child's id is known once it has been forked.
    void starting(QProcess &process) { _group = static_cast<pid_t>(process.processId()); }
    void started(QProcess &) {}
    // The child announced itself and then could not run the program: the guard forgets it (its id may go
    // to another process now).
    void failedToStart() {
        if (_group > 0)
            OrphanGuard::instance().forget(_group);
        _group = 0;
    }

    void kill(QProcess &process) {
        if (_group <= 0 || ::kill(-_group, SIGKILL) != 0)
            process.kill();
    }

    // The run is over: whatever the program left running in its group ends with it.
    void ended() {
        if (_group <= 0)
            return;
        ::kill(-_group, SIGKILL);
        OrphanGuard::instance().forget(_group);
        _group = 0;
    }

private:
    pid_t _group = 0;
};

#endif

int exitCodeOf(const QProcess &process) {
    if (process.exitStatus() == QProcess::NormalExit)
        return process.exitCode();
    // A crash must never read as success: report minus the signal number (Qt keeps it as the exit code).
    return process.exitCode() > 0 ? -process.exitCode() : -1;
}

// Ends a QProcess without blocking: its destructor waits up to 30 s for a process that is still alive.
void releaseProcess(std::unique_ptr<QProcess> process) {
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    if (process->state() == QProcess::NotRunning)
        return;
    QProcess *orphan = process.release();
    QObject::connect(orphan, &QProcess::finished, orphan, &QObject::deleteLater);
}

// Keeps a run in its group from the start of the program to the end of the run.
struct GroupMembership {
    std::shared_ptr<ProcessGroup> group;
    int run = -1;
    ~GroupMembership() {
        if (group && run >= 0)
            group->remove(run);
    }
};

} // namespace

void ProcessGroup::shutDown() {
    _shutDown = true;
    const auto runs = std::exchange(_runs, {});
    for (const auto &[run, kill] : runs)
        kill();
}

int ProcessGroup::add(std::function<void()> kill) {
    const int run = _next++;
    _runs.emplace(run, std::move(kill));
    return run;
}

void ProcessGroup::remove(int run) {
    _runs.erase(run);
}

QCoro::Task<ProcessOutcome> runProcess(QString executable, QStringList arguments,
                                       std::optional<QString> workingDirectory,
                                       std::chrono::milliseconds timeout) {
    return runProcessIn(nullptr, std::move(executable), std::move(arguments), std::move(workingDirectory),
                        timeout);
}

QCoro::Task<ProcessOutcome> runProcessIn(std::shared_ptr<ProcessGroup> group, QString executable,
                                         QStringList arguments, std::optional<QString> workingDirectory,
                                         std::chrono::milliseconds timeout) {
    const auto interrupted = [&executable] {
        return ProcessInterrupted(QStringLiteral("%1: interrupted").arg(executable).toStdString());
    };
    if (group && group->isShutDown())
        throw interrupted();
    timeout = std::min(timeout, longestProcessTimeout);
    const QString program = resolveExecutable(executable);
    ProcessTree tree;
    Utf8StreamDecoder out;
    Utf8StreamDecoder err;
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    if (workingDirectory)
        process->setWorkingDirectory(*workingDirectory);
    tree.prepare(*process);
    QProcess *p = process.get();
    QObject::connect(p, &QProcess::readyReadStandardOutput,
                     [p, &out] { out.feed(p->readAllStandardOutput()); });
    QObject::connect(p, &QProcess::readyReadStandardError,
                     [p, &err] { err.feed(p->readAllStandardError()); });

    process->start();
    tree.starting(*process);
    // Wait for either outcome of the start: QCoro's waitForStarted never returns when the start fails.
    while (process->state() == QProcess::Starting)
        co_await qCoro(p, &QProcess::stateChanged);
    if (process->state() != QProcess::Running) {
        const QString message = QStringLiteral("%1: %2").arg(executable, process->errorString());
        tree.failedToStart();
        releaseProcess(std::move(process));
        throw ProcessStartError(message.toStdString());
    }
    tree.started(*process);
    // The child must see the end of its input at once instead of waiting for text that never comes.
    process->closeWriteChannel();
    bool shutDown = false;
    GroupMembership membership{group};
    if (group) {
        membership.run = group->add([&tree, p, &shutDown] {
            shutDown = true;
            tree.kill(*p);
        });
    }

    bool finished = process->state() == QProcess::NotRunning;
    if (!finished && timeout > std::chrono::milliseconds::zero())
        finished = co_await qCoro(p).waitForFinished(timeout) || process->state() == QProcess::NotRunning;

    ProcessOutcome outcome;
    if (finished) {
        outcome.exitCode = exitCodeOf(*process);
    } else {
        outcome.timedOut = true;
        outcome.exitCode = -1;
        tree.kill(*process);
        if (process->state() != QProcess::NotRunning)
            co_await qCoro(p).waitForFinished(processDrainLimit);
    }
    out.feed(process->readAllStandardOutput());
    err.feed(process->readAllStandardError());
    tree.ended();
    releaseProcess(std::move(process));
    if (shutDown)
        throw interrupted();
    out.finish();
    err.finish();
    if (out.hasError())
        throw ProcessOutputError(
            QStringLiteral("%1 wrote invalid UTF-8 to standard output").arg(executable).toStdString());
    if (err.hasError())
        throw ProcessOutputError(
            QStringLiteral("%1 wrote invalid UTF-8 to standard error").arg(executable).toStdString());
    outcome.stdoutText = out.text();
    outcome.stderrText = err.text();
    co_return outcome;
}

} // namespace kb
