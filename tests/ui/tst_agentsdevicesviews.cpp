// The agents and devices sections rendered in the root view over a scripted data layer: adding an agent
// through the dialog, dismissing it while the name check runs, deleting with and without confirmation;
// the device list in both layouts, this device shown first, the live command list redrawing a row in
// place, copying a result, the log line, and sending from a phone.

#include "sectionharness.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSignalSpy>

using namespace kb;
using namespace kb::test;

namespace {

QString textOf(QObject *item) {
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

const char *phoneCapabilities =
    "[\n"
    "    {\"platform\":\"mobile\",\"capability\":\"agents.manage\",\"allowed\":true},\n"
    "    {\"platform\":\"mobile\",\"capability\":\"agents.url\",\"allowed\":true},\n"
    "    {\"platform\":\"mobile\",\"capability\":\"research.local\",\"allowed\":true}]";

DeviceCommand command(const char *id, const char *status, const char *result = nullptr) {
    QByteArray json = QByteArray("{\"id\":\"") + id +
                      "\",\"device_id\":\"device-1\",\"kind\":\"ping\",\"status\":\"" + status +
                      "\",\"created_at\":\"2025-03-05T09:07:00Z\"";
    if (result)
        json += QByteArray(",\"result\":") + result;
    return commandRow(json + '}');
}

void thisDesktopAndAnother(ScriptedBackend &backend) {
    backend.devices = {
        deviceRow("{\"id\":\"device-2\",\"name\":\"OFFICE-PC\",\"platform\":\"windows\"}"),
        deviceRow("{\"id\":\"device-1\",\"name\":\"STUDIO\",\"platform\":\"windows\",\"last_seen\":\"2025-03-"
                  "05T09:07:00Z\"}"),
    };
}

} // namespace

class TestAgentsDevicesViews : public QObject {
    Q_OBJECT

    QUrl _opened;

public slots:
    void openUrl(const QUrl &url) { _opened = url; }

private slots:
    void initTestCase() { prepareViews(); }

    // --- agents ---

    void agentAddedInTheDialogAppearsInTheList() {
        Screens screens([](ScriptedBackend &backend) {
            backend.agents = {agentRow("{\"id\":\"a1\",\"kind\":\"url\",\"name\":\"Search\",\"config\":{"
                                       "\"url\":\"https://s.example\"}}")};
        });
        screens.openSection("agents");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-row-0")), viewWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(screens.inside("agent-row-0", "agent-subtitle")),
                                  QStringLiteral("url\nhttps://s.example"), viewWaitMs);

        screens.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-dialog")), viewWaitMs);
        QVERIFY(screens.shows(QStringLiteral("agent-kind"))); // this desktop is registered: both kinds
        QVERIFY(!screens.shows(QStringLiteral("agent-url-only-note")));
        QVERIFY(!screens.shows(QStringLiteral("agent-url-field")));
        *screens.check.answer = AgentNameCheck::passed(QStringLiteral("Writer"));
        screens.type(QStringLiteral("agent-name-field"), QStringLiteral(" Writer "));
        screens.type(QStringLiteral("agent-folder-field"), QStringLiteral("/srv/books"));
        screens.type(QStringLiteral("agent-agent-name-field"), QStringLiteral("writer"));
        screens.backend->agents.prepend(
            agentRow("{\"id\":\"a2\",\"kind\":\"local\",\"name\":\"Writer\",\"device_id\":\"device-1\","
                     "\"config\":{\"folder\":\"/srv/books\",\"agent\":\"Writer\"}}"));
        screens.backend->takeCalls();
        screens.backend->writes.closed = true;
        screens.click(QStringLiteral("agent-dialog-save"));

        // The insert is under way: it cannot be taken back, so the dialog cannot be closed until it ends.
        QTRY_COMPARE_WITH_TIMEOUT(screens.backend->calls.size(), 1, viewWaitMs);
        QTest::keyClick(screens.views->view.get(), Qt::Key_Escape);
        QTest::qWait(50);
        QVERIFY(screens.shows(QStringLiteral("agent-dialog")));
        screens.backend->writes.release();

        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("agent-dialog")), viewWaitMs);
        QCOMPARE(
            screens.backend->takeCalls(),
            (QStringList{"createAgent local Writer {\"folder\":\"/srv/books\",\"agent\":\"Writer\"} device-1",
                         "listAgents"}));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(screens.inside("agent-row-0", "agent-name")),
                                  QStringLiteral("Writer"), viewWaitMs);
        QCOMPARE(textOf(screens.inside("agent-row-0", "agent-subtitle")),
                 QStringLiteral("local - this device\n/srv/books (Writer)"));
    }

    void dialogClosedWhileTheNameCheckRunsCreatesNothing() {
        Screens screens;
        screens.openSection("agents");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agents-empty")), viewWaitMs);
        screens.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-dialog")), viewWaitMs);
        screens.type(QStringLiteral("agent-name-field"), QStringLiteral("Writer"));
        screens.type(QStringLiteral("agent-folder-field"), QStringLiteral("/srv/books"));
        screens.type(QStringLiteral("agent-agent-name-field"), QStringLiteral("writer"));
        screens.check.gate->closed = true;
        screens.backend->takeCalls();
        screens.click(QStringLiteral("agent-dialog-save"));
        QTRY_COMPARE_WITH_TIMEOUT(screens.check.asked->size(), 1, viewWaitMs);
        QVERIFY(!screens.find(QStringLiteral("agent-dialog-save"))->isEnabled());
        QVERIFY(!screens.find(QStringLiteral("agent-dialog-cancel"))->isEnabled());

        QTest::keyClick(screens.views->view.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("agent-dialog")), viewWaitMs);
        screens.check.gate->release();
        QTest::qWait(50);
        QCOMPARE(screens.backend->takeCalls(), QStringList());
        QVERIFY(screens.shows(QStringLiteral("agents-empty")));
    }

    void unregisteredDesktopOffersUrlAgentsOnly() {
        ViewHarness::Options options;
        options.signedIn = true;
        options.frame.deviceStartError = QStringLiteral("offline"); // never registers
        ViewHarness views(options);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("adaptive-shell")), viewWaitMs);
        views.click(QStringLiteral("nav-agents"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-agent")), viewWaitMs);
        views.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agent-dialog")), viewWaitMs);
        QVERIFY(views.shows(QStringLiteral("agent-url-only-note")));
        QVERIFY(views.shows(QStringLiteral("agent-url-field")));
        QVERIFY(!views.shows(QStringLiteral("agent-kind")));
        QVERIFY(!views.shows(QStringLiteral("agent-folder-field")));
    }

    void deleteAsksFirstAndReportsFailure() {
        Screens screens([](ScriptedBackend &backend) {
            backend.agents = {agentRow("{\"id\":\"a1\",\"kind\":\"url\",\"name\":\"Search\",\"config\":{"
                                       "\"url\":\"https://s.example\"}}")};
        });
        screens.openSection("agents");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("agent-row-0")), viewWaitMs);
        screens.backend->takeCalls();

        // Dismissed with Escape: nothing deleted.
        screens.views->click(screens.inside("agent-row-0", "agent-delete"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("delete-agent-dialog")), viewWaitMs);
        QTest::keyClick(screens.views->view.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!screens.shows(QStringLiteral("delete-agent-dialog")), viewWaitMs);
        QTest::qWait(20);
        QCOMPARE(screens.backend->takeCalls(), QStringList());

        // Confirmed, refused by the service: a snack, the row stays.
        screens.backend->writeFailure = QStringLiteral("permission denied for table agents");
        screens.views->click(screens.inside("agent-row-0", "agent-delete"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("delete-agent-confirm")), viewWaitMs);
        screens.click(QStringLiteral("delete-agent-confirm"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("snack")), viewWaitMs);
        QCOMPARE(screens.find(QStringLiteral("snack-area"))->property("message").toString(),
                 QStringLiteral("permission denied for table agents"));
        QCOMPARE(screens.backend->takeCalls(), QStringList{"deleteAgent a1"});
        QVERIFY(screens.shows(QStringLiteral("agent-row-0")));
    }

    // --- devices ---

    void wideLayoutShowsThisDesktopsLiveCommands() {
        Screens screens(thisDesktopAndAnother);
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-detail")), viewWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(screens.find(QStringLiteral("device-detail-name"))),
                                  QStringLiteral("STUDIO"), viewWaitMs);
        QCOMPARE(textOf(screens.find(QStringLiteral("device-detail-about"))),
                 QStringLiteral("This device. It runs the commands below."));
        QVERIFY(screens.find(QStringLiteral("device-row-1"))->property("shown").toBool());
        QVERIFY(!screens.find(QStringLiteral("device-row-0"))->property("shown").toBool());
        QVERIFY(!screens.shows(QStringLiteral("device-commands-buttons"))); // no sending on the desktop
        QVERIFY(screens.shows(QStringLiteral("commands-loading")));

        screens.backend->stream->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("commands-empty")), viewWaitMs);
        screens.backend->stream->deliver({command("c1", "pending")});
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("command-tile-0")), viewWaitMs);
        QQuickItem *tile = screens.find(QStringLiteral("command-tile-0"));
        QCOMPARE(screens.inside("command-tile-0", "command-status")->property("status").toString(),
                 QStringLiteral("pending"));
        QVERIFY(!ViewHarness::findItem(tile, QStringLiteral("command-copy"))->isVisible());

        screens.backend->stream->deliver({command("c1", "running")});
        QTRY_COMPARE_WITH_TIMEOUT(
            screens.inside("command-tile-0", "command-status")->property("status").toString(),
            QStringLiteral("running"), viewWaitMs);
        screens.backend->stream->deliver({command("c1", "done", "{\"pong\":true}")});
        QTRY_COMPARE_WITH_TIMEOUT(
            screens.inside("command-tile-0", "command-status")->property("status").toString(),
            QStringLiteral("done"), viewWaitMs);
        QCOMPARE(screens.find(QStringLiteral("command-tile-0")), tile); // the same row, redrawn in place
        QVERIFY(textOf(screens.inside("command-tile-0", "command-detail"))
                    .endsWith(QStringLiteral("\n{\"pong\":true}")));

        screens.views->click(ViewHarness::findItem(tile, QStringLiteral("command-copy")));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), QStringLiteral("{\"pong\":true}"),
                                  viewWaitMs);

        // Another desktop: a detail of its own with its own live list.
        QPointer<QQuickItem> detail = screens.find(QStringLiteral("device-detail"));
        screens.click(QStringLiteral("device-row-0"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(screens.find(QStringLiteral("device-detail-name"))),
                                  QStringLiteral("OFFICE-PC"), viewWaitMs);
        QCOMPARE(textOf(screens.find(QStringLiteral("device-detail-about"))), QStringLiteral("windows"));
        QTRY_VERIFY_WITH_TIMEOUT(!detail, viewWaitMs);
        QVERIFY(screens.backend->calls.contains(QStringLiteral("watchCommands device-2")));
    }

    void logLineIsSelectableAndOpensItsFolder() {
        Screens screens(thisDesktopAndAnother);
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("log-line")), viewWaitMs);
        QQuickItem *line = screens.find(QStringLiteral("log-line"));
        QCOMPARE(textOf(line), QStringLiteral("Log file: /tmp/kb-app.log"));
        QVERIFY(line->property("selectByMouse").toBool());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
        screens.views->click(line);
        QTRY_COMPARE_WITH_TIMEOUT(_opened, QUrl::fromLocalFile(QStringLiteral("/tmp")), viewWaitMs);
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void narrowLayoutPushesTheDetail() {
        Screens screens(thisDesktopAndAnother, KbPlatform::desktop, {}, QSize(800, 720));
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-row-1")), viewWaitMs);
        QVERIFY(!screens.find(QStringLiteral("device-detail"))); // the list alone
        QVERIFY(!screens.find(QStringLiteral("device-row-1"))->property("shown").toBool());
        screens.click(QStringLiteral("device-row-1"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-page")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-detail")), viewWaitMs);
        QCOMPARE(textOf(screens.find(QStringLiteral("device-page-title"))), QStringLiteral("STUDIO"));
        QVERIFY(screens.backend->stream && screens.backend->stream->started);
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("devices-stack"))->property("busy").toBool(),
                                 viewWaitMs); // no input while it moves
        screens.click(QStringLiteral("device-page-back"));
        QTRY_VERIFY_WITH_TIMEOUT(!screens.shows(QStringLiteral("device-page")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!screens.backend->stream,
                                 viewWaitMs); // the popped detail closed its live list
        QVERIFY(screens.shows(QStringLiteral("device-row-1")));
    }

    void aPhoneSendsCommands() {
        Screens screens(
            [](ScriptedBackend &backend) {
                thisDesktopAndAnother(backend);
                backend.kbs = {kbRow("{\"id\":\"kb-1\",\"name\":\"Birds\"}")};
                backend.agents = {agentRow("{\"id\":\"a-1\",\"kind\":\"local\",\"name\":\"Writer\",\"device_"
                                           "id\":\"device-2\",\"config\":{}}")};
            },
            KbPlatform::mobile, Capabilities::fromRows(parseJson(QByteArray(phoneCapabilities))));
        screens.openSection("devices");
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("device-commands-buttons")), viewWaitMs);
        QCOMPARE(textOf(screens.find(QStringLiteral("device-detail-name"))), QStringLiteral("OFFICE-PC"));
        screens.backend->takeCalls();

        screens.backend->writes.closed = true;
        screens.click(QStringLiteral("send-ping"));
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("send-ping"))->isEnabled(), viewWaitMs);
        for (const char *button : {"send-sync-agents", "send-run-research"})
            QVERIFY2(!screens.find(QString::fromLatin1(button))->isEnabled(), button);
        screens.click(QStringLiteral("send-sync-agents")); // disabled: nothing
        screens.backend->writes.release();
        QTRY_VERIFY_WITH_TIMEOUT(screens.find(QStringLiteral("send-ping"))->isEnabled(), viewWaitMs);
        QCOMPARE(screens.backend->takeCalls(), QStringList{"sendCommand device-2 ping {}"});

        screens.click(QStringLiteral("send-run-research"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("run-research-agent")), viewWaitMs);
        screens.click(QStringLiteral("run-research-send"));
        QTRY_VERIFY_WITH_TIMEOUT(screens.shows(QStringLiteral("run-research-error")), viewWaitMs);
        QCOMPARE(textOf(screens.find(QStringLiteral("run-research-error"))),
                 QStringLiteral("Pick an agent and a KB, and write a topic."));
        QMetaObject::invokeMethod(screens.find(QStringLiteral("run-research-agent")), "activated",
                                  Q_ARG(int, 0));
        QMetaObject::invokeMethod(screens.find(QStringLiteral("run-research-kb")), "activated",
                                  Q_ARG(int, 0));
        screens.type(QStringLiteral("run-research-topic"), QStringLiteral("Sea birds"));
        screens.click(QStringLiteral("run-research-send"));
        QTRY_VERIFY_WITH_TIMEOUT(!screens.find(QStringLiteral("run-research-dialog")), viewWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(
            screens.backend->calls.filter(QStringLiteral("sendCommand")),
            QStringList{"sendCommand device-2 run_research {\"kb_id\":\"kb-1\",\"topic\":\"Sea "
                        "birds\",\"agent_id\":\"a-1\"}"},
            viewWaitMs);
    }
};

QTEST_MAIN(TestAgentsDevicesViews)
#include "tst_agentsdevicesviews.moc"
