#pragma once

// The real program (build/program: the launcher, the engine, data/app.so and the plug-ins) started by a
// test and driven through the engine's inspector (KB_INSPECTOR_SOCKET): items are found by their
// objectName, the element keys of the views, and clicked through the window's own event delivery.
//
//   kb::test::ProgramDriver program;
//   QVERIFY2(program.start(), qPrintable(program.errorString()));
//   QVERIFY(program.waitForVisible("google-sign-in"));
//   QVERIFY(program.click("google-sign-in"));
//   QCOMPARE(program.stop(), 0);
//
// Every program gets folders of its own for preferences, data, cache and temporary files (or the ones
// a test hands from one run to the next); its browser is the test
// browser (tests/e2e/testbrowser.cpp), which logs to browserLog(). Calls block (they wait on the
// socket), so they work from QtTest slots. Needs a QCoreApplication and the test services (X server,
// session bus with a keyring).

#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>
#include <optional>

namespace kb::test {

// What a call means: the item of that objectName, or the index-th of several (visible ones first),
// searched only under the items named `within` when that is given (one row of a list, one dialog).
//   program.click("google-sign-in");
//   program.property({"command-status", "command-tile-0"}, "text");
//   program.click({"agent-row", {}, 2});
struct Target {
    Target(const QString &name) : name(name) {}
    Target(const char *name) : name(QString::fromUtf8(name)) {}
    Target(QString name, QString within, int index = 0)
        : name(std::move(name)), within(std::move(within)), index(index) {}
    QString name;
    QString within;
    int index = 0;
    QString toString() const;
};

class ProgramDriver {
public:
    struct Options {
        QStringList arguments;
        QHash<QString, QString> environment; // added to the program's environment
        QString browserEmail = QStringLiteral("e2e@example.com");
        // The run's folder (preferences, data, cache, temporary files, logs); a temporary one of its
        // own when empty. A later run given the same folder finds what the earlier one left.
        QString folder;
    };

    // Bounds of the waits: generous, since a loaded machine may take long to start and sign in; a
    // wait that holds returns as soon as it does.
    static constexpr int defaultWaitMs = 60000;

    ProgramDriver();
    explicit ProgramDriver(Options options);
    ~ProgramDriver(); // ends the program (asked first, killed if it does not end)
    ProgramDriver(const ProgramDriver &) = delete;
    ProgramDriver &operator=(const ProgramDriver &) = delete;

    // Starts the program and connects to its inspector.
    bool start();
    QString errorString() const { return _error; }

    // One inspector request ({"op": …}); the answer, or {"ok": false, "error": …} on a time-out.
    QJsonObject request(QJsonObject request);
    // The item's description (objectName, type, visible, enabled, geometry, text) when one is named so.
    std::optional<QJsonObject> find(const Target &target);
    // How many items are named so (under `within`), shown or not.
    int count(const Target &target);
    bool isVisible(const Target &target);
    bool waitForVisible(const Target &target, int timeoutMs = defaultWaitMs);
    bool waitForGone(const Target &target, int timeoutMs = defaultWaitMs);
    bool waitForEnabled(const Target &target, int timeoutMs = defaultWaitMs);
    // Waits until the item's text (its `text` property) is `text`.
    bool waitForText(const Target &target, const QString &text, int timeoutMs = defaultWaitMs);
    // Clicks the item's centre once it is visible and enabled (waits for that first, as a user would).
    bool click(const Target &target, int timeoutMs = defaultWaitMs);
    // Focuses the field once it is visible and enabled and types the text into it key by key.
    bool type(const Target &target, const QString &text, int timeoutMs = defaultWaitMs);
    // One key (QKeySequence's names: "Return", "Escape", "Tab", "Down") to whatever has the keyboard
    // focus, or to the item once it has taken the focus (say "Down" on a drop-down picks its next choice).
    bool pressKey(const QString &key);
    bool pressKey(const Target &target, const QString &key, int timeoutMs = defaultWaitMs);
    QVariant property(const Target &target, const QString &property);
    QString text(const Target &target) { return property(target, QStringLiteral("text")).toString(); }
    bool grab(const QString &path);
    // From now on the program records each value `role` takes in the item's model (a list view's),
    // row by row, rows told apart by `keyRole`; watched() yields {"history": {key: [values]},
    // "resets": n}. Catches changes faster than polling could see them.
    bool watchModel(const Target &target, const QString &keyRole, const QString &role, const QString &watch);
    // From now on the program records each value the item's property takes; watched() yields
    // {"values": [...]}.
    bool watchProperty(const Target &target, const QString &property, const QString &watch);
    QJsonObject watched(const QString &watch) { return request({{"op", "watched"}, {"watch", watch}}); }
    // The objectNames of the visible items: what to print when a wait fails.
    QStringList visibleNames();
    // The visible items whose objectName starts with the prefix, as find() describes them, in the
    // order of the item tree.
    QList<QJsonObject> list(const QString &prefix);
    // The window's state: contentFrames, visible, size, title.
    QJsonObject state() { return request({{"op", "state"}}); }

    // Asks the program to end (SIGTERM) and yields its exit code, or -1 when it did not end in time.
    int stop();
    // The exit code once the program ended by itself within the time, or nothing.
    std::optional<int> waitForExit(int timeoutMs = defaultWaitMs);
    bool isRunning() const;

    QString standardError();
    QString browserLog() const;
    // This run's folder: the program's preferences, data and cache (XDG_…_HOME), its temporary files
    // (TMPDIR), its standard output and the browser log.
    QString folder() const { return _folder.path(); }
    QString standardOutput() const;
    qint64 processId() const { return _process ? _process->processId() : 0; }
    QString diagnostics(); // visible names, standard error, browser log

private:
    bool _connect();
    static QJsonObject _request(const QString &op, const Target &target);

    Options _options;
    QTemporaryDir _ownFolder;
    QDir _folder;
    std::unique_ptr<QProcess> _process;
    std::unique_ptr<QLocalSocket> _socket;
    QByteArray _errors;
    int _nextId = 1;
    QString _error;
};

} // namespace kb::test
