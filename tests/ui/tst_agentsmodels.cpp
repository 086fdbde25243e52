// The agents section's view models against a scripted data layer and a scripted local agent check: the
// list and its rows, the add dialog's permissions, Save's checks in their order, the check and the insert
// while the dialog is open or after it went, and deleting.

#include "agentdevicefakes.h"
#include "app/ui/agents/agentdialogmodel.h"
#include "app/ui/agents/agentsmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace kb::test;

namespace {

Capabilities capabilityRows(const char *json) {
    return Capabilities::fromRows(parseJson(QByteArray(json)));
}

const char *everythingOnJson = R"([
    {"platform":"desktop","capability":"agents.manage","allowed":true},
    {"platform":"desktop","capability":"agents.url","allowed":true},
    {"platform":"mobile","capability":"agents.manage","allowed":true},
    {"platform":"mobile","capability":"agents.url","allowed":true}])";

struct Section {
    ScriptedBackend backend;
    FrameCapabilities capabilities;
    ScriptedCheck check;
    LocalAgentCheckObject checkObject{check.function(), nullptr};
    AgentsSectionModel model;

    explicit Section(QString deviceId = QStringLiteral("dev-1"), KbPlatform platform = KbPlatform::desktop,
                     Capabilities caps = capabilityRows(everythingOnJson))
        : capabilities(std::move(caps)) {
        model.setBackend(&backend);
        model.setPlatform(int(platform));
        model.setCapabilities(&capabilities);
        model.setDeviceId(deviceId);
        model.setLocalAgentCheck(&checkObject);
    }
    // As QML does once the page is built.
    void build() {
        model.componentComplete();
        QTRY_VERIFY(!model.loading());
    }
    std::unique_ptr<AgentDialogModel> newDialog() {
        auto dialog = std::make_unique<AgentDialogModel>();
        model.prepareDialog(dialog.get());
        return dialog;
    }
    QStringList rowTexts() {
        QStringList texts;
        const QAbstractItemModel *list = model.agents();
        for (int row = 0; row < list->rowCount(); ++row) {
            const QModelIndex index = list->index(row, 0);
            texts << index.data(AgentListModel::NameRole).toString() + QLatin1Char('|') +
                         index.data(AgentListModel::SubtitleRole).toString();
        }
        return texts;
    }
};

const Agent localHere = agentRow(
    R"({"id":"a1","kind":"local","name":"Writer","device_id":"dev-1","config":{"folder":"C:\\work","agent":"writer"}})");
const Agent localElsewhere = agentRow(
    R"({"id":"a2","kind":"local","name":"Other","device_id":"dev-9","config":{"folder":"D:\\x","agent":"helper"}})");
const Agent byUrl =
    agentRow(R"({"id":"a3","kind":"url","name":"Search","config":{"url":"https://mcp.example.com/s"}})");

} // namespace

class TestAgentsModels : public QObject {
    Q_OBJECT

private slots:
    // --- the list ---

    void listLoadsWhenBuiltAndShowsEachRow() {
        Section section;
        section.backend.agents = {localHere, localElsewhere, byUrl};
        QAbstractItemModelTester tester(section.model.agents());
        QVERIFY(section.model.loading()); // a spinner before the first answer
        section.build();
        QCOMPARE(section.backend.takeCalls(), QStringList{QStringLiteral("listAgents")});
        QCOMPARE(section.rowTexts(), (QStringList{
                                         QStringLiteral("Writer|local - this device\nC:\\work (writer)"),
                                         QStringLiteral("Other|local\nD:\\x (helper)"),
                                         QStringLiteral("Search|url\nhttps://mcp.example.com/s"),
                                     }));
        QCOMPARE(section.model.agents()->index(2, 0).data(AgentListModel::LocalRole).toBool(), false);
    }

    void thisDeviceFollowsRegistration() {
        Section section{QString()};
        section.backend.agents = {localHere};
        section.build();
        QCOMPARE(section.rowTexts(), QStringList{QStringLiteral("Writer|local\nC:\\work (writer)")});
        QSignalSpy changed(section.model.agents(), &QAbstractItemModel::dataChanged);
        section.model.setDeviceId(QStringLiteral("dev-1"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(section.rowTexts(),
                 QStringList{QStringLiteral("Writer|local - this device\nC:\\work (writer)")});
    }

    void emptyAndFailedLoads() {
        Section empty;
        empty.build();
        QVERIFY(empty.model.empty());
        QVERIFY(empty.model.error().isEmpty());

        Section failed;
        failed.backend.agents = {byUrl};
        failed.backend.listFailure = QStringLiteral("permission denied for table agents");
        failed.build();
        QCOMPARE(failed.model.error(), QStringLiteral("permission denied for table agents"));
        QVERIFY(!failed.model.empty()); // the error stands in place of the list
        QCOMPARE(failed.model.agents()->rowCount(), 0);
    }

    void aReloadReplacesALoadStillUnderWay() {
        Section section;
        section.backend.lists.closed = true;
        section.model.componentComplete(); // first load waits
        section.backend.agents = {byUrl};
        section.model.reload(); // second load waits too
        section.backend.lists.release();
        QTRY_VERIFY(!section.model.loading());
        QCOMPARE(section.rowTexts().size(), 1);
        QCOMPARE(section.backend.takeCalls(), (QStringList{"listAgents", "listAgents"}));
    }

    // --- what the add dialog offers ---

    void dialogOffersWhatThePlatformAndDeviceAllow_data() {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<QString>("capabilities");
        QTest::addColumn<bool>("canCreate");
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("url");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("note");

        const QString all = QString::fromLatin1(everythingOnJson);
        QTest::newRow("registered desktop")
            << int(KbPlatform::desktop) << "dev-1" << all << true << true << true << "local" << false;
        QTest::newRow("desktop not registered yet")
            << int(KbPlatform::desktop) << "" << all << true << false << true << "url" << true;
        QTest::newRow("phone: url only")
            << int(KbPlatform::mobile) << "dev-1" << all << true << false << true << "url" << true;
        QTest::newRow("desktop without agents.url")
            << int(KbPlatform::desktop) << "dev-1"
            << R"([{"platform":"desktop","capability":"agents.manage","allowed":true}])" << true << true
            << false << "local" << false;
        QTest::newRow("nothing allowed: opens on url, no choice, no note")
            << int(KbPlatform::mobile) << ""
            << R"([{"platform":"mobile","capability":"agents.url","allowed":true}])" << false << false
            << false << "url" << false;
    }

    void dialogOffersWhatThePlatformAndDeviceAllow() {
        QFETCH(int, platform);
        QFETCH(QString, deviceId);
        QFETCH(QString, capabilities);
        QFETCH(bool, canCreate);
        QFETCH(bool, local);
        QFETCH(bool, url);
        QFETCH(QString, kind);
        QFETCH(bool, note);

        Section section(deviceId, KbPlatform(platform), capabilityRows(capabilities.toUtf8().constData()));
        QCOMPARE(section.model.canCreate(), canCreate);
        std::unique_ptr<AgentDialogModel> dialog = section.newDialog();
        QCOMPARE(dialog->localAllowed(), local);
        QCOMPARE(dialog->urlAllowed(), url);
        QCOMPARE(dialog->showsChoice(), local && url);
        QCOMPARE(dialog->kind(), kind);
        QCOMPARE(dialog->showsUrlOnlyNote(), note);

        // Only an allowed kind can be chosen; Save of a local agent asks the check.
        dialog->setKind(QStringLiteral("local"));
        dialog->setKind(QStringLiteral("url"));
        dialog->setKind(QStringLiteral("local"));
        QCOMPARE(dialog->kind(), local ? QStringLiteral("local") : kind);
        dialog->setName(QStringLiteral("n"));
        dialog->setFolder(QStringLiteral("f"));
        dialog->setAgentName(QStringLiteral("a"));
        dialog->save();
        QTRY_VERIFY(!dialog->busy());
        QCOMPARE(section.check.asked->size(), local ? 1 : 0);
    }

    // --- Save ---

    void saveChecksInOrder_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("inputs"); // name, folder, agent name, url
        QTest::addColumn<QString>("checkError"); // the check's answer when it fails
        QTest::addColumn<QString>("checkName");  // the check's answer when it passes (empty: as typed)
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("created");

        QTest::newRow("blank name first") << "url" << QStringList{"   ", "", "", "ftp://x"} << ""
                                          << ""
                                          << "Name is required."
                                          << "";
        QTest::newRow("local without folder") << "local" << QStringList{"Writer", "  ", "writer", ""} << ""
                                              << ""
                                              << "Folder path and agent name are required."
                                              << "";
        QTest::newRow("local without agent name")
            << "local" << QStringList{"Writer", "C:\\work", " ", ""} << ""
            << ""
            << "Folder path and agent name are required."
            << "";
        QTest::newRow("the check's message shown")
            << "local" << QStringList{"Writer", "C:\\work", "writr", ""}
            << "No agent named writr in this folder. Available: writer, critic"
            << ""
            << "No agent named writr in this folder. Available: writer, critic"
            << "";
        QTest::newRow("local stored in the definition's letter case, blanks trimmed")
            << "local" << QStringList{"  Writer ", " C:\\work ", " WRITER ", ""} << ""
            << "Writer"
            << ""
            << R"(createAgent local Writer {"folder":"C:\\work","agent":"Writer"} dev-1)";
        QTest::newRow("url without scheme")
            << "url" << QStringList{"Search", "", "", "mcp.example.com/s"} << ""
            << ""
            << "Enter a full http(s) URL."
            << "";
        QTest::newRow("ftp url") << "url" << QStringList{"Search", "", "", "ftp://mcp.example.com/s"} << ""
                                 << ""
                                 << "Enter a full http(s) URL."
                                 << "";
        QTest::newRow("https without host") << "url" << QStringList{"Search", "", "", "https://"} << ""
                                            << ""
                                            << "Enter a full http(s) URL."
                                            << "";
        QTest::newRow("url trimmed, no device")
            << "url" << QStringList{" Search ", "", "", "  https://mcp.example.com/s  "} << ""
            << ""
            << ""
            << R"(createAgent url Search {"url":"https://mcp.example.com/s"} -)";
        QTest::newRow("plain http accepted")
            << "url" << QStringList{"Lan", "", "", "http://10.0.0.5:8080/mcp"} << ""
            << ""
            << ""
            << R"(createAgent url Lan {"url":"http://10.0.0.5:8080/mcp"} -)";
    }

    void saveChecksInOrder() {
        QFETCH(QString, kind);
        QFETCH(QStringList, inputs);
        QFETCH(QString, checkError);
        QFETCH(QString, checkName);
        QFETCH(QString, error);
        QFETCH(QString, created);

        Section section;
        section.build();
        section.backend.takeCalls();
        if (!checkError.isEmpty())
            *section.check.answer = AgentNameCheck::failed(checkError);
        else if (!checkName.isEmpty())
            *section.check.answer = AgentNameCheck::passed(checkName);
        std::unique_ptr<AgentDialogModel> dialog = section.newDialog();
        QSignalSpy done(dialog.get(), &AgentDialogModel::created);
        dialog->setKind(kind);
        dialog->setName(inputs[0]);
        dialog->setFolder(inputs[1]);
        dialog->setAgentName(inputs[2]);
        dialog->setUrl(inputs[3]);
        dialog->save();
        QTRY_VERIFY(!dialog->busy());

        QCOMPARE(dialog->error(), error);
        const QStringList calls = section.backend.takeCalls();
        if (created.isEmpty()) {
            QCOMPARE(calls, QStringList());
            QCOMPARE(done.size(), 0);
        } else {
            // Created, then the page reloads its list.
            QCOMPARE(calls, (QStringList{created, QStringLiteral("listAgents")}));
            QCOMPARE(done.size(), 1);
        }
        if (kind == QLatin1String("local") && !inputs[1].trimmed().isEmpty() &&
            !inputs[2].trimmed().isEmpty())
            QCOMPARE(*section.check.asked, QStringList{inputs[2].trimmed() + '|' + inputs[1].trimmed()});
    }

    void busyDuringCheckAndInsertAndAnErrorStaysUntilTheNextSave() {
        Section section;
        section.build();
        std::unique_ptr<AgentDialogModel> dialog = section.newDialog();
        dialog->save();
        QCOMPARE(dialog->error(), QStringLiteral("Name is required."));

        dialog->setName(QStringLiteral("Writer"));
        dialog->setFolder(QStringLiteral("C:\\work"));
        dialog->setAgentName(QStringLiteral("writer"));
        section.check.gate->closed = true;
        section.backend.writes.closed = true;
        dialog->save();
        QVERIFY(dialog->busy() && !dialog->inserting());
        QCOMPARE(dialog->error(), QString()); // cleared when the check starts
        dialog->save();                       // a second press while busy does nothing
        QCOMPARE(section.check.asked->size(), 1);

        section.check.gate->release();
        QTRY_VERIFY(dialog->inserting()); // now it cannot be dismissed
        section.backend.writes.release();
        QTRY_VERIFY(!dialog->busy());
    }

    void failedInsertKeepsTheDialogWithTheServiceMessage() {
        Section section;
        section.build();
        section.backend.takeCalls();
        section.backend.writeFailure = QStringLiteral("duplicate key value violates unique constraint");
        std::unique_ptr<AgentDialogModel> dialog = section.newDialog();
        QSignalSpy done(dialog.get(), &AgentDialogModel::created);
        dialog->setKind(QStringLiteral("url"));
        dialog->setName(QStringLiteral("Search"));
        dialog->setUrl(QStringLiteral("https://mcp.example.com/s"));
        dialog->save();
        QTRY_VERIFY(!dialog->busy());
        QCOMPARE(dialog->error(), QStringLiteral("duplicate key value violates unique constraint"));
        QCOMPARE(done.size(), 0);
        QCOMPARE(dialog->url(), QStringLiteral("https://mcp.example.com/s")); // inputs kept
        QCOMPARE(section.backend.takeCalls().size(), 1);                      // no reload
    }

    // Closing the dialog while the name check runs: nothing more happens, nothing is created.
    void dismissedDuringTheCheckCreatesNothing_data() {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("dismissed") << false;
        QTest::newRow("dialog gone") << true;
    }

    void dismissedDuringTheCheckCreatesNothing() {
        QFETCH(bool, destroyed);
        Section section;
        section.build();
        section.backend.takeCalls();
        std::unique_ptr<AgentDialogModel> dialog = section.newDialog();
        QSignalSpy done(dialog.get(), &AgentDialogModel::created);
        QSignalSpy state(dialog.get(), &AgentDialogModel::stateChanged);
        dialog->setName(QStringLiteral("Writer"));
        dialog->setFolder(QStringLiteral("C:\\work"));
        dialog->setAgentName(QStringLiteral("writer"));
        section.check.gate->closed = true;
        dialog->save();
        QTRY_COMPARE(section.check.asked->size(), 1);
        const int stateChanges = state.size();

        if (destroyed)
            dialog.reset();
        else
            dialog->dismiss();
        section.check.gate->release();
        QTest::qWait(20);

        QCOMPARE(section.backend.takeCalls(), QStringList()); // no insert, no reload
        if (!destroyed) {
            QCOMPARE(done.size(), 0);
            QCOMPARE(state.size(), stateChanges); // not even the busy flag moved
            dialog->save();                       // a dismissed dialog saves nothing
            QTest::qWait(20);
            QCOMPARE(section.backend.takeCalls(), QStringList());
        }
    }

    // --- deleting ---

    void deleteConfirmedCancelledOrFailed_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<int>("rowsAfter");

        QTest::newRow("confirmed") << true << "" << QStringList{"deleteAgent a2", "listAgents"} << "" << 2;
        QTest::newRow("cancelled") << false << "" << QStringList{} << "" << 3;
        QTest::newRow("failed") << true << "permission denied for table agents"
                                << QStringList{"deleteAgent a2"} << "permission denied for table agents" << 3;
    }

    void deleteConfirmedCancelledOrFailed() {
        QFETCH(bool, confirm);
        QFETCH(QString, failure);
        QFETCH(QStringList, calls);
        QFETCH(QString, snack);
        QFETCH(int, rowsAfter);

        Section section;
        section.backend.agents = {localHere, localElsewhere, byUrl};
        section.build();
        section.backend.takeCalls();
        if (!failure.isEmpty())
            section.backend.writeFailure = failure;
        QSignalSpy messages(&section.model, &AgentsSectionModel::message);

        section.model.requestDelete(1);
        QVERIFY(section.model.confirmingDelete());
        QCOMPARE(section.model.deleteTitle(), QStringLiteral("Delete Other?"));
        QCOMPARE(section.backend.calls, QStringList()); // nothing before the answer
        if (confirm)
            section.model.confirmDelete();
        else
            section.model.cancelDelete();
        QVERIFY(!section.model.confirmingDelete());
        QTRY_COMPARE(section.backend.calls, calls);
        QTRY_VERIFY(!section.model.loading());
        QTest::qWait(10);

        QCOMPARE(section.model.agents()->rowCount(), rowsAfter);
        QCOMPARE(messages.size(), snack.isEmpty() ? 0 : 1);
        if (!snack.isEmpty())
            QCOMPARE(messages.first().first().toString(), snack);
        section.model.confirmDelete(); // no question open: nothing
        QTest::qWait(10);
        QCOMPARE(section.backend.calls, calls);
    }
};

QTEST_MAIN(TestAgentsModels)
#include "tst_agentsmodels.moc"
