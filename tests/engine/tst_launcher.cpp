// The Linux launcher as a user starts it: a copy in a folder of its own with data/app.so (the stand-in
// application) and data/assets, the real engine and plug-ins beside the build. The test looks at its
// window through its own connection to the X server.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <optional>
#include <xcb/xcb.h>

namespace {

const QString title = QStringLiteral("Varnholt Tomevane");
constexpr int waitMs = 20000;

// The test's view of the X server.
class Display {
public:
    Display() : _connection(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(_connection))
            _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    }
    ~Display() { xcb_disconnect(_connection); }
    Display(const Display &) = delete;
    Display &operator=(const Display &) = delete;

    bool isOpen() const { return _root != 0; }

    // The top-level window of that title, if one exists.
    std::optional<xcb_window_t> topLevel(const QString &name) {
        std::optional<xcb_window_t> found;
        for (const xcb_window_t window : children(_root)) {
            if (text(window, XCB_ATOM_WM_NAME) == name)
                found = window;
        }
        return found;
    }

    QList<xcb_window_t> children(xcb_window_t window) {
        QList<xcb_window_t> list;
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(_connection, xcb_query_tree(_connection, window), nullptr);
        if (!tree)
            return list;
        const xcb_window_t *windows = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            list.append(windows[i]);
        std::free(tree);
        return list;
    }

    bool isViewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t *attributes = xcb_get_window_attributes_reply(
            _connection, xcb_get_window_attributes(_connection, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }

    QRect geometry(xcb_window_t window) {
        xcb_get_geometry_reply_t *geometry =
            xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr);
        const QRect rect =
            geometry ? QRect(geometry->x, geometry->y, geometry->width, geometry->height) : QRect();
        std::free(geometry);
        return rect;
    }

    // What a window manager sends when the user closes the window.
    void askToClose(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_PROTOCOLS");
        message.data.data32[0] = atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(_connection);
    }

private:
    QString text(xcb_window_t window, xcb_atom_t property) {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            _connection, xcb_get_property(_connection, 0, window, property, XCB_ATOM_STRING, 0, 256),
            nullptr);
        QString value;
        if (reply)
            value = QString::fromLatin1(static_cast<const char *>(xcb_get_property_value(reply)),
                                        xcb_get_property_value_length(reply));
        std::free(reply);
        return value;
    }

    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(qstrlen(name)), name),
            nullptr);
        const xcb_atom_t value = reply ? reply->atom : 0;
        std::free(reply);
        return value;
    }

    xcb_connection_t *_connection;
    xcb_window_t _root = 0;
};

} // namespace

class TestLauncher : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<QProcess> _launcher;
    Display _display;

    // A program folder: the launcher, and data/ with the stand-in application unless left out.
    void makeProgram(bool withApplication) {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        QVERIFY(QFile::copy(QStringLiteral(KB_LAUNCHER_PATH), _dir->filePath("tomevane")));
        QVERIFY(QDir(_dir->path()).mkpath("data/assets"));
        if (withApplication)
            QVERIFY(QFile::link(QStringLiteral(KB_TEST_APP_PATH), _dir->filePath("data/app.so")));
    }

    void start(const QStringList &arguments, const QHash<QString, QString> &environment) {
        QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
        for (auto it = environment.begin(); it != environment.end(); ++it)
            processEnvironment.insert(it.key(), it.value());
        _launcher = std::make_unique<QProcess>();
        _launcher->setProcessEnvironment(processEnvironment);
        // Started from elsewhere: data/ must be found beside the program, not in the working folder.
        _launcher->setWorkingDirectory(QDir::rootPath());
        _launcher->start(_dir->filePath("tomevane"), arguments);
        QVERIFY2(_launcher->waitForStarted(waitMs), qPrintable(_launcher->errorString()));
    }

    bool finishes() {
        return _launcher->waitForFinished(waitMs) && _launcher->exitStatus() == QProcess::NormalExit;
    }

private slots:
    void initTestCase() { QVERIFY2(_display.isOpen(), "no X display"); }

    void cleanup() {
        if (_launcher && _launcher->state() != QProcess::NotRunning) {
            _launcher->kill();
            _launcher->waitForFinished();
        }
        _launcher.reset();
        _dir.reset();
    }

    void window_data() {
        QTest::addColumn<QString>("scale");
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<bool>("closedBySignal");
        QTest::newRow("100 %, closed by the user") << "1" << QRect(10, 10, 1280, 720) << false;
        QTest::newRow("150 %, asked to end") << "1.5" << QRect(15, 15, 1920, 1080) << true;
    }

    // Hidden until the application has drawn into it; sized in logical units; ends in order.
    void window() {
        QFETCH(QString, scale);
        QFETCH(QRect, frame);
        QFETCH(bool, closedBySignal);
        makeProgram(true);
        const QString contentFile = _dir->filePath("content");
        start({}, {{"QT_SCALE_FACTOR", scale}, {"KB_TEST_APP_CONTENT_FILE", contentFile}});

        std::optional<xcb_window_t> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = _display.topLevel(title)).has_value(), waitMs);
        QCOMPARE(_display.geometry(*window), frame);
        QTest::qWait(300);
        QVERIFY2(!_display.isViewable(*window), "the window showed before the application drew anything");

        QFile file(contentFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(_display.isViewable(*window), waitMs);
        const QList<xcb_window_t> content = _display.children(*window);
        QCOMPARE(content.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(_display.geometry(content.first()), QRect(QPoint(0, 0), frame.size()),
                                  waitMs);

        if (closedBySignal)
            _launcher->terminate();
        else
            _display.askToClose(*window);
        QVERIFY(finishes());
        QCOMPARE(_launcher->exitCode(), 0);
        QVERIFY(!_display.topLevel(title));
    }

    // The application ends the process (as after starting an installer): the launcher's own loop must
    // end, which QCoreApplication::exit does not do.
    void exitThroughTheEngine() {
        makeProgram(true);
        start({}, {{"KB_TEST_APP_EXIT_CODE", "7"}});
        QVERIFY(finishes());
        QCOMPARE(_launcher->exitCode(), 7);
    }

    void withoutApplication() {
        makeProgram(false);
        start({}, {});
        QVERIFY(finishes());
        QCOMPARE(_launcher->exitCode(), 1);
        const QString errors = QString::fromUtf8(_launcher->readAllStandardError());
        QVERIFY2(errors.contains("Cannot load the application library"), qPrintable(errors));
        QVERIFY2(errors.contains("Failed to create view controller."), qPrintable(errors));
        QVERIFY(!_display.topLevel(title));
    }

    void pluginsAndInitialLink_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("initialLink");
        QTest::newRow("sign-in link") << "com.varnholt.kbapp://login-callback?code=abc"
                                      << R"("com.varnholt.kbapp://login-callback?code=abc")";
        QTest::newRow("web address") << "https://example.org/"
                                     << "null";
    }

    void pluginsAndInitialLink() {
        QFETCH(QString, argument);
        QFETCH(QString, initialLink);
        makeProgram(true);
        start({argument}, {{"KB_TEST_APP_REPORT", "1"}, {"KB_TEST_APP_EXIT_CODE", "0"}});
        QVERIFY(finishes());
        QCOMPARE(_launcher->exitCode(), 0);
        const QStringList lines =
            QString::fromUtf8(_launcher->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.contains("served kb/deep_link_receiver=1"), qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains("served kb/secure_store=1"), qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains("served kb/url_opener=1"), qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains("initial-link " + initialLink), qPrintable(lines.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_launcher.moc"
