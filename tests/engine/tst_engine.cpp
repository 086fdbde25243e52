// The engine in this process, the test playing its host: settings it refuses, the method channels
// between the application and the plug-ins (with the real secure-store and URL-opener plug-ins), the
// first-frame callback, the exit through the host and the reload of system fonts. The application is
// the stand-in library test_app.so.
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <kb_app.h>
#include <kb_engine.h>
#include <kb_plugins.h>
#include <memory>
#include <string>
#include <vector>

namespace {

const QString testAppPath = QStringLiteral(KB_TEST_APP_PATH);

using ServicesFunction = const KbAppServices *(*)();

const KbAppServices *appServices() {
    static auto function =
        reinterpret_cast<ServicesFunction>(QLibrary(testAppPath).resolve("KbTestAppServices"));
    return function ? function() : nullptr;
}

void forgetAppServices() {
    static auto function = reinterpret_cast<void (*)()>(QLibrary(testAppPath).resolve("KbTestAppForget"));
    if (function)
        function();
}

struct HostExit {
    std::vector<int> codes;
};

struct Settings {
    std::string assets;
    std::string app;
    HostExit *exit = nullptr;
    size_t structSize = sizeof(KbProjectSettings);

    KbEngineRef create() const {
        KbProjectSettings settings{};
        settings.structSize = structSize;
        settings.assetsPath = assets.c_str();
        settings.icuDataPath = "icudtl.dat";
        settings.appLibraryPath = app.c_str();
        if (exit) {
            settings.exitCallback = [](int code, void *data) {
                static_cast<HostExit *>(data)->codes.push_back(code);
            };
            settings.exitCallbackUserData = exit;
        }
        return KbEngineCreate(&settings);
    }
};

// What the application saw of one method call.
struct Answer {
    int calls = 0;
    QString result; // the JSON text; empty when the call failed or was not answered
    QString code;
    QString message;
    bool onUiThread = false;
};

void receive(void *data, const char *resultJson, const char *errorCode, const char *errorMessage) {
    auto *answer = static_cast<Answer *>(data);
    ++answer->calls;
    answer->onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    if (errorCode) {
        answer->code = QString::fromUtf8(errorCode);
        answer->message = QString::fromUtf8(errorMessage ? errorMessage : "");
    } else {
        answer->result = QString::fromUtf8(resultJson ? resultJson : "null");
    }
}

void invoke(const char *channel, const char *method, const char *arguments, Answer *answer) {
    const KbAppServices *services = appServices();
    services->invokeMethod(services->context, channel, method, arguments, receive, answer);
}

// A plug-in of the test's own: answers "now" at once, keeps "later" for the test to answer.
struct TestPlugin {
    std::vector<KbMethodCallRef> kept;

    static void handle(KbMethodCallRef call, const char *method, const char *arguments, void *data) {
        auto *plugin = static_cast<TestPlugin *>(data);
        const std::string name = method;
        if (name == "now")
            KbMethodCallSucceed(call, arguments);
        else if (name == "fail")
            KbMethodCallFail(call, "broken", "it broke");
        else
            plugin->kept.push_back(call);
    }
};

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _dir;
    Settings _settings;
    HostExit _exit;
    KbViewControllerRef _controller = nullptr;

    // A view controller with the stand-in application started in it.
    KbViewControllerRef startView() {
        KbEngineRef engine = _settings.create();
        if (!engine)
            return nullptr;
        _controller = KbViewControllerCreate(1280, 720, engine);
        if (_controller && !QTest::qWaitFor([] { return appServices() != nullptr; }, 10000))
            return nullptr;
        return _controller;
    }

private slots:
    void initTestCase() {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir(_dir.path()).mkpath("data/assets"));
        _settings.assets = (_dir.path() + "/data/assets").toStdString();
        _settings.app = testAppPath.toStdString();
        _settings.exit = &_exit;
        // Relative paths must be taken from the program's folder, not from wherever it was started.
        QDir::setCurrent(QDir::rootPath());
    }

    void init() {
        _exit.codes.clear();
        qunsetenv("KB_TEST_APP_CONTENT_FILE");
        qunsetenv("KB_TEST_APP_EXIT_CODE");
    }

    void cleanup() {
        if (_controller)
            KbViewControllerDestroy(_controller);
        _controller = nullptr;
        forgetAppServices();
    }

    void settings_data() {
        QTest::addColumn<QString>("assets");
        QTest::addColumn<QString>("app");
        QTest::addColumn<int>("structSize");
        QTest::addColumn<bool>("usable");
        const QString assets = _dir.path() + "/data/assets";
        const int full = sizeof(KbProjectSettings);
        // The test program and test_app.so share a folder.
        QTest::newRow("relative to the program") << "." << QFileInfo(testAppPath).fileName() << full << true;
        QTest::newRow("header before the exit callback")
            << assets << testAppPath << int(offsetof(KbProjectSettings, exitCallback)) << true;
        QTest::newRow("no application library") << assets << _dir.path() + "/data/app.so" << full << false;
        QTest::newRow("library without the entry")
            << assets << QStringLiteral(KB_PLUGIN_PATH) << full << false;
        QTest::newRow("no asset folder") << _dir.path() + "/data/missing" << testAppPath << full << false;
        QTest::newRow("settings cut short") << assets << testAppPath << 16 << false;
    }

    void settings() {
        QFETCH(QString, assets);
        QFETCH(QString, app);
        QFETCH(int, structSize);
        QFETCH(bool, usable);
        Settings settings{assets.toStdString(), app.toStdString(), nullptr, static_cast<size_t>(structSize)};
        KbEngineRef engine = settings.create();
        QCOMPARE(engine != nullptr, usable);
        KbEngineDestroy(engine);
    }

    void registrarsByName() {
        KbEngineRef engine = _settings.create();
        QVERIFY(engine);
        KbPluginRegistrarRef store = KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_SECURE_STORE);
        QVERIFY(store);
        QCOMPARE(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_SECURE_STORE), store);
        QVERIFY(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_URL_OPENER) != store);
        KbEngineDestroy(engine);
    }

    void methodCalls_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("answeredAtOnce");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("code");
        QTest::newRow("answered at once") << "test/channel"
                                          << "now" << true << R"({"a":[1,"b"]})"
                                          << "";
        QTest::newRow("answered later") << "test/channel"
                                        << "later" << false << "42"
                                        << "";
        QTest::newRow("failed") << "test/channel"
                                << "fail" << true << ""
                                << "broken";
        QTest::newRow("nobody serves the channel") << "test/other"
                                                   << "now" << true << ""
                                                   << "unavailable";
    }

    void methodCalls() {
        QFETCH(QString, channel);
        QFETCH(QString, method);
        QFETCH(bool, answeredAtOnce);
        QFETCH(QString, result);
        QFETCH(QString, code);
        QVERIFY(startView());
        TestPlugin plugin;
        KbPluginRegistrarSetMethodHandler(
            KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller), "Test"), "test/channel",
            TestPlugin::handle, &plugin);
        Answer answer;
        invoke(qPrintable(channel), qPrintable(method), R"({"a":[1,"b"]})", &answer);
        QCOMPARE(answer.calls, answeredAtOnce ? 1 : 0);
        if (!answeredAtOnce) {
            QCOMPARE(plugin.kept.size(), size_t(1));
            KbMethodCallSucceed(plugin.kept.front(), "42");
        }
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.result, result);
        QCOMPARE(answer.code, code);
        QCOMPARE(appServices()->hasChannel(appServices()->context, qPrintable(channel)),
                 channel == "test/channel");
    }

    void answerAfterShutdownIsDropped() {
        QVERIFY(startView());
        TestPlugin plugin;
        KbPluginRegistrarSetMethodHandler(
            KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller), "Test"), "test/channel",
            TestPlugin::handle, &plugin);
        Answer answer;
        invoke("test/channel", "later", "{}", &answer);
        KbViewControllerDestroy(_controller);
        _controller = nullptr;
        forgetAppServices();
        KbMethodCallSucceed(plugin.kept.front(), "1");
        QCOMPARE(answer.calls, 0);
    }

    void eventsWaitForTheirListener() {
        QVERIFY(startView());
        KbPluginRegistrarRef registrar = KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller),
                                                                       KB_PLUGIN_DEEP_LINK_RECEIVER);
        KbPluginRegistrarSendEvent(registrar, "test/events", R"("first")");
        KbPluginRegistrarSendEvent(registrar, "test/events", R"("second")");
        QStringList received;
        const KbAppServices *services = appServices();
        services->setEventListener(
            services->context, "test/events",
            [](void *data, const char *event) {
                static_cast<QStringList *>(data)->append(QString::fromUtf8(event));
            },
            &received);
        KbPluginRegistrarSendEvent(registrar, "test/events", R"("third")");
        QCOMPARE(received, QStringList({R"("first")", R"("second")", R"("third")"}));
        services->setEventListener(services->context, "test/events", nullptr, nullptr);
        KbPluginRegistrarSendEvent(registrar, "test/events", R"("unheard")");
        QCOMPARE(received.size(), 3);
    }

    // The host shows its window from this callback: a frame without the application's content must
    // not trigger it.
    void firstFrameWaitsForContent() {
        const QString contentFile = _dir.filePath("content");
        qputenv("KB_TEST_APP_CONTENT_FILE", contentFile.toUtf8());
        QVERIFY(startView());
        auto *view = static_cast<QQuickView *>(appServices()->view);
        QSignalSpy frames(view, &QQuickWindow::frameSwapped);
        int callbacks = 0;
        KbEngineSetNextFrameCallback(
            KbViewControllerGetEngine(_controller), [](void *data) { ++*static_cast<int *>(data); },
            &callbacks);
        KbViewControllerForceRedraw(_controller);
        QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 1, 10000);
        KbViewControllerForceRedraw(_controller);
        QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= 2, 10000);
        QCOMPARE(callbacks, 0);

        QFile file(contentFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QTRY_COMPARE_WITH_TIMEOUT(callbacks, 1, 10000);
        QVERIFY(view->rootObject());
        // Once only.
        KbViewControllerForceRedraw(_controller);
        const qsizetype seen = frames.size();
        QTRY_VERIFY_WITH_TIMEOUT(frames.size() > seen, 10000);
        QTest::qWait(50);
        QCOMPARE(callbacks, 1);
        QFile::remove(contentFile);
    }

    // Under the hosts' own loops QCoreApplication::exit does nothing; the engine must ask the host.
    void exitGoesToTheHost() {
        qputenv("KB_TEST_APP_EXIT_CODE", "7");
        QVERIFY(startView());
        KbViewControllerForceRedraw(_controller);
        QTRY_COMPARE_WITH_TIMEOUT(_exit.codes, std::vector<int>{7}, 10000);
    }

    void reloadsSystemFonts() {
        const QString appFamily = QStringLiteral("Kb Engine Test App");
        const QString systemFamily = QStringLiteral("Kb Engine Test System");
        QVERIFY(startView());
        QVERIFY(QFontDatabase::addApplicationFont(QStringLiteral(KB_TEST_FONTS "/app-font.ttf")) >= 0);
        QVERIFY(!QFontDatabase::families().contains(systemFamily));

        const QString fonts =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/fonts";
        QVERIFY(QDir().mkpath(fonts));
        const QString installed = fonts + "/kb-engine-test-system.ttf";
        QFile::remove(installed);
        QVERIFY(QFile::copy(QStringLiteral(KB_TEST_FONTS "/system-font.ttf"), installed));
        QVERIFY(!QFontDatabase::families().contains(systemFamily));

        KbEngineReloadSystemFonts(KbViewControllerGetEngine(_controller));
        QVERIFY(QFontDatabase::families().contains(systemFamily));
        QVERIFY(QFontDatabase::families().contains(appFamily));
        QFile::remove(installed);
    }

    // The real secure store behind its channel: a long text over several entries, a shorter one over
    // it, removal, and calls it refuses.
    void secureStorePlugin() {
        QVERIFY(startView());
        KbSecureStoreRegister(
            KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller), KB_PLUGIN_SECURE_STORE));
        const QString key = QStringLiteral("kb_engine_test_%1").arg(QCoreApplication::applicationPid());
        const QString longText = QString(3000, QChar(0x00e9)) + QStringLiteral("end"); // 6,003 bytes in UTF-8
        const QString shortText = QStringLiteral("short");

        QCOMPARE(storeCall("write", {{"key", key}, {"value", longText}}).result, "null");
        QCOMPARE(storeCall("read", {{"key", key}}).result, jsonText(longText));
        QCOMPARE(storeCall("write", {{"key", key}, {"value", shortText}}).result, "null");
        QCOMPARE(storeCall("read", {{"key", key}}).result, jsonText(shortText));
        QCOMPARE(storeCall("delete", {{"key", key}}).result, "null");
        QCOMPARE(storeCall("read", {{"key", key}}).result, "null");

        QCOMPARE(storeCall("write", {{"key", key}}).code, "bad_arguments");
        QCOMPARE(storeCall("read", {}).code, "bad_arguments");
        QCOMPARE(storeCall("list", {{"key", key}}).code, "unknown_method");
    }

    // The keyring is asked on a thread of its own, in the order of the calls: a read made just before
    // the UI thread gets busy has its answer waiting once it is free again (on the UI thread it would
    // still be at its first round trip), and answers come on the UI thread.
    void secureStoreWorksWhileTheUiThreadIsBusy() {
        QVERIFY(startView());
        KbSecureStoreRegister(
            KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller), KB_PLUGIN_SECURE_STORE));
        const QString key = QStringLiteral("kb_engine_busy_%1").arg(QCoreApplication::applicationPid());
        QCOMPARE(storeCall("write", {{"key", key}, {"value", "first"}}).result, "null");

        Answer second;
        Answer read;
        invoke("kb/secure_store", "write", R"({"key":")" + key.toUtf8() + R"(","value":"second"})", &second);
        invoke("kb/secure_store", "read", R"({"key":")" + key.toUtf8() + R"("})", &read);
        QThread::sleep(3); // the UI thread does nothing else meanwhile
        QCoreApplication::processEvents();
        QCOMPARE(second.calls, 1);
        QCOMPARE(read.calls, 1);
        QCOMPARE(read.result, jsonText(QStringLiteral("second")));
        QVERIFY(read.onUiThread);
        QCOMPARE(storeCall("delete", {{"key", key}}).result, "null");
    }

    void urlOpenerPlugin_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.org/a?b=c%20d" << true;
        QTest::newRow("http on loopback") << "http://127.0.0.1:53682/auth/callback?code=x" << true;
        QTest::newRow("local file") << "file:///etc/passwd" << false;
        QTest::newRow("the program's own scheme") << "com.varnholt.kbapp://login-callback" << false;
        QTest::newRow("script") << "javascript:alert(1)" << false;
        QTest::newRow("not an address") << "http://exa mple.org/" << false;
    }

    void urlOpenerPlugin() {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        // The browser of this test writes down the address it was given.
        const QString browser = _dir.filePath("browser.sh");
        const QString record = browser + ".record";
        QFile::remove(record);
        QFile script(browser);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.record\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("KB_URL_OPENER_PROGRAM", browser.toUtf8());

        QVERIFY(startView());
        KbUrlOpenerRegister(
            KbEngineGetRegistrarForPlugin(KbViewControllerGetEngine(_controller), KB_PLUGIN_URL_OPENER));
        Answer answer;
        const QByteArray arguments =
            QJsonDocument(QJsonObject{{"url", address}}).toJson(QJsonDocument::Compact);
        invoke("kb/url_opener", "openUrl", arguments.constData(), &answer);
        qunsetenv("KB_URL_OPENER_PROGRAM");
        QCOMPARE(answer.calls, 1);
        QCOMPARE(answer.result, opened ? "true" : "false");
        if (opened)
            QTRY_COMPARE_WITH_TIMEOUT(readFile(record), address + "\n", 10000);
    }

private:
    static QString readFile(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static QString jsonText(const QString &text) {
        const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    }

    // A call on the secure store's channel, waited for.
    Answer storeCall(const char *method, const QJsonObject &arguments) {
        Answer answer;
        invoke("kb/secure_store", method, QJsonDocument(arguments).toJson(QJsonDocument::Compact).constData(),
               &answer);
        (void)QTest::qWaitFor([&answer] { return answer.calls > 0; }, 10000);
        if (!answer.code.isEmpty())
            qInfo() << "secure store:" << method << answer.code << answer.message;
        return answer;
    }
};

QTEST_MAIN(TestEngine)
#include "tst_engine.moc"
