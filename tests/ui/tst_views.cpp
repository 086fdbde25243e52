// The rendered root view over fakes: layouts, lazy sections, the account menu, the device bar, the gate,
// the banner's progress, messages and prompts, keyboard reach.

#include "app/core/connectionhealth.h"
#include "app/ui/uiactions.h"
#include "viewharness.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSignalSpy>

using namespace kb;
using namespace kb::test;

namespace {

ViewHarness::Options signedIn(FakeFrameSetup frame = {}) {
    ViewHarness::Options options;
    options.signedIn = true;
    options.frame = std::move(frame);
    return options;
}

QString textOf(QObject *item) {
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

} // namespace

class TestViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { prepareViews(); }

    void railFromWidth1024BarsBelow() {
        ViewHarness views(signedIn());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("adaptive-shell")), viewWaitMs);
        views.resize(1024, 700);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-rail")), viewWaitMs);
        QVERIFY(!views.find(QStringLiteral("top-bar")));
        QVERIFY(!views.find(QStringLiteral("bottom-bar")));

        views.resize(1023, 700);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("top-bar")), viewWaitMs);
        QVERIFY(views.shows(QStringLiteral("bottom-bar")));
        QVERIFY(!views.find(QStringLiteral("nav-rail")));
        QCOMPARE(textOf(views.find(QStringLiteral("top-bar-title"))), QStringLiteral("KBs"));
        views.click(QStringLiteral("nav-devices"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(views.find(QStringLiteral("top-bar-title"))),
                                  QStringLiteral("Devices"), viewWaitMs);
    }

    void sectionBuiltOnFirstVisitAndKeptAfterwards() {
        ViewHarness views(signedIn());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("section-kbs")), viewWaitMs);
        for (const char *name : {"section-research", "section-agents", "section-devices"})
            QVERIFY2(!views.find(QString::fromLatin1(name)), name); // never opened, never built

        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("section-research")), viewWaitMs);
        QQuickItem *research = views.find(QStringLiteral("section-research"));
        research->setProperty("visitMark", 7); // stands for the page's own state
        QVERIFY(!views.shows(QStringLiteral("section-kbs")));

        views.click(QStringLiteral("nav-kbs"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("section-kbs")), viewWaitMs);
        QVERIFY(!research->isVisible());
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(research->isVisible(), viewWaitMs);
        QCOMPARE(views.find(QStringLiteral("section-research")), research);
        QCOMPARE(research->property("visitMark").toInt(), 7);
        QVERIFY(!views.find(QStringLiteral("section-agents")));

        // Ctrl+4 opens the fourth section.
        QTest::keyClick(views.view.get(), Qt::Key_4, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("section-devices")), viewWaitMs);
    }

    void accountMenuEmailDoesNothingSignOutSignsOut() {
        ViewHarness views(signedIn());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("account-button")), viewWaitMs);
        views.click(QStringLiteral("account-button"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("account-email")), viewWaitMs);
        QQuickItem *email = views.find(QStringLiteral("account-email"));
        QCOMPARE(textOf(email), QStringLiteral("alice@example.com"));
        QVERIFY(!email->isEnabled());
        views.click(email);
        QTest::qWait(50);
        QVERIFY(views.signIn->isSignedIn());
        QVERIFY(views.shows(QStringLiteral("account-sign-out"))); // the menu is still open

        views.events->clear();
        views.click(QStringLiteral("account-sign-out"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("auth-page")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.events->contains(QStringLiteral("frame.released")), viewWaitMs);
        QCOMPARE(views.events->mid(0, 3), (QStringList{"device.stop", "device.stopped", "signOut"}));
        QVERIFY(!views.find(QStringLiteral("signed-in-frame")));

        // A new sign-in makes a new frame.
        views.signIn->setSignedIn(true);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("adaptive-shell")), viewWaitMs);
        QCOMPARE(views.framesMade, 2);
    }

    void deviceBarShowsTheErrorUntilAStartSucceeds() {
        FakeFrameSetup setup;
        setup.deviceStartError = QStringLiteral("not signed in");
        ViewHarness views(signedIn(setup));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("device-error-bar")), viewWaitMs);
        QQuickItem *bar = views.find(QStringLiteral("device-error-bar"));
        QCOMPARE(bar->width(), views.root()->width());
        QCOMPARE(bar->mapToScene(QPointF(0, bar->height())).y(), views.root()->height());
        auto texts = bar->findChildren<QQuickItem *>();
        QVERIFY(std::any_of(texts.begin(), texts.end(), [](QQuickItem *item) {
            return item->property("text").toString() == QStringLiteral("Device: not signed in");
        }));

        views.services->fakeDevice()->startError.reset();
        QCoro::waitFor(views.services->fakeDevice()->start());
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("device-error-bar")), viewWaitMs);
    }

    void emptyShellKeepsTheAccountMenu() {
        FakeFrameSetup setup;
        setup.capabilities = Capabilities::fromRows(
            parseJson(QByteArray(R"([{"platform":"Desktop","capability":"kb.read","allowed":true}])")));
        ViewHarness views(signedIn(setup));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("empty-shell")), viewWaitMs);
        QVERIFY(views.shows(QStringLiteral("empty-shell-notice")));
        QVERIFY(!views.find(QStringLiteral("nav-rail")));
        views.click(QStringLiteral("account-button"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("account-sign-out")), viewWaitMs);
        views.click(QStringLiteral("account-sign-out"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("auth-page")), viewWaitMs);
    }

    void bannerShowsDownloadProgress() {
        ViewHarness::Options options;
        options.withUpdates = true;
        ViewHarness views(options);
        // Not made at all while there is nothing to offer: the first page never waits for it.
        QVERIFY(!views.find(QStringLiteral("update-banner")));
        views.updates->check();
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("update-banner")), viewWaitMs);
        QVERIFY(!views.shows(QStringLiteral("update-progress")));
        views.click(QStringLiteral("update-now"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("update-progress")), viewWaitMs);
        QQuickItem *progress = views.find(QStringLiteral("update-progress"));
        QVERIFY(progress->property("indeterminate").toBool());
        QVERIFY(!views.find(QStringLiteral("update-now"))->isEnabled());
        QVERIFY(!views.find(QStringLiteral("update-dismiss"))->isEnabled());
        views.updates->gate.report(30, 120);
        QTRY_VERIFY_WITH_TIMEOUT(!progress->property("indeterminate").toBool(), viewWaitMs);
        QCOMPARE(progress->property("value").toDouble(), 0.25);
        views.updates->gate.release(QStringLiteral("download: HTTP 404"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("update-progress")), viewWaitMs);
        QCOMPARE(textOf(views.find(QStringLiteral("update-detail"))),
                 QStringLiteral("Update failed: download: HTTP 404"));
        views.click(QStringLiteral("update-dismiss"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.find(QStringLiteral("update-banner")), viewWaitMs);
    }

    void snackShowsOnlyTheLatestMessage() {
        ViewHarness views({});
        QQuickItem *anywhere = views.find(QStringLiteral("google-sign-in"));
        showSnack(anywhere, QStringLiteral("First"));
        showSnack(anywhere, QStringLiteral("Research queued."));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("snack")), viewWaitMs);
        QCOMPARE(views.find(QStringLiteral("snack-area"))->property("message").toString(),
                 QStringLiteral("Research queued."));
        // An item outside any window has no message area: nothing happens.
        QQuickItem loose;
        showSnack(&loose, QStringLiteral("lost"));
    }

    void askTextTrimsAndCancels_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("name") << "  Physics " << false << QVariant(QStringLiteral("Physics"));
        QTest::newRow("two blanks") << "  " << false << QVariant(QString());
        QTest::newRow("escape") << "Physics" << true << QVariant();
    }
    void askTextTrimsAndCancels() {
        QFETCH(QString, typed);
        QFETCH(bool, cancel);
        QFETCH(QVariant, expected);
        ViewHarness views({});
        std::optional<QVariant> answer;
        QVERIFY(askText(views.root(), [&answer](const QVariant &result) { answer = result; }));
        QTRY_VERIFY_WITH_TIMEOUT(views.view->activeFocusItem() &&
                                     views.view->activeFocusItem()->objectName() ==
                                         QStringLiteral("text-prompt-field"),
                                 viewWaitMs);
        for (const QChar character : typed)
            QTest::keyClick(views.view.get(), character.toLatin1());
        QTest::keyClick(views.view.get(), cancel ? Qt::Key_Escape : Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), viewWaitMs);
        QCOMPARE(answer->isNull(), expected.isNull());
        if (!expected.isNull())
            QCOMPARE(answer->toString(), expected.toString());
    }

    // The note takes no room while the connection is well, and reads "Reconnecting…" while it is not.
    void reconnectingNoteShowsOnlyWhileReconnecting() {
        QQuickView view;
        addViewImportPath(view.engine());
        ConnectionHealth health;
        QQmlComponent component(view.engine());
        component.setData("import QtQuick\nimport Tomevane.Theme\nimport Tomevane.Ui\n"
                          "Rectangle { id: box; required property QtObject health; width: 320; height: 120\n"
                          "  color: Theme.surface\n"
                          "  Column { width: parent.width\n"
                          "    ReconnectingNote { width: parent.width; health: box.health }\n"
                          "    Item { objectName: \"below\"; width: 10; height: 10 } } }\n",
                          QUrl());
        QObject *root =
            component.createWithInitialProperties({{QStringLiteral("health"), QVariant::fromValue(&health)}});
        QVERIFY2(root, qPrintable(component.errorString()));
        view.setContent(QUrl(), &component, root);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view, viewWaitMs));
        auto *note = root->findChild<QQuickItem *>(QStringLiteral("reconnecting-note"));
        auto *below = root->findChild<QQuickItem *>(QStringLiteral("below"));
        QVERIFY(note && below);
        QVERIFY(!note->isVisible());
        QCOMPARE(note->height(), 0.0);
        QCOMPARE(below->y(), 0.0);

        health.mark(QStringLiteral("commands"), true);
        QTRY_VERIFY_WITH_TIMEOUT(note->isVisible() && note->height() > 0, viewWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(below->y(), note->height(),
                                  viewWaitMs); // the column lays out on the next frame
        const QList<QQuickItem *> texts = note->childItems();
        QVERIFY(std::any_of(texts.begin(), texts.end(), [](QQuickItem *item) {
            return item->property("text").toString() == QStringLiteral("Reconnecting\u2026");
        }));
        // Drawn: the muted text colour shows inside the note.
        const QImage image = view.grabWindow();
        const qreal ratio = view.devicePixelRatio();
        bool drawn = false;
        for (int y = 0; y < int(note->height() * ratio) && !drawn; ++y)
            for (int x = 0; x < int(note->width() * ratio) && !drawn; ++x) {
                const QColor seen = image.pixelColor(x, y);
                drawn = qAbs(seen.red() - 0x9A) <= 6 && qAbs(seen.green() - 0x9F) <= 6 &&
                        qAbs(seen.blue() - 0xA6) <= 6;
            }
        QVERIFY(drawn);

        health.mark(QStringLiteral("commands"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!note->isVisible(), viewWaitMs);
        QCOMPARE(note->height(), 0.0);
        QTRY_COMPARE_WITH_TIMEOUT(below->y(), 0.0, viewWaitMs);
    }

    // Each page a user can meet, its controls in the order Tab reaches them.
    void everyControlIsReachedWithTabAndNamed_data() {
        QTest::addColumn<QString>("scene");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("controls");
        QTest::newRow("shell") << "shell"
                               << "nav-rail"
                               << QStringList{"nav-kbs", "nav-research", "nav-agents", "nav-devices",
                                              "account-button"};
        QTest::newRow("sign-in page") << "sign-in"
                                      << "auth-page" << QStringList{"google-sign-in"};
        QTest::newRow("update banner over the sign-in page")
            << "banner"
            << "update-banner" << QStringList{"update-now", "update-dismiss", "google-sign-in"};
        QTest::newRow("empty shell") << "empty shell"
                                     << "empty-shell" << QStringList{"account-button"};
    }
    void everyControlIsReachedWithTabAndNamed() {
        QFETCH(QString, scene);
        QFETCH(QString, shown);
        QFETCH(QStringList, controls);
        ViewHarness::Options options;
        if (scene == QStringLiteral("shell") || scene == QStringLiteral("empty shell"))
            options = signedIn();
        if (scene == QStringLiteral("empty shell"))
            options.frame.capabilities = Capabilities::fromRows(
                parseJson(QByteArray(R"([{"platform":"Desktop","capability":"kb.read","allowed":true}])")));
        options.withUpdates = scene == QStringLiteral("banner");
        ViewHarness views(options);
        if (views.updates)
            views.updates->check();
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(shown), viewWaitMs);

        QStringList reached;
        for (int step = 0; step < 2 * controls.size() + 2; ++step) {
            QTest::keyClick(views.view.get(), Qt::Key_Tab);
            QQuickItem *focused = views.view->activeFocusItem();
            if (!focused)
                continue;
            reached.append(focused->objectName());
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(focused);
            QVERIFY2(accessible && !accessible->text(QAccessible::Name).isEmpty(),
                     qPrintable(focused->objectName()));
        }
        for (const QString &name : std::as_const(controls))
            QVERIFY2(reached.contains(name), qPrintable(reached.join(',')));
    }
};

QTEST_MAIN(TestViews)
#include "tst_views.moc"
