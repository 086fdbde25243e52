#include "app/device/processrunner.h"

#include "app/device/utf8streamdecoder.h"

#include <QObject>
#include <QProcess>
#include <memory>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorosignal.h>

#if defined(Q_OS_WIN)
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <qt_windows.h>
#elif defined(Q_OS_UNIX)
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kb {

namespace {

#if defined(Q_OS_WIN)

// The usual search for a bare name (application folder, current folder, system folders, PATH), limited to
// real executables: a .cmd or .bat would be run by cmd.exe, which parses the argument text as commands.
QString resolveExecutable(const QString &name) {
    if (name.contains(u'/') || name.contains(u'\\'))
        return name;
    const QString lower = name.toLower();
    const QStringList candidates =
        lower.endsWith(QStringLiteral(".exe")) || lower.endsWith(QStringLiteral(".com"))
            ? QStringList{name}
            : QStringList{name + QStringLiteral(".exe"), name + QStringLiteral(".com")};
    QStringList folders{QCoreApplication::applicationDirPath(), QDir::currentPath()};
    wchar_t buffer[MAX_PATH];
    if (const UINT n = GetSystemDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH)
        folders << QString::fromWCharArray(buffer, n);
    if (const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH); n > 0 && n < MAX_PATH)
        folders << QString::fromWCharArray(buffer, n);
    folders << qEnvironmentVariable("PATH").split(u';', Qt::SkipEmptyParts);
    bool scriptOnly = false;
    for (const QString &folder : folders) {
        const QDir dir(folder);
        for (const QString &candidate : candidates) {
            const QFileInfo info(dir.filePath(candidate));
            if (info.isFile())
                return QDir::toNativeSeparators(info.absoluteFilePath());
        }
        if (QFileInfo(dir.filePath(name + QStringLiteral(".cmd"))).isFile() ||
            QFileInfo(dir.filePath(name + QStringLiteral(".bat"))).isFile())
            scriptOnly = true;
    }
    if (scriptOnly)
        throw ProcessStartError(
            QStringLiteral("%1 is installed only as a batch script; it is not started through cmd.exe")
                .arg(name)
                .toStdString());
    throw ProcessStartError(QStringLiteral("%1: program not found").arg(name).toStdString());
}

// A Job Object that the child joins as it is created (before it can start anything), so that a time-out
// ends the whole tree.
class ProcessTree {
public:
    ProcessTree() : _job(CreateJobObjectW(nullptr, nullptr)) {}
    ~ProcessTree() {
        if (_attributes)
            DeleteProcThreadAttributeList(_attributes);
        if (_job)
            CloseHandle(_job);
    }
    ProcessTree(const ProcessTree &) = delete;
    ProcessTree &operator=(const ProcessTree &) = delete;

    void prepare(QProcess &process) {
        if (!_job)
            return;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        _attributeBuffer = std::make_unique<char[]>(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_attributeBuffer.get());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        _attributes = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &_job, sizeof(_job), nullptr,
                                       nullptr))
            return;
        process.setCreateProcessArgumentsModifier([this](QProcess::CreateProcessArguments *args) {
            _startupInfo = {};
            _startupInfo.StartupInfo = *args->startupInfo;
            _startupInfo.StartupInfo.cb = sizeof(_startupInfo);
            _startupInfo.lpAttributeList = _attributes;
            args->startupInfo = &_startupInfo.StartupInfo;
            args->flags |= EXTENDED_STARTUPINFO_PRESENT;
        });
    }

    void kill(QProcess &process) {
        if (!_job || !TerminateJobObject(_job, 1))
            process.kill();
    }

private:
    HANDLE _job = nullptr;
    std::unique_ptr<char[]> _attributeBuffer;
    LPPROC_THREAD_ATTRIBUTE_LIST _attributes = nullptr;
    STARTUPINFOEXW _startupInfo{};
};

#else

QString resolveExecutable(const QString &name) {
    return name;
}

// The child leads its own process group, so that a time-out ends everything it started.
class ProcessTree {
public:
    void prepare(QProcess &process) {
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
    }

    void kill(QProcess &process) {
        const auto pid = static_cast<pid_t>(process.processId());
        if (pid <= 0 || ::kill(-pid, SIGKILL) != 0)
            process.kill();
    }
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

} // namespace

QCoro::Task<ProcessOutcome> runProcess(QString executable, QStringList arguments,
                                       std::optional<QString> workingDirectory,
                                       std::chrono::milliseconds timeout) {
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
    // Wait for either outcome of the start: QCoro's waitForStarted never returns when the start fails.
    while (process->state() == QProcess::Starting)
        co_await qCoro(p, &QProcess::stateChanged);
    if (process->state() != QProcess::Running) {
        const QString message = QStringLiteral("%1: %2").arg(executable, process->errorString());
        releaseProcess(std::move(process));
        throw ProcessStartError(message.toStdString());
    }
    // The child must see the end of its input at once instead of waiting for text that never comes.
    process->closeWriteChannel();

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
    releaseProcess(std::move(process));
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
