#include "app/device/processholder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>

#if defined(Q_OS_WIN)
#include "app/device/winprocess.h"
#endif

namespace kb {

namespace {

// This machine. A container shares the machine's identity and its boot with the host but has processes
// of its own, so on Linux the process id space is part of it: an id is looked up only where it means
// the same process.
QString machineText() {
    QString machine = QString::fromLatin1(QSysInfo::machineUniqueId());
    if (machine.isEmpty())
        machine = QStringLiteral("host-") + QSysInfo::machineHostName();
#if defined(Q_OS_LINUX)
    const QString space = QFileInfo(QStringLiteral("/proc/self/ns/pid")).symLinkTarget();
    const qsizetype open = space.indexOf(u'[');
    if (open >= 0)
        machine += u'-' + space.mid(open + 1).chopped(1);
#endif
    return machine.remove(u'/');
}

#if defined(Q_OS_LINUX)
// The start time of a running process in clock ticks since boot, from /proc/<pid>/stat; empty when the
// process does not exist or has ended (a zombie waits only for its parent).
QString startTicks(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The command name in parentheses may hold blanks and parentheses: fields are counted after the last.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is the state (field 3 of the file), the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X")
        return {};
    return QString::fromLatin1(fields[19]);
}

QString bootText() {
    return QString::fromLatin1(QSysInfo::bootUniqueId());
}
#endif

} // namespace

QString processHolder(qint64 pid) {
#if defined(Q_OS_LINUX)
    const QString ticks = startTicks(pid);
    if (ticks.isEmpty() || bootText().isEmpty())
        return {};
    return QStringLiteral("linux/%1/%2/%3/%4").arg(machineText(), bootText()).arg(pid).arg(ticks);
#elif defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return {};
    const unsigned long long created = win::processCreationTime(process);
    CloseHandle(process);
    if (created == 0)
        return {};
    return QStringLiteral("windows/%1/%2/%3").arg(machineText()).arg(pid).arg(created);
#else
    Q_UNUSED(pid);
    return {};
#endif
}

QString thisProcessHolder() {
    static const QString holder = [] {
        const QString known = processHolder(QCoreApplication::applicationPid());
        // A system that cannot tell: still a text that no other process writes.
        return known.isEmpty()
                   ? QStringLiteral("other/%1/%2").arg(machineText()).arg(QCoreApplication::applicationPid())
                   : known;
    }();
    return holder;
}

bool holderHasEnded(const QString &holder) {
    if (holder == thisProcessHolder())
        return false;
    const QStringList parts = holder.split(u'/');
#if defined(Q_OS_LINUX)
    if (parts.size() != 5 || parts[0] != QStringLiteral("linux") || parts[1] != machineText())
        return false;
    if (parts[2] != bootText())
        return !bootText().isEmpty(); // every process of an earlier boot has ended
    bool ok = false;
    const qint64 pid = parts[3].toLongLong(&ok);
    if (!ok || pid <= 0)
        return false;
    const QString ticks = startTicks(pid);
    if (!ticks.isEmpty())
        return ticks != parts[4]; // a later process has the id now
    // Gone, or a zombie; a process that exists but cannot be read is left alone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return !stat.exists() || stat.open(QIODevice::ReadOnly);
#elif defined(Q_OS_WIN)
    if (parts.size() != 4 || parts[0] != QStringLiteral("windows") || parts[1] != machineText())
        return false;
    bool pidOk = false;
    bool timeOk = false;
    const qulonglong pid = parts[2].toULongLong(&pidOk);
    const qulonglong created = parts[3].toULongLong(&timeOk);
    if (!pidOk || !timeOk || pid == 0 || pid > 0xffffffffULL)
        return false;
    return win::processLife(DWORD(pid), created) == win::ProcessLife::ended;
#else
    Q_UNUSED(parts);
    return false;
#endif
}

} // namespace kb
