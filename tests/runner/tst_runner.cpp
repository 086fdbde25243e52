// varnholt_kb.exe under wine on the test X server, against the stand-in engine and plug-ins
// (tests/runner/windows). The stand-in engine and dwmapi.dll record what the runner asks of them;
// the probe looks at the runner's windows and files from inside wine.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <kb/buildconfig.h>
#include <memory>
#include <optional>

namespace {

const QString binDir = QStringLiteral(KB_RUNNER_BIN_DIR);
const QString wine64 = QStringLiteral(KB_WINE_DIR "/wine64");
const QString wineserver = QStringLiteral(KB_WINE_DIR "/wineserver");
const QString title = QStringLiteral("Varnholt Tomevane");

constexpr int waitMs = 30000;
constexpr unsigned int wmClose = 0x0010;
constexpr unsigned int wmFontChange = 0x001D;
constexpr unsigned int wmDwmColorizationColorChanged = 0x0320;
// Understood by the stand-in engine (tests/runner/windows/test_engine.cpp).
constexpr unsigned int testDpiChange = 0x8000 + 0x4b1;
constexpr unsigned int testActivateOther = 0x8000 + 0x4b2;
constexpr unsigned int testActivateMain = 0x8000 + 0x4b3;
constexpr unsigned int testReportFocus = 0x8000 + 0x4b4;

const char *personalizeKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

QString windowsPath(const QString &unixPath) {
    return QStringLiteral("Z:") + QString(unixPath).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QProcessEnvironment wineEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WINEPREFIX", QStringLiteral(KB_WINE_PREFIX));
    environment.insert("WINEARCH", "win64");
    // KB_TEST_WINEDEBUG=err+all shows wine's own errors when a run goes wrong.
    environment.insert("WINEDEBUG", qEnvironmentVariable("KB_TEST_WINEDEBUG", "-all"));
    // dwmapi=n,b: the recording dwmapi.dll beside the runner instead of wine's stub.
    environment.insert("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d;dwmapi=n,b");
    // Wine converts the command line from the locale's encoding.
    environment.insert("LANG", "C.UTF-8");
    environment.insert("LC_ALL", "C.UTF-8");
    return environment;
}

struct Finished {
    bool ok = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// On a busy machine wine now and then fails to start a program at all: its loader then hands the
// program to start.exe, which says "ShellExecuteEx failed" (on standard output or error). That start is
// wine's, not the program's, so the tools (reg, the probe) and the runner are started again.
constexpr int wineStartTries = 3;
bool wineDidNotStart(int exitCode, const QByteArray &output) {
    return exitCode != 0 && output.contains("ShellExecuteEx failed");
}

Finished runWine(const QStringList &arguments) {
    constexpr int tries = wineStartTries;
    Finished result;
    for (int attempt = 1; attempt <= tries; ++attempt) {
        QProcess process;
        process.setProcessEnvironment(wineEnvironment());
        process.start(wine64, arguments);
        result.ok = process.waitForFinished(waitMs) && process.exitStatus() == QProcess::NormalExit;
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        if (!result.ok || !wineDidNotStart(result.exitCode, result.out + result.err)) {
            break;
        }
        qWarning("wine did not start %s (try %d of %d): %s%s", qPrintable(arguments.first()), attempt, tries,
                 result.out.constData(), result.err.constData());
    }
    return result;
}

QStringList probe(const QStringList &arguments) {
    const Finished finished = runWine(QStringList{binDir + "/kb_runner_probe.exe"} + arguments);
    if (!finished.ok || finished.exitCode != 0) {
        qWarning("probe %s: %s, exit code %d: %s%s", qPrintable(arguments.join(' ')),
                 finished.ok ? "failed" : "did not finish", finished.exitCode, finished.out.constData(),
                 finished.err.constData());
    }
    // The C runtime writes text-mode line ends.
    return QString::fromUtf8(finished.out)
        .remove(QLatin1Char('\r'))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Imports registry settings; empty when that worked, else what went wrong. Every test starts from
// 96 DPI and no theme value.
QString importRegistry(int dpi, const QString &themeValue) {
    QTemporaryDir dir;
    QFile file(dir.filePath("settings.reg"));
    if (!file.open(QIODevice::WriteOnly)) {
        return "cannot write " + file.fileName();
    }
    const QString text = QStringLiteral("Windows Registry Editor Version 5.00\r\n\r\n"
                                        "[HKEY_CURRENT_USER\\Control Panel\\Desktop]\r\n"
                                        "\"LogPixels\"=dword:%1\r\n\r\n"
                                        "[%2]\r\n"
                                        "\"AppsUseLightTheme\"=%3\r\n")
                             .arg(dpi, 8, 16, QLatin1Char('0'))
                             .arg(QLatin1String(personalizeKey), themeValue);
    file.write(text.toUtf8());
    file.close();
    const Finished finished = runWine({"reg", "import", windowsPath(file.fileName())});
    if (finished.ok && finished.exitCode == 0) {
        return {};
    }
    return QStringLiteral("reg import %1 (exit code %2): %3%4")
        .arg(finished.ok ? "failed" : "did not finish")
        .arg(finished.exitCode)
        .arg(QString::fromUtf8(finished.out), QString::fromUtf8(finished.err));
}

struct WindowFacts {
    quint64 handle = 0;
    qint64 pid = 0;
    bool visible = false;
    QRect frame;
};

QList<WindowFacts> windowsTitled(const QString &windowTitle) {
    static const QRegularExpression pattern(
        "^hwnd=(\\d+) pid=(\\d+) visible=([01]) rect=(-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)$");
    QList<WindowFacts> windows;
    for (const QString &line : probe({"windows", windowTitle})) {
        const QRegularExpressionMatch match = pattern.match(line.trimmed());
        if (match.hasMatch()) {
            windows.append({match.captured(1).toULongLong(), match.captured(2).toLongLong(),
                            match.captured(3) == "1",
                            QRect(match.captured(4).toInt(), match.captured(5).toInt(),
                                  match.captured(6).toInt(), match.captured(7).toInt())});
        }
    }
    return windows;
}

// The manifest's facts that Windows acts on, as "namespace|element[|attribute]=value", in document order.
QStringList manifestFacts(const QByteArray &manifest) {
    QStringList facts;
    QXmlStreamReader reader(manifest);
    while (reader.readNext() != QXmlStreamReader::Invalid && !reader.atEnd()) {
        if (!reader.isStartElement()) {
            continue;
        }
        const QString element = reader.namespaceUri().toString() + "|" + reader.name().toString();
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.name() == u"requestedExecutionLevel") {
            facts << element + "|level=" + attributes.value("level").toString()
                  << element + "|uiAccess=" + attributes.value("uiAccess").toString();
        } else if (reader.name() == u"supportedOS") {
            facts << element + "|Id=" + attributes.value("Id").toString();
        } else if (reader.name() == u"dpiAware" || reader.name() == u"dpiAwareness") {
            facts << element + "=" + reader.readElementText().trimmed();
        }
    }
    if (reader.hasError()) {
        facts << "not well-formed: " + reader.errorString();
    }
    return facts;
}

QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// One varnholt_kb.exe process under wine with its own record files.
class Runner {
public:
    explicit Runner(const QStringList &arguments = {}, const QMap<QString, QString> &engineSettings = {},
                    const QString &programDir = binDir) {
        QProcessEnvironment environment = wineEnvironment();
        environment.insert("KB_TEST_ENGINE_LOG", windowsPath(engineLogPath()));
        environment.insert("KB_TEST_DWM_LOG", windowsPath(dwmLogPath()));
        for (auto it = engineSettings.begin(); it != engineSettings.end(); ++it) {
            environment.insert(it.key(), it.value());
        }
        _process.setProcessEnvironment(environment);
        _arguments = QStringList{programDir + "/varnholt_kb.exe"} + arguments;
        _process.start(wine64, _arguments);
    }

    ~Runner() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(waitMs);
        }
    }

    QString engineLogPath() const { return _dir.filePath("engine.log"); }
    QString dwmLogPath() const { return _dir.filePath("dwm.log"); }
    QStringList engineLog() const { return readLines(engineLogPath()); }
    QStringList engineLines(const QString &prefix) const {
        return engineLog().filter(QRegularExpression("^" + QRegularExpression::escape(prefix)));
    }

    bool waitForEngine(const QString &line) {
        return waitFor([&] { return engineLog().contains(line); });
    }
    bool waitForShown() { return waitForEngine("frame callback visible-after=1"); }

    template <typename Condition> bool waitFor(Condition condition) {
        QDeadlineTimer deadline(waitMs);
        while (!condition()) {
            if (_process.state() == QProcess::NotRunning && startAgainIfWineDidNotStartIt()) {
                deadline.setRemainingTime(waitMs);
                continue;
            }
            if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) {
                return condition();
            }
            QTest::qWait(50);
        }
        return true;
    }

    qint64 windowsPid() const {
        const QStringList lines = engineLines("pid=");
        return lines.isEmpty() ? 0 : lines.first().mid(4).toLongLong();
    }
    quint64 handle() const {
        const QStringList lines = engineLines("toplevel hwnd=");
        return lines.isEmpty() ? 0 : lines.first().mid(14).toULongLong();
    }
    std::optional<WindowFacts> window() const {
        for (const WindowFacts &facts : windowsTitled(title)) {
            if (facts.pid == windowsPid()) {
                return facts;
            }
        }
        return std::nullopt;
    }
    QStringList titleBarRequests() const {
        return readLines(dwmLogPath()).filter("set hwnd=" + QString::number(handle()) + " ");
    }

    bool post(unsigned int message, quint64 wparam = 0, quint64 lparam = 0) const {
        return probe({"post", QString::number(handle()), QString::number(message), QString::number(wparam),
                      QString::number(lparam)}) == QStringList{"posted"};
    }

    // The exit code, or -1 when the program did not end by itself.
    int waitForExit() {
        do {
            if (!_process.waitForFinished(waitMs) || _process.exitStatus() != QProcess::NormalExit) {
                qWarning("the runner did not end by itself: %s", qPrintable(diagnostics()));
                return -1;
            }
        } while (startAgainIfWineDidNotStartIt());
        return _process.exitCode();
    }
    int close() { return post(wmClose) ? waitForExit() : -1; }
    bool running() const { return _process.state() != QProcess::NotRunning; }
    QByteArray standardError() {
        _standardError += _process.readAllStandardError();
        return _standardError;
    }
    QByteArray standardOutput() {
        _standardOutput += _process.readAllStandardOutput();
        return _standardOutput;
    }
    QString diagnostics() {
        return "engine log:\n" + engineLog().join('\n') + "\nstandard output:\n" +
               QString::fromUtf8(standardOutput()) + "\nstandard error:\n" +
               QString::fromUtf8(standardError());
    }

private:
    // Only when nothing of the runner ran: no engine log, and wine's own complaint.
    bool startAgainIfWineDidNotStartIt() {
        if (_starts >= wineStartTries || QFile::exists(engineLogPath()) ||
            !wineDidNotStart(_process.exitCode(), standardOutput() + standardError())) {
            return false;
        }
        ++_starts;
        qWarning("wine did not start the runner (try %d of %d): %s%s", _starts - 1, wineStartTries,
                 _standardOutput.constData(), _standardError.constData());
        _standardOutput.clear();
        _standardError.clear();
        _process.start(wine64, _arguments);
        return true;
    }

    QTemporaryDir _dir;
    QProcess _process;
    QStringList _arguments;
    QByteArray _standardOutput;
    QByteArray _standardError;
    int _starts = 1;
};

QSize clientSize(const Runner &runner) {
    const QStringList sizes = runner.engineLines("view size ");
    if (sizes.isEmpty()) {
        return {};
    }
    const QStringList parts = sizes.last().mid(10).split('x');
    return {parts.value(0).toInt(), parts.value(1).toInt()};
}

} // namespace

class TestRunner : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QFile::exists(binDir + "/varnholt_kb.exe"), "the cross build did not produce the runner");
        QVERIFY2(QDir(QStringLiteral(KB_WINE_PREFIX)).exists(), "the wine prefix fixture did not run");
        // One server for all runs of this test instead of one start per process.
        QProcess server;
        server.setProcessEnvironment(wineEnvironment());
        server.start(wineserver, {"-p"});
        QVERIFY(server.waitForFinished(waitMs));
    }

    void cleanupTestCase() {
        QProcess server;
        server.setProcessEnvironment(wineEnvironment());
        server.start(wineserver, {"-k"});
        server.waitForFinished(waitMs);
    }

    void init() { QCOMPARE(importRegistry(96, "-"), QString()); }

    void imageIsA64BitGuiProgramLinkingEngineAndPlugins() {
        QProcess objdump;
        objdump.start(QStringLiteral(KB_MINGW_OBJDUMP), {"-p", binDir + "/varnholt_kb.exe"});
        QVERIFY(objdump.waitForFinished(waitMs));
        const QString headers = QString::fromUtf8(objdump.readAllStandardOutput());
        QVERIFY(headers.contains("file format pei-x86-64"));
        QVERIFY(headers.contains(QRegularExpression("Subsystem\\s+00000002\\s+\\(Windows GUI\\)")));
        for (const char *library :
             {"kb_engine.dll", "kb_deep_link_receiver.dll", "kb_secure_store.dll", "kb_url_opener.dll"}) {
            QVERIFY2(headers.contains(QStringLiteral("DLL Name: ") + library), library);
        }
        QVERIFY2(!headers.contains("libstdc++") && !headers.contains("libgcc"),
                 "needs compiler runtime DLLs");
    }

    void versionResourceAndIcon() {
        // The build's version and build number: 1.2.0 and 3 give 1.2.0.3 and "1.2.0+3".
        const QString numbers = QStringLiteral("%1.%2").arg(kb::build::version).arg(kb::build::buildNumber);
        const QString text = QStringLiteral("%1+%2").arg(kb::build::version).arg(kb::build::buildNumber);
        const QStringList version = probe({"version", windowsPath(binDir + "/varnholt_kb.exe")});
        const QStringList expected{
            "fixed-file=" + numbers,    "fixed-product=" + numbers,          "translation=040904e4",
            "CompanyName=Varnholt",     "FileDescription=Varnholt Tomevane", "FileVersion=" + text,
            "InternalName=varnholt_kb", "OriginalFilename=varnholt_kb.exe",  "ProductName=Varnholt Tomevane",
            "ProductVersion=" + text};
        QCOMPARE(version, expected);
        QCOMPARE(probe({"icon", windowsPath(binDir + "/varnholt_kb.exe"), "101"}),
                 QStringList{"sizes=256,128,64,48,32,24,16"});
    }

    void manifestAsksForInvokerRightsPerMonitorScalingAndWindows10() {
        const Finished finished =
            runWine({binDir + "/kb_runner_probe.exe", "manifest", windowsPath(binDir + "/varnholt_kb.exe")});
        QVERIFY2(finished.ok && finished.exitCode == 0, finished.out.constData());
        const QString security = "urn:schemas-microsoft-com:asm.v3|requestedExecutionLevel";
        const QStringList expected{
            security + "|level=asInvoker", security + "|uiAccess=false",
            // Windows 10 1607 and later read dpiAwareness; earlier systems only dpiAware, where
            // "true/pm" asks for per-monitor scaling on 8.1 and system scaling before.
            "http://schemas.microsoft.com/SMI/2005/WindowsSettings|dpiAware=true/pm",
            "http://schemas.microsoft.com/SMI/2016/WindowsSettings|dpiAwareness=PerMonitorV2",
            "urn:schemas-microsoft-com:compatibility.v1|supportedOS|Id={8e0f7a12-bfb3-4fe8-b9a5-"
            "48fd50a15a9a}"};
        QCOMPARE(manifestFacts(finished.out), expected);
    }

    void opensAtScaledOriginAndSize_data() {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<QRect>("frame");
        QTest::newRow("96 dpi") << 96 << QRect(10, 10, 1280, 720);
        QTest::newRow("144 dpi") << 144 << QRect(15, 15, 1920, 1080);
    }

    void opensAtScaledOriginAndSize() {
        QFETCH(int, dpi);
        QFETCH(QRect, frame);
        QCOMPARE(importRegistry(dpi, "-"), QString());
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        const std::optional<WindowFacts> window = runner.window();
        QVERIFY2(window, "no window titled Varnholt Tomevane");
        QCOMPARE(window->frame, frame);
        QVERIFY(window->visible);
        // Per monitor, from the manifest (version 1 and 2 both read 2 here).
        QVERIFY(runner.engineLog().contains("dpi-awareness=2"));

        QCOMPARE(runner.close(), 0);
        QVERIFY(runner.engineLog().contains("view destroyed"));
    }

    void hiddenUntilTheFirstFrameIsReported() {
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        const QStringList log = runner.engineLog();
        QVERIFY2(log.contains("frame callback visible-before=0"), qPrintable(runner.diagnostics()));
        QVERIFY(log.indexOf("frame drawn 1") < log.indexOf("frame callback visible-before=0"));
        QCOMPARE(runner.close(), 0);
    }

    void staysHiddenWithoutAFrame() {
        Runner runner({}, {{"KB_TEST_ENGINE_FRAMES", "never"}});
        QVERIFY2(runner.waitForEngine("frame withheld"), qPrintable(runner.diagnostics()));
        QTest::qWait(300);
        const std::optional<WindowFacts> window = runner.window();
        QVERIFY2(window, "the window should exist, only hidden");
        QVERIFY(!window->visible);
        QCOMPARE(runner.close(), 0);
    }

    void engineGetsSettingsArgumentsAndPlugins() {
        // Umlauts, CJK with a space, and a character outside the BMP (a UTF-16 surrogate pair).
        const QStringList arguments{"Grüße", "日本語 テキスト", QString::fromUtf8("\xF0\x9F\x93\x9A"),
                                    "--flag=1"};
        Runner runner(arguments);
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        const QStringList log = runner.engineLog();
        QVERIFY2(log.contains("settings assets=data\\assets icu=data\\icudtl.dat app=data\\app.so"),
                 qPrintable(runner.diagnostics()));
        QCOMPARE(runner.engineLines("arg"), (QStringList{"argc=4", "arg 0=Grüße", "arg 1=日本語 テキスト",
                                                         "arg 2=" + arguments[2], "arg 3=--flag=1"}));
        QCOMPARE(runner.engineLines("plugin "),
                 (QStringList{"plugin DeepLinkReceiver channel=kb/deep_link_receiver",
                              "plugin SecureStore channel=kb/secure_store",
                              "plugin UrlOpener channel=kb/url_opener"}));
        // The view fills the client area of the 1280 x 720 window.
        const QSize client = clientSize(runner);
        QVERIFY(
            log.contains(QStringLiteral("view requested %1x%2").arg(client.width()).arg(client.height())));
        QCOMPARE(runner.close(), 0);
    }

    // The application ends the process (after starting an installer): the runner's loop must end
    // with its code, and the engine still shuts down in order.
    void applicationEndsTheProcess() {
        Runner runner({}, {{"KB_TEST_ENGINE_EXIT", "5"}});
        QCOMPARE(runner.waitForExit(), 5);
        const QStringList log = runner.engineLog();
        QVERIFY2(log.contains("exit callback set"), qPrintable(runner.diagnostics()));
        QVERIFY2(log.indexOf("exit requested 5") < log.indexOf("view destroyed"),
                 qPrintable(runner.diagnostics()));
    }

    void argumentsThatAreNotUtf16BecomeEmpty() {
        const Finished finished = runWine({binDir + "/kb_runner_utf8_test.exe"});
        QVERIFY2(finished.ok && finished.exitCode == 0, finished.out.constData());
        QCOMPARE(QString::fromUtf8(finished.out).count("ok "), 6);
    }

    void failsWithoutAView_data() {
        QTest::addColumn<QString>("failure");
        QTest::newRow("engine refuses the settings") << "engine";
        QTest::newRow("engine cannot create its view") << "view";
    }

    void failsWithoutAView() {
        QFETCH(QString, failure);
        Runner runner({}, {{"KB_TEST_ENGINE_FAIL", failure}});
        QCOMPARE(runner.waitForExit(), 1);
        QVERIFY(runner.standardError().contains("Failed to create view controller.\r\n"));
        const QStringList log = runner.engineLog();
        QVERIFY2(log.contains(failure + " refused"), qPrintable(runner.diagnostics()));
        QVERIFY(runner.engineLines("frame").isEmpty());
        QVERIFY(runner.engineLines("plugin ").isEmpty());
    }

    void doesNotStartWithoutALinkedLibrary_data() {
        QTest::addColumn<QString>("missing");
        for (const char *library :
             {"kb_engine.dll", "kb_deep_link_receiver.dll", "kb_secure_store.dll", "kb_url_opener.dll"}) {
            QTest::newRow(library) << library;
        }
    }

    void doesNotStartWithoutALinkedLibrary() {
        QFETCH(QString, missing);
        QTemporaryDir install;
        for (const QString &file : QDir(binDir).entryList({"*.exe", "*.dll"}, QDir::Files)) {
            if (file != missing) {
                QVERIFY(QFile::copy(binDir + "/" + file, install.filePath(file)));
            }
        }
        Runner runner({}, {}, install.path());
        // The loader refuses the program: STATUS_DLL_NOT_FOUND (0xC0000135), of which wine passes on
        // the low byte.
        QCOMPARE(runner.waitForExit(), 0x35);
        QVERIFY(!QFile::exists(runner.engineLogPath()));
    }

    void windowClassAndStyle() {
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        QCOMPARE(runner.engineLines("class "),
                 QStringList{"class style=0x3 cursor=arrow icon=101 background=none menu=none"});
        QCOMPARE(runner.engineLines("window style="), QStringList{"window style=overlapped"});
        QCOMPARE(runner.close(), 0);
    }

    void activationGivesTheKeyboardFocusToTheView() {
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        QVERIFY(runner.post(testReportFocus));
        QVERIFY2(runner.waitFor([&] { return runner.engineLines("focus=").size() == 1; }),
                 qPrintable(runner.diagnostics()));

        // Another window takes the activation and the focus, then the main window is activated again.
        QVERIFY(runner.post(testActivateOther));
        QVERIFY(runner.post(testReportFocus));
        QVERIFY(runner.post(testActivateMain));
        QVERIFY(runner.post(testReportFocus));
        QVERIFY2(runner.waitFor([&] { return runner.engineLines("focus=").size() == 3; }),
                 qPrintable(runner.diagnostics()));
        QCOMPARE(runner.engineLines("active="), (QStringList{"active=other", "active=main"}));
        QCOMPARE(runner.engineLines("focus="), (QStringList{"focus=view", "focus=other", "focus=view"}));
        QCOMPARE(runner.close(), 0);
    }

    void secondInstanceOpensItsOwnWindow() {
        Runner first;
        QVERIFY2(first.waitForShown(), qPrintable(first.diagnostics()));
        // Created without an owner: any process can take it at once, the runner itself never waits.
        QCOMPARE(probe({"mutex", "VarnholtTomevane"}), (QStringList{"exists=1", "acquired=1"}));

        Runner second;
        QVERIFY2(second.waitForShown(), qPrintable(second.diagnostics()));
        QVERIFY(first.window() && second.window());
        QVERIFY(first.handle() != second.handle());
        QVERIFY(second.window()->visible);

        QCOMPARE(second.close(), 0);
        QVERIFY(first.running());
        QVERIFY(first.window()->visible);
        QCOMPARE(first.close(), 0);
    }

    void dpiChangeMovesToTheSuggestedRectangle() {
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        const std::optional<WindowFacts> before = runner.window();
        QVERIFY(before);
        const QSize border = before->frame.size() - clientSize(runner);

        const QRect suggested(100, 50, 1500, 900);
        QVERIFY(runner.post(testDpiChange, suggested.left() | (suggested.top() << 16),
                            suggested.width() | (suggested.height() << 16)));
        QVERIFY2(runner.waitForEngine("dpi change sent"), qPrintable(runner.diagnostics()));
        QCOMPARE(runner.window()->frame, suggested);
        // The view follows the client area.
        QTRY_COMPARE(clientSize(runner), suggested.size() - border);
        QCOMPARE(runner.close(), 0);
    }

    void titleBarFollowsTheAppTheme_data() {
        QTest::addColumn<QString>("themeValue");
        QTest::addColumn<QStringList>("requests");
        QTest::newRow("dark apps") << "dword:00000000" << QStringList{"attribute=20 size=4 value=1"};
        QTest::newRow("light apps") << "dword:00000001" << QStringList{"attribute=20 size=4 value=0"};
        QTest::newRow("no value") << "-" << QStringList{};
        QTest::newRow("value of another type") << "\"0\"" << QStringList{};
    }

    void titleBarFollowsTheAppTheme() {
        QFETCH(QString, themeValue);
        QFETCH(QStringList, requests);
        QCOMPARE(importRegistry(96, themeValue), QString());
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        QCOMPARE(withoutHandles(runner.titleBarRequests()), requests);
        QCOMPARE(runner.close(), 0);
    }

    void colourisationChangeReadsTheThemeAgain() {
        QCOMPARE(importRegistry(96, "dword:00000001"), QString());
        Runner runner;
        QVERIFY2(runner.waitForShown(), qPrintable(runner.diagnostics()));
        QCOMPARE(withoutHandles(runner.titleBarRequests()), QStringList{"attribute=20 size=4 value=0"});

        QCOMPARE(importRegistry(96, "dword:00000000"), QString());
        QVERIFY(runner.post(wmDwmColorizationColorChanged));
        QVERIFY(runner.waitFor([&] { return runner.titleBarRequests().size() == 2; }));
        QCOMPARE(withoutHandles(runner.titleBarRequests()).last(), "attribute=20 size=4 value=1");

        // Unreadable now: nothing is asked. The font change queued behind it marks when the
        // colourisation message has been handled.
        QCOMPARE(importRegistry(96, "-"), QString());
        QVERIFY(runner.post(wmDwmColorizationColorChanged));
        QVERIFY(runner.post(wmFontChange));
        QVERIFY(runner.waitForEngine("reload system fonts"));
        QCOMPARE(runner.titleBarRequests().size(), 2);
        QCOMPARE(runner.close(), 0);
    }

private:
    static QStringList withoutHandles(QStringList requests) {
        static const QRegularExpression handle("^set hwnd=\\d+ ");
        for (QString &request : requests) {
            request.remove(handle);
        }
        return requests;
    }
};

QTEST_GUILESS_MAIN(TestRunner)
#include "tst_runner.moc"
