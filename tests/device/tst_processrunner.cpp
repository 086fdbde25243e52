#include "app/device/processrunner.h"
#include "app/device/utf8streamdecoder.h"
#include "scripts.h"
#include "waitfor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <qcoro/qcorotask.h>

using namespace kb;
using namespace std::chrono_literals;

namespace {

ProcessOutcome run(const QString &program, const QStringList &arguments = {},
                   std::chrono::milliseconds timeout = 10s, std::optional<QString> folder = std::nullopt) {
    return testing::waitFor(runProcess(program, arguments, std::move(folder), timeout));
}

qint64 pidIn(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// True while a process of that id exists and is not a zombie waiting for its parent.
bool processAlive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

} // namespace

class TestProcessRunner : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void exitCodeAndOutput_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("silent success") << QByteArray("exit 0") << 0 << ""
                                        << "";
        QTest::newRow("silent failure") << QByteArray("exit 3") << 3 << ""
                                        << "";
        QTest::newRow("both streams") << QByteArray("printf 'out'; printf 'err' >&2; exit 1") << 1 << "out"
                                      << "err";
        QTest::newRow("multi-byte split across reads")
            << QByteArray("printf '\\342\\202'; sleep 0.2; printf '\\254\\n'") << 0
            << QString::fromUtf8("€\n") << "";
        QTest::newRow("stdin is closed at once") << QByteArray("cat; echo done") << 0 << "done\n"
                                                 << "";
        QTest::newRow("crash is not success") << QByteArray("kill -9 $$") << -SIGKILL << ""
                                              << "";
    }
    void exitCodeAndOutput() {
        QFETCH(QByteArray, body);
        QFETCH(int, exitCode);
        const QString program = writeScript(_dir.path(), QStringLiteral("prog.sh"), body);
        const ProcessOutcome outcome = run(program);
        QCOMPARE(outcome.exitCode, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QCOMPARE(outcome.stdoutText, out);
        QCOMPARE(outcome.stderrText, err);
        QVERIFY(!outcome.timedOut);
    }

    void argumentsAreNeverParsedByAShell() {
        const QString program = writeScript(_dir.path(), QStringLiteral("args.sh"),
                                            "pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
        const QStringList arguments{QStringLiteral("-p"),        QStringLiteral("--"),
                                    QStringLiteral("two words"), QStringLiteral("$HOME `id` ; rm -rf x"),
                                    QStringLiteral("\"q\" 'q'"), QString()};
        QTemporaryDir folder;
        const ProcessOutcome outcome = run(program, arguments, 10s, folder.path());
        QString expected = folder.path() + u'\n';
        for (const QString &argument : arguments)
            expected += QStringLiteral("[") + argument + QStringLiteral("]\n");
        QCOMPARE(outcome.stdoutText, expected);
    }

    void largeOutputDoesNotBlock() {
        const QString program = writeScript(_dir.path(), QStringLiteral("big.sh"),
                                            "head -c 3000000 /dev/zero | tr '\\0' a; echo x >&2");
        const ProcessOutcome outcome = run(program);
        QCOMPARE(outcome.stdoutText.size(), 3000000);
        QCOMPARE(outcome.stderrText, QStringLiteral("x\n"));
    }

    void timeOutKeepsPartialOutput() {
        const QString program =
            writeScript(_dir.path(), QStringLiteral("slow.sh"), "echo partial; exec sleep 30");
        const ProcessOutcome outcome = run(program, {}, 500ms);
        QVERIFY(outcome.timedOut);
        QCOMPARE(outcome.exitCode, -1);
        QCOMPARE(outcome.stdoutText, QStringLiteral("partial\n"));
    }

    void zeroTimeLimitTimesOutAtOnce() {
        const QString program = writeScript(_dir.path(), QStringLiteral("quick.sh"), "sleep 5");
        const ProcessOutcome outcome = run(program, {}, 0ms);
        QVERIFY(outcome.timedOut);
        QCOMPARE(outcome.exitCode, -1);
    }

    // A child that keeps the pipes open must neither hold up the run nor outlive the time-out.
    void timeOutKillsTheWholeTree() {
        const QString pidFile = _dir.filePath(QStringLiteral("child.pid"));
        const QString program =
            writeScript(_dir.path(), QStringLiteral("tree.sh"),
                        "sleep 60 &\necho $! > '" + pidFile.toUtf8() + "'\necho started\nwait");
        QElapsedTimer clock;
        clock.start();
        const ProcessOutcome outcome = run(program, {}, 500ms);
        QVERIFY2(clock.elapsed() < 500 + 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(outcome.timedOut);
        QCOMPARE(outcome.stdoutText, QStringLiteral("started\n"));
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const qint64 child = file.readAll().trimmed().toLongLong();
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(child), 2000);
    }

    // What the program leaves running when it exits ends with the run.
    void leftoverChildEndsWithTheRun() {
        const QString pidFile = _dir.filePath(QStringLiteral("leftover.pid"));
        const QString program =
            writeScript(_dir.path(), QStringLiteral("leftover.sh"),
                        "sleep 60 >/dev/null 2>&1 &\necho $! > '" + pidFile.toUtf8() + "'");
        const ProcessOutcome outcome = run(program);
        QCOMPARE(outcome.exitCode, 0);
        const qint64 child = pidIn(pidFile);
        QVERIFY(child > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(child), 5000);
    }

    // Nothing a run started outlives the program that ran it, whether that program is killed or ends on
    // its own while the run is under way.
    void nothingOutlivesTheRunningProgram_data() {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("ends normally") << false;
    }
    void nothingOutlivesTheRunningProgram() {
        QFETCH(bool, killed);
        const QString programPid = _dir.filePath(QStringLiteral("tree-program.pid"));
        const QString childPid = _dir.filePath(QStringLiteral("tree-child.pid"));
        QFile::remove(programPid);
        QFile::remove(childPid);
        const QString program = writeScript(
            _dir.path(), QStringLiteral("tree-host.sh"),
            "echo $$ > '" + programPid.toUtf8() + "'.tmp; mv '" + programPid.toUtf8() + "'.tmp '" +
                programPid.toUtf8() + "'\nsleep 60 &\necho $! > '" + childPid.toUtf8() + "'.tmp; mv '" +
                childPid.toUtf8() + "'.tmp '" + childPid.toUtf8() + "'\nwait");
        QProcess host;
        host.start(QStringLiteral(KB_PROCESS_HOST), {program});
        QVERIFY(host.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(programPid) && QFile::exists(childPid), 20000);
        const qint64 programId = pidIn(programPid);
        const qint64 childId = pidIn(childPid);
        QVERIFY(processAlive(programId) && processAlive(childId));
        if (killed) {
            host.kill();
        } else {
            host.closeWriteChannel();
        }
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitStatus(), killed ? QProcess::CrashExit : QProcess::NormalExit);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(programId), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(childId), 10000);
    }

    void invalidUtf8Fails_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("bad byte on stdout") << QByteArray("printf 'ok\\377'");
        QTest::newRow("bad byte on stderr") << QByteArray("printf '\\300\\200' >&2");
        QTest::newRow("character cut off at the end") << QByteArray("printf '\\342\\202'");
    }
    void invalidUtf8Fails() {
        QFETCH(QByteArray, body);
        const QString program = writeScript(_dir.path(), QStringLiteral("bad.sh"), body);
        QVERIFY_THROWS_EXCEPTION(ProcessOutputError, run(program));
    }

    void missingProgramRaisesTheStartError() {
        QVERIFY_THROWS_EXCEPTION(ProcessStartError, run(QStringLiteral("kb-no-such-program-here")));
        QVERIFY_THROWS_EXCEPTION(ProcessStartError, run(QStringLiteral("/bin/true"), {}, 1s,
                                                        _dir.filePath(QStringLiteral("missing"))));
    }

    void decoderJoinsSplitCharacters() {
        const QByteArray text = QStringLiteral("a€😀ü").toUtf8();
        Utf8StreamDecoder decoder;
        for (char byte : text)
            decoder.feed(QByteArray(1, byte));
        decoder.finish();
        QVERIFY(!decoder.hasError());
        QCOMPARE(decoder.text(), QStringLiteral("a€😀ü"));
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "tst_processrunner.moc"
