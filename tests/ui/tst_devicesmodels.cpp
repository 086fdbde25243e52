// The devices section's view models against a scripted data layer: the device rows and the shown device,
// refreshing, the log line, the detail's header, who may send and how a send goes, the command list
// changing row by row as the live list delivers, the result line of each kind of result, and the
// run-research dialog's payload.

#include "agentdevicefakes.h"
#include "app/ui/devices/commandlistmodel.h"
#include "app/ui/devices/commandresult.h"
#include "app/ui/devices/devicedetailmodel.h"
#include "app/ui/devices/devicessectionmodel.h"
#include "app/ui/devices/runresearchdialogmodel.h"
#include "app/ui/viewformat.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace kb::test;

namespace {

Capabilities capabilityRows(const char *json) {
    return Capabilities::fromRows(parseJson(QByteArray(json)));
}

const Device older = deviceRow("{\"id\":\"d-old\",\"name\":\"OFFICE-PC\",\"platform\":\"windows\"}");
const Device mine = deviceRow(
    "{\"id\":\"d-mine\",\"name\":\"STUDIO\",\"platform\":\"windows\",\"last_seen\":\"2025-03-05T09:07:00\"}");
const Device newest = deviceRow("{\"id\":\"d-new\",\"name\":\"LAPTOP\",\"platform\":\"windows\"}");

struct Section {
    ScriptedBackend backend;
    FrameCapabilities capabilities{Capabilities::fallback()};
    DevicesSectionModel model;

    Section(bool wide, QString deviceId, KbPlatform platform = KbPlatform::desktop) {
        backend.devices = {newest, mine, older};
        model.setBackend(&backend);
        model.setPlatform(int(platform));
        model.setCapabilities(&capabilities);
        model.setWide(wide);
        model.setDeviceId(deviceId);
    }
    void build() {
        model.componentComplete();
        QTRY_VERIFY(!model.loading());
    }
};

QStringList statusesOf(const CommandListModel &list) {
    QStringList rows;
    for (int row = 0; row < list.rowCount(); ++row) {
        const QModelIndex index = list.index(row);
        rows << index.data(CommandListModel::IdRole).toString() + QLatin1Char(':') +
                    index.data(CommandListModel::StatusRole).toString();
    }
    return rows;
}

DeviceCommand command(const char *id, const char *status, const char *kind = "ping",
                      const char *result = nullptr) {
    QByteArray json = QByteArray("{\"id\":\"") + id + "\",\"device_id\":\"d-mine\",\"kind\":\"" + kind +
                      "\",\"status\":\"" + status + "\",\"created_at\":\"2025-03-05T09:07:00\"";
    if (result)
        json += QByteArray(",\"result\":") + result;
    return commandRow(json + '}');
}

struct Detail {
    ScriptedBackend backend;
    DeviceDetailModel model;

    explicit Detail(bool canSend = true) {
        model.setBackend(&backend);
        model.setDeviceId(QStringLiteral("d-mine"));
        model.setCanSend(canSend);
        model.componentComplete();
    }
};

} // namespace

class TestDevicesModels : public QObject {
    Q_OBJECT

    QUrl _opened;

public slots:
    void openUrl(const QUrl &url) { _opened = url; }

private slots:
    // --- the device list ---

    void rowsSayWhichIsThisDeviceAndWhenEachWasSeen() {
        Section section(true, QStringLiteral("d-mine"));
        section.build();
        const QAbstractItemModel *list = section.model.devices();
        const QString seen = QStringLiteral("seen ") + shortDate(mine.lastSeen);
        QCOMPARE(seen, QStringLiteral("seen 2025-03-05 09:07")); // a time without zone is local time
        QCOMPARE(list->index(0, 0).data(DeviceListModel::SubtitleRole).toString(), QStringLiteral("windows"));
        QCOMPARE(list->index(0, 0).data(DeviceListModel::ThreeLineRole).toBool(), false);
        QCOMPARE(list->index(1, 0).data(DeviceListModel::SubtitleRole).toString(),
                 QStringLiteral("windows - this device\n") + seen);
        QCOMPARE(list->index(1, 0).data(DeviceListModel::ThreeLineRole).toBool(), true);
        QCOMPARE(list->index(2, 0).data(DeviceListModel::NameRole).toString(), QStringLiteral("OFFICE-PC"));
    }

    void shownDevice_data() {
        QTest::addColumn<bool>("wide");
        QTest::addColumn<QString>("thisDevice");
        QTest::addColumn<int>("openRow"); // -1: nothing opened
        QTest::addColumn<bool>("emptyList");
        QTest::addColumn<QString>("shown");

        QTest::newRow("this device, though not the first row") << true << "d-mine" << -1 << false << "d-mine";
        QTest::newRow("the selected one wins") << true << "d-mine" << 2 << false << "d-old";
        QTest::newRow("no device of ours: the first") << true << "d-gone" << -1 << false << "d-new";
        QTest::newRow("not registered: the first") << true << "" << -1 << false << "d-new";
        QTest::newRow("narrow: none") << false << "d-mine" << 2 << false << "";
        QTest::newRow("empty list: none") << true << "d-mine" << -1 << true << "";
    }

    void shownDevice() {
        QFETCH(bool, wide);
        QFETCH(QString, thisDevice);
        QFETCH(int, openRow);
        QFETCH(bool, emptyList);
        QFETCH(QString, shown);

        Section section(wide, thisDevice);
        if (emptyList)
            section.backend.devices.clear();
        section.build();
        QAbstractItemModelTester tester(section.model.devices());
        if (openRow >= 0)
            section.model.open(openRow);
        QCOMPARE(section.model.shownDeviceId(), shown);
        const int row = section.model.shownRow();
        QCOMPARE(row >= 0 ? section.model.devices()->index(row, 0).data(DeviceListModel::IdRole).toString()
                          : QString(),
                 shown);
        // Exactly the shown row is drawn selected.
        for (int at = 0; at < section.model.devices()->rowCount(); ++at)
            QCOMPARE(section.model.devices()->index(at, 0).data(DeviceListModel::ShownRole).toBool(),
                     at == row);
    }

    void detailIsRebuiltOnlyForAnotherDevice() {
        Section section(true, QStringLiteral("d-mine"));
        section.build();
        QSignalSpy another(&section.model, &DevicesSectionModel::shownDeviceIdChanged);
        section.model.reload();
        QTRY_VERIFY(!section.model.loading());
        QCOMPARE(another.size(), 0); // same device after Refresh: the detail and its live list stay
        section.model.open(0);
        QCOMPARE(another.size(), 1);
        section.model.reload(); // the selection stays across a reload
        QTRY_VERIFY(!section.model.loading());
        QCOMPARE(section.model.shownDeviceId(), QStringLiteral("d-new"));
        QCOMPARE(section.backend.takeCalls(), (QStringList{"listDevices", "listDevices", "listDevices"}));
    }

    void narrowOpenAsksForThePage() {
        Section section(false, QStringLiteral("d-mine"));
        section.build();
        QSignalSpy pages(&section.model, &DevicesSectionModel::openPage);
        section.model.open(1);
        QCOMPARE(pages.size(), 1);
        const QVariantMap device = pages.first().first().toMap();
        QCOMPARE(device.value("id").toString(), QStringLiteral("d-mine"));
        QCOMPARE(device.value("name").toString(), QStringLiteral("STUDIO"));
        QCOMPARE(device.value("isThisDevice").toBool(), true);
        QCOMPARE(section.model.shownDeviceId(), QString());
    }

    void refreshesOnItsOwnOnceThisDesktopHasRegistered() {
        Section section(true, QString());
        section.backend.devices.clear();
        section.build();
        QVERIFY(section.model.empty());
        QCOMPARE(section.model.emptyText(), QStringLiteral("This device registers itself after sign-in."));

        section.backend.devices = {mine};
        section.model.setDeviceId(QStringLiteral("d-mine"));
        QTRY_VERIFY(!section.model.loading());
        QCOMPARE(section.backend.takeCalls(), (QStringList{"listDevices", "listDevices"}));
        QCOMPARE(section.model.shownDeviceId(), QStringLiteral("d-mine"));
        QCOMPARE(section.model.shownDevice().value("isThisDevice").toBool(), true);
    }

    void emptyHintAndFailure() {
        Section phone(true, QString(), KbPlatform::mobile);
        phone.backend.devices.clear();
        phone.build();
        QCOMPARE(phone.model.emptyText(),
                 QStringLiteral("No desktop yet. Install the desktop app and sign in there."));

        Section failing(true, QString());
        failing.backend.listFailure = QStringLiteral("JWT expired");
        failing.build();
        QCOMPARE(failing.model.error(), QStringLiteral("JWT expired"));
        QVERIFY(!failing.model.empty());
    }

    void logLineOpensTheLogsFolder() {
        QCOMPARE(folderOfPath(QStringLiteral("C:\\Users\\ann\\AppData\\Roaming\\Tomevane\\kb-app.log")),
                 QStringLiteral("C:\\Users\\ann\\AppData\\Roaming\\Tomevane"));
        QCOMPARE(folderOfPath(QStringLiteral("/home/ann/.local/share/Tomevane/kb-app.log")),
                 QStringLiteral("/home/ann/.local/share/Tomevane"));
        QCOMPARE(folderOfPath(QStringLiteral("kb-app.log")), QString());

        Section section(true, QString());
        QCOMPARE(section.model.logLine(), QString());
        section.model.setLogPath(QStringLiteral("/home/ann/.local/share/Tomevane/kb-app.log"));
        QCOMPARE(section.model.logLine(),
                 QStringLiteral("Log file: /home/ann/.local/share/Tomevane/kb-app.log"));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
        section.model.openLogFolder();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(_opened, QUrl::fromLocalFile(QStringLiteral("/home/ann/.local/share/Tomevane")));
    }

    // --- who may send ---

    void onlyAPhoneWithResearchLocalSends_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<bool>("canSend");

        const QString on =
            QStringLiteral("[{\"platform\":\"mobile\",\"capability\":\"research.local\",\"allowed\":true},\n"
                           "                                              "
                           "{\"platform\":\"desktop\",\"capability\":\"research.local\",\"allowed\":true}]");
        QTest::newRow("mobile, research.local on") << int(KbPlatform::mobile) << on << true;
        QTest::newRow("mobile, research.local off")
            << int(KbPlatform::mobile)
            << "[{\"platform\":\"mobile\",\"capability\":\"kb.read\",\"allowed\":true}]" << false;
        QTest::newRow("desktop, research.local on") << int(KbPlatform::desktop) << on << false;
        QTest::newRow("web") << int(KbPlatform::web) << on << false;
    }

    void onlyAPhoneWithResearchLocalSends() {
        QFETCH(int, platform);
        QFETCH(QString, capabilities);
        QFETCH(bool, canSend);

        Section section(true, QString(), KbPlatform(platform));
        FrameCapabilities caps(capabilityRows(capabilities.toUtf8().constData()));
        section.model.setCapabilities(&caps);
        QCOMPARE(section.model.canSend(), canSend);

        // The detail sends only when it was told it may.
        Detail detail(section.model.canSend());
        detail.model.ping();
        QTRY_VERIFY(!detail.model.sending());
        QCOMPARE(detail.backend.calls.filter(QStringLiteral("sendCommand")).size(), canSend ? 1 : 0);
    }

    // --- the detail ---

    void headerSaysWhetherItIsThisDevice() {
        DeviceDetailModel detail;
        detail.setPlatform(QStringLiteral("windows"));
        QCOMPARE(detail.headerText(), QStringLiteral("windows"));
        detail.setThisDevice(true);
        QCOMPARE(detail.headerText(), QStringLiteral("This device. It runs the commands below."));
    }

    void sendsOneAtATimeAndReportsFailures() {
        Detail detail;
        QSignalSpy messages(&detail.model, &DeviceDetailModel::message);
        detail.backend.writes.closed = true;
        detail.model.ping();
        QVERIFY(detail.model.sending());
        detail.model.syncAgents(); // a second press while the first is under way: nothing
        detail.model.ping();
        detail.backend.writes.release();
        QTRY_VERIFY(!detail.model.sending());
        detail.model.syncAgents();
        QTRY_VERIFY(!detail.model.sending());
        QCOMPARE(detail.backend.calls.filter(QStringLiteral("sendCommand")),
                 (QStringList{"sendCommand d-mine ping {}", "sendCommand d-mine sync_agents {}"}));
        QCOMPARE(messages.size(), 0); // no success message: the command shows in the list

        detail.backend.writeFailure = QStringLiteral("new row violates row-level security policy");
        detail.model.ping();
        QTRY_VERIFY(!detail.model.sending()); // the buttons come back
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().first().toString(),
                 QStringLiteral("new row violates row-level security policy"));
    }

    void commandListChangesRowByRow() {
        Detail detail;
        CommandListModel *list = detail.model.commands();
        QAbstractItemModelTester tester(list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(list, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(list, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(list, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(list, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(list, &QAbstractItemModel::dataChanged);
        QCOMPARE(detail.backend.takeCalls(), QStringList{"watchCommands d-mine"});
        QVERIFY(detail.model.waiting());
        QVERIFY(detail.backend.stream->started);

        detail.backend.stream->deliver({});
        QVERIFY(!detail.model.waiting());
        QVERIFY(detail.model.empty());

        detail.backend.stream->deliver({command("c2", "pending"), command("c1", "done")});
        QCOMPARE(statusesOf(*list), (QStringList{"c2:pending", "c1:done"}));
        QCOMPARE(inserted.size(), 1); // both in one run

        // The claim: only that row's status changes.
        detail.backend.stream->deliver({command("c2", "running"), command("c1", "done")});
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>{CommandListModel::StatusRole});

        // The finish writes the result with the status.
        detail.backend.stream->deliver({command("c3", "pending"),
                                        command("c2", "done", "ping", "{\"pong\":true}"),
                                        command("c1", "done")});
        QCOMPARE(statusesOf(*list), (QStringList{"c3:pending", "c2:done", "c1:done"}));
        QCOMPARE(list->index(1).data(CommandListModel::ResultRole).toString(),
                 QStringLiteral("{\"pong\":true}"));
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.last().at(2).value<QList<int>>(),
                 (QList<int>{CommandListModel::StatusRole, CommandListModel::ResultRole}));

        // The same list again changes nothing.
        detail.backend.stream->deliver({command("c3", "pending"),
                                        command("c2", "done", "ping", "{\"pong\":true}"),
                                        command("c1", "done")});
        QCOMPARE(changed.size(), 2);

        // A deleted row goes; an order that changed moves rows instead of rebuilding them.
        detail.backend.stream->deliver({command("c1", "done"), command("c3", "pending")});
        QCOMPARE(statusesOf(*list), (QStringList{"c1:done", "c3:pending"}));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(moved.size(), 1);
        QCOMPARE(resets.size(), 0);

        // A repeated id is shown once.
        detail.backend.stream->deliver(
            {command("c4", "pending"), command("c4", "running"), command("c1", "done")});
        QCOMPARE(statusesOf(*list), (QStringList{"c4:pending", "c1:done"}));
        QCOMPARE(resets.size(), 0);
    }

    // The live list's one-row changes: only the changed roles of that row redraw, a new command goes in
    // on its own, and a change that does not fit the rows is taken as its whole list.
    void liveChangesReachOneRow() {
        Detail detail;
        CommandListModel *list = detail.model.commands();
        QAbstractItemModelTester tester(list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        detail.backend.stream->deliver({command("c2", "pending"), command("c1", "done")});
        QSignalSpy resets(list, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(list, &QAbstractItemModel::rowsInserted);
        QSignalSpy moved(list, &QAbstractItemModel::rowsMoved);
        QSignalSpy changed(list, &QAbstractItemModel::dataChanged);

        detail.backend.stream->deliverChange({command("c2", "running"), command("c1", "done")}, {"c2", 0, 0});
        QCOMPARE(statusesOf(*list), (QStringList{"c2:running", "c1:done"}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>{CommandListModel::StatusRole});

        detail.backend.stream->deliverChange(
            {command("c3", "pending"), command("c2", "running"), command("c1", "done")}, {"c3", -1, 0});
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), 0);

        // Rows the list never had: the change's place is stale, the whole list is applied instead.
        detail.backend.stream->deliverChange({command("c1", "done"), command("c3", "pending")}, {"c1", 3, 0});
        QCOMPARE(statusesOf(*list), (QStringList{"c1:done", "c3:pending"}));
        QCOMPARE(moved.size(), 1);
        QCOMPARE(resets.size(), 0);
    }

    void streamFailureShowsInPlaceOfTheList() {
        Detail detail;
        emit detail.backend.stream->error(QStringLiteral("channel error"));
        QCOMPARE(detail.model.error(), QStringLiteral("channel error"));
        QVERIFY(!detail.model.empty());
    }

    void theDetailClosesItsLiveListWhenItGoes() {
        ScriptedBackend backend;
        {
            DeviceDetailModel detail;
            detail.setBackend(&backend);
            detail.setDeviceId(QStringLiteral("d-mine"));
            detail.componentComplete();
            QVERIFY(backend.stream);
        }
        QVERIFY(!backend.stream); // the stream went with the detail
    }

    void copiesTheWholeResult() {
        Detail detail;
        const QString longAnswer(300, QLatin1Char('x'));
        detail.backend.stream->deliver(
            {command("c1", "done", "run_research",
                     (QByteArray("{\"exit_code\":0,\"output\":{\"result\":\"") + longAnswer.toUtf8() + "\"}}")
                         .constData())});
        QCOMPARE(detail.model.commands()->index(0).data(CommandListModel::ResultRole).toString().size(), 243);
        QSignalSpy messages(&detail.model, &DeviceDetailModel::message);
        detail.model.copyResult(0);
        QCOMPARE(QGuiApplication::clipboard()->text(), longAnswer);
        QCOMPARE(messages.size(), 1);
    }

    // --- the result line ---

    void resultText_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("result"); // JSON, or empty for none
        QTest::addColumn<QString>("text");

        const QString longAnswer(250, QLatin1Char('a'));
        QTest::newRow("no result") << "ping"
                                   << ""
                                   << "";
        QTest::newRow("result not an object") << "ping"
                                              << "\"oops\""
                                              << "";
        QTest::newRow("error wins") << "run_research"
                                    << "{\"error\":\"timeout after 15 minutes\",\"exit_code\":-1}"
                                    << "timeout after 15 minutes";
        QTest::newRow("error as its text form") << "agent_task"
                                                << "{\"error\":42}"
                                                << "42";
        QTest::newRow("null error is no error") << "ping"
                                                << "{\"error\":null,\"pong\":true}"
                                                << "{\"error\":null,\"pong\":true}";
        QTest::newRow("ping done") << "ping"
                                   << "{\"pong\":true}"
                                   << "{\"pong\":true}";
        QTest::newRow("sync_agents done") << "sync_agents"
                                          << "{\"count\":2}"
                                          << "{\"count\":2}";
        QTest::newRow("other kinds whole, uncut") << "agent_task" << ("{\"stdout\":\"" + longAnswer + "\"}")
                                                  << ("{\"stdout\":\"" + longAnswer + "\"}");
        QTest::newRow("research answer") << "run_research"
                                         << "{\"exit_code\":0,\"output\":{\"result\":\"Done: 12 nodes\"}}"
                                         << "Done: 12 nodes";
        QTest::newRow("research answer not text") << "run_research"
                                                  << "{\"output\":{\"result\":{\"n\":1}}}"
                                                  << "{\"n\":1}";
        QTest::newRow("research null answer: whole output") << "run_research"
                                                            << "{\"output\":{\"result\":null,\"cost\":1}}"
                                                            << "{\"result\":null,\"cost\":1}";
        QTest::newRow("research output text") << "run_research"
                                              << "{\"exit_code\":0,\"output\":\"plain words\"}"
                                              << "\"plain words\"";
        QTest::newRow("research output missing") << "run_research"
                                                 << "{\"exit_code\":3}"
                                                 << "null";
        QTest::newRow("research exactly 240")
            << "run_research" << ("{\"output\":{\"result\":\"" + QString(240, 'b') + "\"}}")
            << QString(240, 'b');
        QTest::newRow("research cut at 240")
            << "run_research" << ("{\"output\":{\"result\":\"" + longAnswer + "\"}}")
            << QString(240, 'a') + "...";
        QTest::newRow("cut never splits a character")
            << "run_research"
            << ("{\"output\":{\"result\":\"" + QString(239, 'c') + QString::fromUtf8("😀😀") + "\"}}")
            << QString(239, 'c') + "...";
    }

    void resultText() {
        QFETCH(QString, kind);
        QFETCH(QString, result);
        QFETCH(QString, text);
        QByteArray json =
            "{\"id\":\"c1\",\"device_id\":\"d\",\"kind\":\"" + kind.toUtf8() + "\",\"status\":\"done\"";
        if (!result.isEmpty())
            json += ",\"result\":" + result.toUtf8();
        QCOMPARE(commandResultText(commandRow(json + '}')), text);
    }

    // --- the run-research dialog ---

    void runResearchDialogComposesThePayload() {
        ScriptedBackend backend;
        backend.kbs = {kbRow("{\"id\":\"kb-1\",\"name\":\"Birds\"}"),
                       kbRow("{\"id\":\"kb-2\",\"name\":\"Ships\"}")};
        backend.agents = {
            agentRow("{\"id\":\"a-url\",\"kind\":\"url\",\"name\":\"Web\",\"config\":{}}"),
            agentRow("{\"id\":\"a-other\",\"kind\":\"local\",\"name\":\"Far\",\"device_id\":\"d-old\","
                     "\"config\":{}}"),
            agentRow("{\"id\":\"a-1\",\"kind\":\"local\",\"name\":\"Writer\",\"device_id\":\"d-mine\","
                     "\"config\":{}}"),
            agentRow("{\"id\":\"a-2\",\"kind\":\"local\",\"name\":\"Critic\",\"device_id\":\"d-mine\","
                     "\"config\":{}}"),
        };
        RunResearchDialogModel dialog;
        dialog.setBackend(&backend);
        dialog.setDeviceId(QStringLiteral("d-mine"));
        QSignalSpy answered(&dialog, &RunResearchDialogModel::answered);
        dialog.send(); // enabled while loading too: nothing chosen yet
        QCOMPARE(dialog.error(), QStringLiteral("Pick an agent and a KB, and write a topic."));
        dialog.componentComplete();
        QTRY_VERIFY(!dialog.loading());
        QCOMPARE(backend.takeCalls(), (QStringList{"listKbs", "listAgents"}));
        QCOMPARE(dialog.agentNames(), (QStringList{"Writer", "Critic"})); // this desktop's local agents
        QCOMPARE(dialog.kbNames(), (QStringList{"Birds", "Ships"}));
        QCOMPARE(dialog.agentIndex(), -1);
        QCOMPARE(dialog.kbIndex(), -1);

        dialog.setAgentIndex(1);
        dialog.setKbIndex(0);
        dialog.setTopic(QStringLiteral("  ab  ")); // two characters once trimmed
        dialog.send();
        QCOMPARE(answered.size(), 0);
        dialog.setTopic(QStringLiteral("  Sea birds of the north  "));
        dialog.send();
        QCOMPARE(answered.size(), 1);
        QCOMPARE(
            QString::fromUtf8(toJsonBytes(*dialog.payload())),
            QStringLiteral("{\"kb_id\":\"kb-1\",\"topic\":\"Sea birds of the north\",\"agent_id\":\"a-2\"}"));

        // The detail sends what the dialog answered.
        Detail detail;
        detail.model.sendResearch(&dialog);
        QTRY_VERIFY(!detail.model.sending());
        QCOMPARE(detail.backend.calls.last(),
                 QStringLiteral("sendCommand d-mine run_research {\"kb_id\":\"kb-1\",\"topic\":\"Sea birds "
                                "of the north\",\"agent_id\":\"a-2\"}"));
    }

    void runResearchDialogWithoutAgentsOrWithAFailedLoad() {
        ScriptedBackend backend;
        backend.agents = {agentRow("{\"id\":\"a-other\",\"kind\":\"local\",\"name\":\"Far\",\"device_id\":"
                                   "\"d-old\",\"config\":{}}")};
        RunResearchDialogModel dialog;
        dialog.setBackend(&backend);
        dialog.setDeviceId(QStringLiteral("d-mine"));
        dialog.componentComplete();
        QTRY_VERIFY(!dialog.loading());
        QVERIFY(dialog.noAgent());
        QSignalSpy answered(&dialog, &RunResearchDialogModel::answered);
        dialog.setTopic(QStringLiteral("Anything at all"));
        dialog.send();
        QCOMPARE(answered.size(), 0);

        ScriptedBackend failing;
        failing.listFailure = QStringLiteral("relation \"kbs\" does not exist");
        RunResearchDialogModel broken;
        broken.setBackend(&failing);
        broken.componentComplete();
        QTRY_VERIFY(!broken.loading());
        QCOMPARE(broken.loadError(), QStringLiteral("relation \"kbs\" does not exist"));
        QVERIFY(!broken.noAgent());
        QCOMPARE(failing.calls, QStringList{"listKbs"}); // the agents are not asked after a failure
    }
};

QTEST_MAIN(TestDevicesModels)
#include "tst_devicesmodels.moc"
