// The view models of the frame, sign-in page, banner, gate and shell against fakes at their seams.

#include "app/ui/appcontext.h"
#include "app/ui/authpagemodel.h"
#include "app/ui/shellmodel.h"
#include "app/ui/signedinframe.h"
#include "app/ui/updatebannermodel.h"
#include "fakes.h"
#include "fakeupdates.h"

#include <QCoroSignal>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kb;
using namespace kb::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(kb::Capabilities)

namespace {

struct Banner {
    bool shown;
    QString title;
    QString detail;
    bool canUpdate;
    bool canDismiss;
};

void compareBanner(const UpdateBannerModel &model, const Banner &expected, const char *state) {
    QVERIFY2(model.shown() == expected.shown, state);
    if (!expected.shown)
        return;
    QCOMPARE(model.title(), expected.title);
    QCOMPARE(model.detail(), expected.detail);
    QVERIFY2(model.canUpdate() == expected.canUpdate, state);
    QVERIFY2(model.canDismiss() == expected.canDismiss, state);
}

Capabilities rows(const char *json) {
    return Capabilities::fromRows(parseJson(QByteArray(json)));
}

struct Frame {
    Events events = std::make_shared<QStringList>();
    FakeSignIn *signIn = new FakeSignIn(events, true);
    FakeFrameServices *services = nullptr;
    std::unique_ptr<AppContext> app;
    std::unique_ptr<SignedInFrame> frame;

    Frame(FakeFrameSetup setup, UpdateController *updates = nullptr,
          KbPlatform platform = KbPlatform::desktop) {
        app = std::make_unique<AppContext>(signIn, updates, platform, [this, setup] {
            auto made = std::make_unique<FakeFrameServices>(events, setup);
            services = made.get();
            return made;
        });
        frame = std::make_unique<SignedInFrame>();
        frame->setApp(app.get());
        frame->start();
    }
    ~Frame() {
        frame.reset();
        waitForDeviceStops(events);
    }
    FakeDevice *device() const { return services->fakeDevice(); }
};

} // namespace

class TestViewModels : public QObject {
    Q_OBJECT

private slots:
    // --- sign-in page ---

    void signInPageWaitsThenReturnsToIdle() {
        auto events = std::make_shared<QStringList>();
        FakeSignIn signIn(events);
        AuthPageModel page;
        page.setSignIn(&signIn);
        QVERIFY(!page.busy() && page.error().isEmpty()); // idle
        page.google();
        QVERIFY(page.busy() && page.error().isEmpty()); // waiting for the browser
        signIn.finishSignIn();
        QTRY_VERIFY(!page.busy());
        QVERIFY(page.error().isEmpty());
        QVERIFY(signIn.isSignedIn());
    }

    void signInPageShowsEachErrorWordForWord_data() {
        QTest::addColumn<QString>("message");
        for (const char *message : {"Port 53682 is busy. Close the other sign-in window and try again.",
                                    "Could not open the browser for Google sign-in.",
                                    "Google sign-in was cancelled.", "Google sign-in timed out. Try again."})
            QTest::newRow(message) << QString::fromUtf8(message);
    }
    void signInPageShowsEachErrorWordForWord() {
        QFETCH(QString, message);
        auto events = std::make_shared<QStringList>();
        FakeSignIn signIn(events);
        AuthPageModel page;
        page.setSignIn(&signIn);
        page.google();
        signIn.failSignIn(message);
        QTRY_VERIFY(!page.busy());
        QCOMPARE(page.error(), message); // failed: the error, the button enabled again

        // A new attempt clears the error as soon as it starts.
        page.google();
        QVERIFY(page.busy());
        QCOMPARE(page.error(), QString());
        signIn.finishSignIn();
        QTRY_VERIFY(!page.busy());
    }

    void signInPageGoneBeforeTheAnswerChangesNothing() {
        auto events = std::make_shared<QStringList>();
        FakeSignIn signIn(events);
        auto page = std::make_unique<AuthPageModel>();
        page->setSignIn(&signIn);
        page->google();
        page.reset();
        signIn.failSignIn(QStringLiteral("Google sign-in was cancelled."));
        // The page's sign-in goes on with the answer, finds the page gone and ends.
        QTRY_COMPARE(signIn.signingIn, 0);
        QCOMPARE(*events, QStringList{QStringLiteral("signIn")});
    }

    // --- update banner: one controller through its states ---

    void bannerFollowsTheControllerStates() {
        Updates updates;
        UpdateBannerModel model;
        model.setController(updates.controller.get());
        const QString title = QStringLiteral("Update available 1.3.0");
        compareBanner(model, {false, {}, {}, false, false}, "no manifest");

        updates.check();
        compareBanner(model, {true, title, QStringLiteral("Faster sync"), true, true}, "offered");

        updates.controller->bindDevice([] { return true; });
        compareBanner(model,
                      {true, title, QStringLiteral("Update after the running task finishes."), false, true},
                      "waiting");
        updates.controller->bindDevice();
        compareBanner(model, {true, title, QStringLiteral("Faster sync"), true, true}, "offered again");

        model.updateNow();
        compareBanner(model, {true, title, QStringLiteral("Downloading 1.3.0\u2026"), false, false},
                      "downloading");
        QVERIFY(model.installing());
        QVERIFY(!model.progressKnown()); // size unknown: the bar runs
        QSignalSpy progress(&model, &UpdateBannerModel::progressChanged);
        updates.gate.report(50, 200);
        QCOMPARE(progress.size(), 1);
        QVERIFY(model.progressKnown());
        QCOMPARE(model.progress(), 0.25);
        model.dismiss(); // no effect while installing
        QVERIFY(model.shown());

        updates.gate.release(QStringLiteral("download: HTTP 404"));
        QTRY_VERIFY(!model.installing());
        compareBanner(model, {true, title, QStringLiteral("Update failed: download: HTTP 404"), true, true},
                      "failed");

        model.dismiss();
        compareBanner(model, {false, {}, {}, false, false}, "dismissed");
        updates.check(); // the same build again keeps it dismissed
        compareBanner(model, {false, {}, {}, false, false}, "dismissed after a check");
    }

    void bannerTitleAndDetailEdges_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::newRow("no notes: title alone") << "1.3.0"
                                               << ""
                                               << "Update available 1.3.0"
                                               << "";
        QTest::newRow("no version") << ""
                                    << "Notes"
                                    << "Update available "
                                    << "Notes";
    }
    void bannerTitleAndDetailEdges() {
        QFETCH(QString, version);
        QFETCH(QString, notes);
        Updates updates;
        updates.document = manifest(version, 4, notes);
        UpdateBannerModel model;
        model.setController(updates.controller.get());
        updates.check();
        QVERIFY(model.shown());
        QTEST(model.title(), "title");
        QTEST(model.detail(), "detail");
    }

    void bannerHiddenWhenNothingNewer() {
        Updates updates;
        updates.document = manifest(QStringLiteral("1.2.0"), 3, QStringLiteral("Same"));
        UpdateBannerModel model;
        model.setController(updates.controller.get());
        updates.check();
        QVERIFY(updates.controller->hasManifest());
        QVERIFY(!model.shown());
    }

    // --- gate ---

    void gateFollowsTheSignInState() {
        auto events = std::make_shared<QStringList>();
        FakeSignIn signIn(events, true);
        GateModel gate;
        QSignalSpy changes(&gate, &GateModel::signedInChanged);
        gate.setSignIn(&signIn);
        QVERIFY(gate.signedIn()); // the first decision comes from the current session
        signIn.setSignedIn(false);
        QVERIFY(!gate.signedIn());
        signIn.setSignedIn(true);
        QVERIFY(gate.signedIn());
        QCOMPARE(changes.size(), 3);
    }

    // --- shell ---

    void shellSectionsAndFirstSection_data() {
        QTest::addColumn<Capabilities>("capabilities");
        QTest::addColumn<int>("platform");
        QTest::addColumn<QStringList>("sections");
        QTest::addColumn<QString>("firstLabel");
        const int desktop = int(KbPlatform::desktop);
        QTest::newRow("built-in table on the desktop")
            << Capabilities::fallback() << desktop << QStringList{"kbs", "research", "agents", "devices"}
            << "KBs";
        QTest::newRow("built-in table on the web")
            << Capabilities::fallback() << int(KbPlatform::web) << QStringList{"kbs", "research"} << "KBs";
        QTest::newRow("without kb.read the first visible section opens")
            << rows(R"([{"platform":"desktop","capability":"agents.manage","allowed":true},
                        {"platform":"desktop","capability":"research.local","allowed":true}])")
            << desktop << QStringList{"agents", "devices"} << "Agents";
        QTest::newRow("only kb.read")
            << rows(R"([{"platform":"desktop","capability":"kb.read","allowed":true}])") << desktop
            << QStringList{"kbs"} << "KBs";
        QTest::newRow("platform names that match nothing: empty shell")
            << rows(R"([{"platform":"Desktop","capability":"kb.read","allowed":true}])") << desktop
            << QStringList{} << "";
    }
    void shellSectionsAndFirstSection() {
        QFETCH(Capabilities, capabilities);
        QFETCH(int, platform);
        QFETCH(QStringList, sections);
        FrameCapabilities loaded(capabilities);
        ShellModel shell;
        shell.setPlatform(platform);
        shell.setCapabilities(&loaded);
        QCOMPARE(shell.sectionNames(), sections);
        QCOMPARE(shell.empty(), sections.isEmpty());
        QCOMPARE(shell.index(), 0);
        QTEST(shell.currentLabel(), "firstLabel");
    }

    void shellKeepsItsSectionsAndVisits() {
        FrameCapabilities all(Capabilities::fallback());
        FrameCapabilities none(rows(R"([{"platform":"web","capability":"kb.read","allowed":true}])"));
        ShellModel shell;
        shell.setCapabilities(&all);
        shell.setCapabilities(&none); // later capabilities change nothing
        QCOMPARE(shell.sections().size(), 4);
        QCOMPARE(shell.visitedList(), (QVariantList{true, false, false, false}));
        shell.select(2);
        shell.select(0);
        shell.select(7); // out of range: ignored
        QCOMPARE(shell.index(), 0);
        QCOMPARE(shell.visitedList(), (QVariantList{true, false, true, false}));
    }

    // --- signed-in frame ---

    void frameStartsDeviceAndLoadsCapabilities() {
        Frame frame({});
        QVERIFY(frame.frame->hasDevice());
        QVERIFY(!frame.frame->ready());
        QCOMPARE(frame.frame->backend(), nullptr);
        QTRY_VERIFY(frame.frame->ready());
        QVERIFY(frame.frame->backend());
        QCOMPARE(frame.frame->userEmail(), QStringLiteral("alice@example.com"));
        QTRY_COMPARE(frame.frame->deviceIdText(), QStringLiteral("device-1"));
        QCOMPARE(frame.frame->deviceErrorText(), QString());
        QVERIFY(frame.events->contains(QStringLiteral("device.start")));
    }

    void frameShowsTheDeviceError() {
        FakeFrameSetup setup;
        setup.deviceStartError = QStringLiteral("not signed in");
        Frame frame(setup);
        QSignalSpy changes(frame.frame.get(), &SignedInFrame::deviceChanged);
        QTRY_COMPARE(frame.frame->deviceErrorText(), QStringLiteral("not signed in"));
        QVERIFY(changes.size() >= 1);
    }

    void signOutStopsTheDeviceFirst() {
        Frame frame({});
        QTRY_VERIFY(frame.frame->ready());
        frame.events->clear();
        QCoro::waitFor(frame.frame->_signOut());
        QCOMPARE(*frame.events, (QStringList{"device.stop", "device.stopped", "signOut"}));
        QVERIFY(!frame.signIn->isSignedIn());
    }

    void deviceChangesRedecideAndDisposalUnbinds() {
        Updates updates;
        updates.check();
        Frame frame({}, updates.controller.get());
        QTRY_VERIFY(frame.frame->ready());
        QCOMPARE(updates.controller->action(), UpdateAction::installNow);
        frame.device()->setBusy(true); // the frame refreshes the controller on every device change
        QCOMPARE(updates.controller->action(), UpdateAction::waitForTask);

        frame.events->clear();
        frame.frame.reset();
        // bindDevice() without arguments: no device to wait for, and the decision is taken again at once.
        QCOMPARE(updates.controller->action(), UpdateAction::installNow);
        QCOMPARE(frame.events->mid(0, 4),
                 (QStringList{"device.stop", "device.dispose", "frame.released", "device.destroyed"}));
    }

    void frameWithoutDeviceBindsNothing() {
        Updates updates;
        updates.check();
        updates.controller->bindDevice([] { return true; });
        FakeFrameSetup setup;
        setup.withDevice = false;
        Frame frame(setup, updates.controller.get(), KbPlatform::mobile);
        QTRY_VERIFY(frame.frame->ready());
        QVERIFY(!frame.frame->hasDevice());
        QCOMPARE(frame.frame->localAgentCheck(), nullptr);
        // What was bound before stays: the frame neither binds nor unbinds without a device service.
        QCOMPARE(updates.controller->action(), UpdateAction::waitForTask);
        frame.frame.reset();
        QCOMPARE(updates.controller->action(), UpdateAction::waitForTask);
    }
};

QTEST_GUILESS_MAIN(TestViewModels)
#include "tst_viewmodels.moc"
