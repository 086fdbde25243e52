/*
 * Runs an update controller against a local HTTP server and checks its path from fetching a
 * manifest, through offering, downloading and verifying an installer, to starting it and exiting.
 * A harness serves the release and replaces the program start and the exit with fakes that append
 * to one event list, so a test can check both what happened and in which order. The usual sequence
 * is to build the harness, obtain a controller that already offers the release, change a route or
 * binding, and then await the operation. Changes made before the offer must still leave a usable
 * manifest, because the harness aborts the run if the release is not offered.
 */
#include "app/update/updatecontroller.h"
#include "app/update/updateerror.h"
#include "localhttpserver.h"

#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kb;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(kb::UpdateAction)

namespace {

// Each path serves both as the route key on the server and as the part from which the request URL
// is built, so the two cannot drift apart.
const QString manifestPath = QStringLiteral("/downloads/version.json");
const QString installerUrlPath = QStringLiteral("/downloads/setup.exe");

// Fills 262144 bytes with a repeatable pattern, so that a lost, truncated or reordered part shows
// up in the digest and in the byte comparison. For i = 1 the value is 7919 >> 3 = 989, of which
// the low byte, 221, is stored.
QByteArray installerBytes() {
    QByteArray bytes(256 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7919) >> 3);
    return bytes;
}

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Builds the manifest with the download URL and digest nested under "windows". The digest is a
// free parameter, so a test can publish one that does not match the bytes served.
QByteArray manifestDocument(const QString &version, qint64 build, const QUrl &url, const QString &sha256) {
    Json windows = Json::object();
    windows["url"] = url.toString().toStdString();
    windows["sha256"] = sha256.toStdString();
    Json document = Json::object();
    document["version"] = version.toStdString();
    document["build"] = build;
    document["notes"] = "Faster sync";
    document["windows"] = windows;
    return toJsonBytes(document);
}

// The delay makes the order of events meaningful: "before-exit" lands ahead of "exit 0" only if
// the caller awaits this task. The text is taken by value because the coroutine resumes after the
// caller's temporary is gone; the list is a pointer and must outlive the task.
QCoro::Task<> appendAfterDelay(QStringList *events, QString event) {
    co_await QCoro::sleepFor(10ms);
    events->append(event);
}

// Records the event before throwing, so a test can tell a hook that ran and failed from one that
// was not run at all.
QCoro::Task<> appendThenFail(QStringList *events, QString event) {
    co_await QCoro::sleepFor(10ms);
    events->append(event);
    throw std::runtime_error("device did not stop");
}

// Suspends before throwing, so the error arrives through the awaited task after a trip through the
// event loop, as a network failure would.
QCoro::Task<> failingDownload(QString text) {
    co_await QCoro::sleepFor(1ms);
    throw UpdateError(text);
}

// A local web site with a release 1.3.0 build 4, a temporary folder, and fakes for the operations that
// would start a program or end this one.
struct Harness {
    LocalHttpServer server;
    QTemporaryDir temp;
    QByteArray installer = installerBytes();
    QStringList events;
    QString startedProgram;
    QStringList startedArguments;
    bool busy = false;

    Harness() {
        // A failed QVERIFY would just return from this constructor and let the test go on without
        // a server, hence the abort.
        if (!server.listen())
            qFatal("cannot listen on 127.0.0.1");
        serveRelease(QStringLiteral("1.3.0"), 4, sha256Hex(installer));
        server.setRoute(installerUrlPath, {200, installer, LocalHttpServer::Route::complete, {}});
    }

    // Replaces the manifest route and leaves the installer route alone, so a test can publish
    // another version, build or digest for the same bytes. Call it before the check that should
    // see the change.
    void serveRelease(const QString &version, qint64 build, const QString &sha256) {
        server.setRoute(manifestPath, {200,
                                       manifestDocument(version, build, server.url(installerUrlPath), sha256),
                                       LocalHttpServer::Route::complete,
                                       {}});
    }

    // Native separators matter because the path handed to the fake start is compared as a plain
    // string with the expected one.
    QString folder() const { return QDir::toNativeSeparators(temp.path()); }
    // The expected file name joins version and build with a plus sign. It is fixed to 1.3.0 and 4,
    // so it does not fit a test that serves another release.
    QString installerPath() const {
        return folder() + QDir::separator() + QStringLiteral("TomevaneSetup-1.3.0+4.exe");
    }

    // Returns a fresh copy, which a test may adjust before passing it to a controller. The 300 ms
    // limits keep the tests for silent servers short while leaving a local transfer time to
    // finish.
    UpdateEnvironment environment() {
        UpdateEnvironment environment;
        environment.manifestUrl = server.url(manifestPath);
        environment.manifestTimeLimit = 300ms;
        environment.downloadIdleLimit = 300ms;
        environment.temporaryFolder = [this] { return folder(); };
        environment.startDetached = [this](QString program, QStringList arguments) {
            events << QStringLiteral("start");
            startedProgram = program;
            startedArguments = arguments;
        };
        // Unlike a real exit this returns, so the code after it continues and the final state can
        // be inspected.
        environment.exit = [this](int code) { events << QStringLiteral("exit %1").arg(code); };
        environment.openExternal = [](QUrl) { return false; };
        return environment;
    }

    // Build 3 and version 1.2.0 lie below the served build 4 and version 1.3.0, which is why the
    // default release gets offered.
    std::unique_ptr<UpdateController> controller(UpdateEnvironment environment) {
        return std::make_unique<UpdateController>(3, QStringLiteral("1.2.0"), std::move(environment));
    }
    std::unique_ptr<UpdateController> controller() { return controller(environment()); }

    // A controller that has fetched the release and offers it.
    std::unique_ptr<UpdateController> offering(UpdateEnvironment environment) {
        auto updates = controller(std::move(environment));
        QCoro::waitFor(updates->check());
        if (updates->action() != UpdateAction::installNow)
            qFatal("the release is not offered");
        return updates;
    }
    std::unique_ptr<UpdateController> offering() { return offering(environment()); }
};

} // namespace

// Qt Test runs each private slot once per row of the slot with the same name plus "_data", or once
// if there is none. The tests build their own harness, so routes, files and events do not carry
// over between rows.
class TestUpdateController : public QObject {
    Q_OBJECT
private slots:
    void failedCheckChangesNothing_data();
    void failedCheckChangesNothing();
    void checkAsksPastCaches();
    void dismissalLastsUntilAnotherBuild_data();
    void dismissalLastsUntilAnotherBuild();
    void startChecksNowAndPeriodically();
    void deviceBinding();
    void successfulInstall_data();
    void successfulInstall();
    void downloadHttpError_data();
    void downloadHttpError();
    void digestMismatchDeletesFile();
    void busyAfterDownloadWaits();
    void secondUpdateNowIsIgnored();
    void stalledDownloadFails();
    void failureText_data();
    void failureText();
    void versionCannotLeaveTemporaryFolder();
    void operationsOutliveTheirController();
};

void TestUpdateController::failedCheckChangesNothing_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The mode travels as an int, a type the test table already knows, and is cast back to the
    // enumeration when the route is set.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("refused");
    QTest::newRow("404") << 404 << QByteArray("gone") << int(LocalHttpServer::Route::complete) << false;
    QTest::newRow("time-out") << 200 << QByteArray() << int(LocalHttpServer::Route::neverAnswer) << false;
    QTest::newRow("not an object") << 200 << QByteArray("[1,2]") << int(LocalHttpServer::Route::complete)
                                   << false;
    QTest::newRow("not JSON") << 200 << QByteArray("{\"version\":") << int(LocalHttpServer::Route::complete)
                              << false;
    QTest::newRow("connection refused")
        << 200 << QByteArray() << int(LocalHttpServer::Route::complete) << true;
}

// The controller first gets a good manifest and a dismissal, so there is earlier state that a
// failed check could spoil.
void TestUpdateController::failedCheckChangesNothing() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, mode);
    QFETCH(bool, refused);
    Harness h;
    auto updates = h.offering();
    updates->dismiss();

    h.server.setRoute(manifestPath, {status, body, LocalHttpServer::Route::Mode(mode), {}});
    if (refused)
        h.server.close();
    // Created after the dismissal, so that a signal from that call is not counted against the
    // check.
    QSignalSpy changed(updates.get(), &UpdateController::changed);
    QCoro::waitFor(updates->check());

    QCOMPARE(changed.count(), 0);
    // Checked before the next line dereferences the manifest, which would otherwise crash the test
    // program rather than fail the test.
    QVERIFY(updates->hasManifest());
    QCOMPARE(updates->manifest()->buildFor(), 4);
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QVERIFY(updates->dismissed());
    QVERIFY(updates->status().isEmpty());
}

void TestUpdateController::checkAsksPastCaches() {
    Harness h;
    auto updates = h.offering();
    QCOMPARE(h.server.lastHeader(manifestPath, "cache-control"), QByteArray("no-cache"));
    QCOMPARE(updates->availableVersion(), QStringLiteral("1.3.0"));
    QCOMPARE(updates->notes(), QStringLiteral("Faster sync"));
}

void TestUpdateController::dismissalLastsUntilAnotherBuild_data() {
    QTest::addColumn<qint64>("nextBuild");
    QTest::addColumn<bool>("dismissed");
    QTest::newRow("same build") << qint64(4) << true;
    QTest::newRow("another build") << qint64(5) << false;
}

// The version changes to 1.3.1 in both rows while the build varies, which shows that the dismissal
// is tied to the build: with 4 it stays, with 5 it is lifted. The last comparison proves that the
// new manifest was taken over even where the dismissal stayed.
void TestUpdateController::dismissalLastsUntilAnotherBuild() {
    QFETCH(qint64, nextBuild);
    Harness h;
    auto updates = h.offering();
    updates->dismiss();
    QVERIFY(updates->dismissed());

    h.serveRelease(QStringLiteral("1.3.1"), nextBuild, sha256Hex(h.installer));
    QCoro::waitFor(updates->check());
    QTEST(updates->dismissed(), "dismissed");
    QCOMPARE(updates->availableVersion(), QStringLiteral("1.3.1"));
}

void TestUpdateController::startChecksNowAndPeriodically() {
    Harness h;
    UpdateEnvironment environment = h.environment();
    environment.checkInterval = 50ms;
    auto updates = h.controller(std::move(environment));
    updates->start();
    updates->start(); // a second start adds no second timer
    QTRY_COMPARE(updates->action(), UpdateAction::installNow);
    // One request comes from the immediate check and the others from the 50 ms timer. A lower
    // bound is used because the number of ticks depends on how busy the machine is.
    QTRY_VERIFY(h.server.requestCount(manifestPath) >= 3);
}

void TestUpdateController::deviceBinding() {
    Harness h;
    auto updates = h.offering();
    updates->bindDevice([] { return true; });
    QCOMPARE(updates->action(), UpdateAction::waitForTask);

    QSignalSpy changed(updates.get(), &UpdateController::changed);
    // Binding without arguments removes the busy test. The action moves from waiting to
    // installing, and that accounts for the single signal.
    updates->bindDevice();
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QCOMPARE(changed.count(), 1);

    // A busy test that fails counts as idle.
    updates->bindDevice([]() -> bool { throw std::runtime_error("no device"); });
    QCOMPARE(updates->action(), UpdateAction::installNow);
    // Still 1, because the failing test leaves the action as it was and an unchanged action sends
    // no signal.
    QCOMPARE(changed.count(), 1);
}

void TestUpdateController::successfulInstall_data() {
    // The codes are 0 for no hook, 1 for a hook that succeeds and 2 for one that throws after
    // recording its event.
    QTest::addColumn<int>("beforeExit");
    QTest::addColumn<QStringList>("events");
    QTest::newRow("no before-exit") << 0 << QStringList{"start", "exit 0"};
    QTest::newRow("before-exit runs before the exit") << 1 << QStringList{"start", "before-exit", "exit 0"};
    QTest::newRow("failing before-exit still exits") << 2 << QStringList{"start", "before-exit", "exit 0"};
}

void TestUpdateController::successfulInstall() {
    QFETCH(int, beforeExit);
    Harness h;
    auto updates = h.offering();
    if (beforeExit == 1)
        updates->bindDevice({}, [&h] { return appendAfterDelay(&h.events, QStringLiteral("before-exit")); });
    if (beforeExit == 2)
        updates->bindDevice({}, [&h] { return appendThenFail(&h.events, QStringLiteral("before-exit")); });
    QStringList statuses;
    connect(updates.get(), &UpdateController::changed, this, [&] {
        // Progress signals repeat the same status, so a text is stored only when it differs from
        // the last one. On an empty list the index is -1, for which value() returns an empty
        // string instead of failing.
        if (statuses.value(statuses.size() - 1) != updates->status())
            statuses << updates->status();
    });

    QCoro::waitFor(updates->updateNow());

    QTEST(h.events, "events");
    QCOMPARE(h.startedProgram, h.installerPath());
    QCOMPARE(h.startedArguments, (QStringList{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    QCOMPARE(statuses, (QStringList{QStringLiteral("Downloading 1.3.0\u2026"),
                                    QStringLiteral("Installing 1.3.0\u2026")}));
    // A successful run stays in the installing state, since the program is expected to end at this
    // point.
    QVERIFY(updates->installing());
    QFile file(h.installerPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), h.installer);
    QCOMPARE(updates->bytesReceived(), h.installer.size());
    QCOMPARE(updates->bytesTotal(), h.installer.size());
}

void TestUpdateController::downloadHttpError_data() {
    QTest::addColumn<bool>("fileBefore");
    QTest::newRow("no file before") << false;
    QTest::newRow("earlier file stays untouched") << true;
}

void TestUpdateController::downloadHttpError() {
    QFETCH(bool, fileBefore);
    Harness h;
    auto updates = h.offering();
    if (fileBefore) {
        // The file sits at the exact path the download would use. Leaving the block closes it, so
        // its content is on disk before the update begins.
        QFile earlier(h.installerPath());
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
    }
    h.server.setRoute(installerUrlPath, {404, "missing", LocalHttpServer::Route::complete, {}});

    QCoro::waitFor(updates->updateNow());

    QVERIFY(updates->status().startsWith(QStringLiteral("Update failed: ")));
    QVERIFY2(updates->status().contains(QStringLiteral("download: HTTP 404")), qPrintable(updates->status()));
    QVERIFY(!updates->installing());
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QVERIFY(h.events.isEmpty());
    // Covers both rows: a refused download leaves no new file behind, and it does not remove one
    // that was there.
    QCOMPARE(QFile::exists(h.installerPath()), fileBefore);
    if (fileBefore) {
        QFile earlier(h.installerPath());
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier"));
    }
}

void TestUpdateController::digestMismatchDeletesFile() {
    Harness h;
    // The installer route still serves the normal bytes, so the transfer completes and the failure
    // comes from comparing digests.
    h.serveRelease(QStringLiteral("1.3.0"), 4, sha256Hex("other bytes"));
    auto updates = h.offering();

    QCoro::waitFor(updates->updateNow());

    QCOMPARE(updates->status(), QStringLiteral("Update failed: the download is damaged (checksum mismatch)"));
    QVERIFY(!QFile::exists(h.installerPath()));
    QVERIFY(!updates->installing());
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QVERIFY(h.events.isEmpty());
}

void TestUpdateController::busyAfterDownloadWaits() {
    Harness h;
    auto updates = h.offering();
    updates->bindDevice([&h] { return h.busy; });
    // A task arrives while the installer is being downloaded.
    h.server.setRoute(installerUrlPath,
                      {200, h.installer, LocalHttpServer::Route::complete, [&h] { h.busy = true; }});

    QCoro::waitFor(updates->updateNow());

    QCOMPARE(updates->status(), QStringLiteral("Update after the running task finishes."));
    QCOMPARE(updates->action(), UpdateAction::waitForTask);
    QVERIFY(!updates->installing());
    QVERIFY(h.events.isEmpty());
    QVERIFY(QFile::exists(h.installerPath()));

    h.busy = false;
    // The flag is a plain bool that announces nothing, so the controller has to be told to ask
    // again. This also clears the waiting message.
    updates->refresh();
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QVERIFY(updates->status().isEmpty());
}

void TestUpdateController::secondUpdateNowIsIgnored() {
    Harness h;
    auto updates = h.offering();
    auto first = updates->updateNow();
    // The state is set before the first suspension, as the task runs straight away up to that
    // point. That is what lets the second call see an update in progress and finish without a
    // request of its own.
    QVERIFY(updates->installing());
    auto second = updates->updateNow();
    QCoro::waitFor(std::move(second));
    QCoro::waitFor(std::move(first));
    QCOMPARE(h.server.requestCount(installerUrlPath), 1);
    QCOMPARE(h.events, (QStringList{"start", "exit 0"}));
}

void TestUpdateController::stalledDownloadFails() {
    Harness h;
    h.server.setRoute(installerUrlPath, {200, h.installer, LocalHttpServer::Route::stallAfterHalf, {}});
    auto updates = h.offering();

    QCoro::waitFor(updates->updateNow());

    // Only the beginning is compared, since the rest of the text depends on the time limit.
    QVERIFY2(updates->status().startsWith(QStringLiteral("Update failed: download: no data received for ")),
             qPrintable(updates->status()));
    QVERIFY(!updates->installing());
    QCOMPARE(updates->action(), UpdateAction::installNow);
    QVERIFY(h.events.isEmpty());
    // The total is known even though half of the body is missing, so progress stops below 262144
    // of 262144 bytes.
    QCOMPARE(updates->bytesTotal(), h.installer.size());
    QVERIFY(updates->bytesReceived() < h.installer.size());
}

void TestUpdateController::failureText_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::newRow("plain") << "disk full"
                           << "Update failed: disk full";
    QTest::newRow("leading Bad state") << "Bad state: no space"
                                       << "Update failed: no space";
    // The first "Bad state: " is cut out wherever it stands, not just at the start, and later ones
    // remain: "x Bad state: y Bad state: z" becomes "x y Bad state: z".
    QTest::newRow("only the first Bad state") << "x Bad state: y Bad state: z"
                                              << "Update failed: x y Bad state: z";
}

void TestUpdateController::failureText() {
    QFETCH(QString, error);
    Harness h;
    UpdateEnvironment environment = h.environment();
    // Replaces the whole download step, so the text under test reaches the controller without any
    // transfer. The error is captured by value because the function is kept and called later.
    environment.download = [error](QUrl, QString, DownloadProgressFn) { return failingDownload(error); };
    auto updates = h.offering(std::move(environment));

    QCoro::waitFor(updates->updateNow());

    QTEST(updates->status(), "status");
    QVERIFY(!updates->installing());
}

void TestUpdateController::versionCannotLeaveTemporaryFolder() {
    Harness h;
    // Put into the file name unchecked, this version would climb two levels and end as
    // "evil+4.exe" beside the temporary folder instead of inside it.
    h.serveRelease(QStringLiteral("1.3.0/../../evil"), 4, sha256Hex(h.installer));
    auto updates = h.offering();

    QCoro::waitFor(updates->updateNow());

    QVERIFY2(updates->status().startsWith(QStringLiteral("Update failed: ")), qPrintable(updates->status()));
    // No request at all shows that the name is refused before the download begins, although the
    // check itself had accepted the manifest.
    QCOMPARE(h.server.requestCount(installerUrlPath), 0);
    QVERIFY(h.events.isEmpty());
}

// A check or a download that ends after the controller has gone changes nothing and touches nothing.
void TestUpdateController::operationsOutliveTheirController() {
    Harness h;
    h.server.setRoute(installerUrlPath, {200, h.installer, LocalHttpServer::Route::stallAfterHalf, {}});
    auto updates = h.offering();
    auto installing = updates->updateNow();
    // Set after the offer, which needed a real answer. From here the manifest request hangs as the
    // installer request does, so both tasks are suspended when the controller is destroyed.
    h.server.setRoute(manifestPath, {200, {}, LocalHttpServer::Route::neverAnswer, {}});
    auto checking = updates->check();
    updates.reset();

    // Both tasks must still run to their end without the controller, while the harness they report
    // to is alive. An entry in the event list would mean that the update had carried on.
    QCoro::waitFor(std::move(checking));
    QCoro::waitFor(std::move(installing));
    QVERIFY(h.events.isEmpty());
}

// Provides an application object without a graphical interface; the timers, sockets and awaited
// tasks need its event loop.
QTEST_GUILESS_MAIN(TestUpdateController)
#include "tst_updatecontroller.moc"
