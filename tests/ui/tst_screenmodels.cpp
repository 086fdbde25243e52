// The knowledge-base and research screens' view models against a data layer fake: which item each
// layout shows and how the choice survives updates, creating a knowledge base, the tree's taps, the
// research live list and clock, deciding a plan, and the New research dialog's rules.

#include "app/ui/kbs/kbsectionmodel.h"
#include "app/ui/kbs/kbtreemodel.h"
#include "app/ui/research/newresearchmodel.h"
#include "app/ui/research/researchdetailmodel.h"
#include "app/ui/research/researchsectionmodel.h"
#include "app/ui/viewformat.h"
#include "screenfakes.h"

#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace kb::test;

namespace {

QList<Kb> threeKbs() {
    return {kbRow("k3", "Newest", "2026-03-05T09:07:00Z"), kbRow("k2", "Middle"), kbRow("k1", "Oldest")};
}

QList<ResearchRequest> requests(std::initializer_list<const char *> ids, const QString &status = "planning") {
    QList<ResearchRequest> list;
    for (const char *id : ids)
        list.append(requestRow(QLatin1String(id), status));
    return list;
}

// A section model as the page makes it: shown, wide or narrow, over the fake.
struct ResearchSection {
    explicit ResearchSection(bool wide) {
        model.setBackend(&backend);
        model.setWide(wide);
        model.setShown(true);
    }
    void deliver(const QList<ResearchRequest> &list) { backend.research->deliver(list); }

    ScreenBackend backend;
    ResearchSectionModel model;
};

} // namespace

class TestScreenModels : public QObject {
    Q_OBJECT

private slots:
    // --- Knowledge bases ---------------------------------------------------------------------------

    void kbsWideShowsTheSelectedElseTheNewestNarrowShowsNone() {
        ScreenBackend backend;
        backend.kbs = threeKbs();
        KbsSectionModel section;
        section.setWide(true);
        backend.holds.hold(QStringLiteral("listKbs"));
        section.setBackend(&backend);
        QVERIFY(section.loading());
        QCOMPARE(section.shownId(), QString());
        backend.holds.release(QStringLiteral("listKbs"));
        QTRY_VERIFY(!section.loading());
        QCOMPARE(section.shownId(), QStringLiteral("k3")); // nothing selected: the newest
        QCOMPARE(section.kbs()->data(section.kbs()->index(0), KbListModel::CreatedRole).toString(),
                 shortDate(QDateTime(QDate(2026, 3, 5), QTime(9, 7), Qt::UTC)));
        QCOMPARE(section.kbs()->data(section.kbs()->index(1), KbListModel::CreatedRole).toString(),
                 QString());

        section.open(2);
        QCOMPARE(section.shownId(), QStringLiteral("k1"));
        QCOMPARE(section.shownName(), QStringLiteral("Oldest"));

        // The selection survives a reload; once its knowledge base is gone, the newest is shown.
        section.reload(section.selectedId());
        QTRY_VERIFY(!section.loading());
        QCOMPARE(section.shownId(), QStringLiteral("k1"));
        backend.kbs.removeLast();
        section.reload(section.selectedId());
        QTRY_VERIFY(!section.loading());
        QCOMPARE(section.shownId(), QStringLiteral("k3"));

        // Narrow: nothing is shown; opening asks for a page instead of selecting.
        section.setWide(false);
        QCOMPARE(section.shownId(), QString());
        QSignalSpy pages(&section, &KbsSectionModel::pageRequested);
        section.open(1);
        QCOMPARE(pages.count(), 1);
        QCOMPARE(pages.first(), (QVariantList{"k2", "Middle"}));
        QCOMPARE(section.selectedId(), QStringLiteral("k1"));

        // No knowledge bases: nothing to show in either layout.
        backend.kbs.clear();
        section.setWide(true);
        section.reload({});
        QTRY_VERIFY(!section.loading());
        QCOMPARE(section.kbs()->rowCount(), 0);
        QCOMPARE(section.shownId(), QString());
    }

    void kbsCreateReloadsAndSelectsTheNewOne() {
        ScreenBackend backend;
        backend.kbs = threeKbs();
        KbsSectionModel section;
        section.setWide(true);
        section.setBackend(&backend);
        QTRY_VERIFY(!section.loading());
        section.open(1);
        backend.calls.clear();

        // Cancelled, empty or blank answers send nothing.
        for (const QVariant &answer :
             {QVariant(), QVariant::fromValue(nullptr), QVariant(QString()), QVariant(QStringLiteral("   "))})
            section.createNamed(answer);
        QTest::qWait(10);
        QVERIFY(backend.calls.isEmpty());

        section.createNamed(QStringLiteral("  Mosses of Norway "));
        QTRY_COMPARE(backend.calls, (QStringList{"createKb:Mosses of Norway", "listKbs"}));
        QTRY_VERIFY(!section.loading());
        QCOMPARE(section.shownId(), QStringLiteral("kb-new"));
        QCOMPARE(section.kbs()->rowCount(), 4);

        // A failure is a message; the list stays as it was.
        backend.failures.insert(QStringLiteral("createKb"), QStringLiteral("duplicate key value"));
        QSignalSpy messages(&section, &KbsSectionModel::message);
        section.createNamed(QStringLiteral("Again"));
        QTRY_COMPARE(messages.count(), 1);
        QCOMPARE(messages.first().first().toString(), QStringLiteral("duplicate key value"));
        QCOMPARE(backend.callsOf(QStringLiteral("listKbs")).size(), 1);
        QCOMPARE(section.shownId(), QStringLiteral("kb-new"));
    }

    void kbsFailedListShowsTheErrorAndALateCreationChangesNothing() {
        ScreenBackend backend;
        backend.failures.insert(QStringLiteral("listKbs"), QStringLiteral("permission denied for table kbs"));
        auto section = std::make_unique<KbsSectionModel>();
        section->setBackend(&backend);
        QTRY_VERIFY(section->failed());
        QCOMPARE(section->error(), QStringLiteral("permission denied for table kbs"));

        backend.holds.hold(QStringLiteral("createKb"));
        section->createNamed(QStringLiteral("Late"));
        QTRY_COMPARE(backend.callsOf(QStringLiteral("createKb")).size(), 1);
        section.reset();
        backend.holds.release(QStringLiteral("createKb"));
        QTest::qWait(10);
        QCOMPARE(backend.callsOf(QStringLiteral("listKbs")).size(), 1); // no reload after the section went
    }

    void treeTapTogglesAndSelectsANarrowTapAlsoOpensThePage() {
        ScreenBackend backend;
        backend.nodes.insert(QStringLiteral("kb"),
                             {nodeRow("top", std::nullopt, "Top"), nodeRow("mid", "top", "Middle"),
                              nodeRow("leaf", "mid", "Leaf", 0, Json{{"sections", {{"Intro", "Hello"}}}})});
        KbDetailModel detail;
        detail.setWide(true);
        detail.setKbId(QStringLiteral("kb"));
        detail.setBackend(&backend);
        QTRY_VERIFY(!detail.loading());
        QCOMPARE(detail.tree()->rowCount(), 2); // Top and Middle
        QCOMPARE(detail.selectedNode(), QVariantMap());

        detail.tap(1); // Middle: collapsed with children, so it opens and is selected
        QCOMPARE(detail.tree()->rowCount(), 3);
        QCOMPARE(detail.selectedNodeId(), QStringLiteral("mid"));
        detail.tap(1); // again: closes, stays selected
        QCOMPARE(detail.tree()->rowCount(), 2);
        QCOMPARE(detail.selectedNodeId(), QStringLiteral("mid"));
        QCOMPARE(backend.callsOf(QStringLiteral("loadNodes")), (QStringList{"loadNodes:kb"}));

        KbDetailModel page;
        page.setKbId(QStringLiteral("kb"));
        page.setBackend(&backend);
        QTRY_VERIFY(!page.loading());
        QSignalSpy pages(&page, &KbDetailModel::nodePageRequested);
        page.tap(1);
        QCOMPARE(page.tree()->rowCount(), 3); // toggled and opened
        page.tap(2);
        QCOMPARE(pages.count(), 2);
        const QVariantMap leaf = pages.last().first().toMap();
        QCOMPARE(leaf.value("label").toString(), QStringLiteral("Leaf"));
        QCOMPARE(leaf.value("sections").toList().first().toMap().value("body").toString(),
                 QStringLiteral("Hello"));
    }

    // Nodes written while the tree was away (a research into the knowledge base) show once the view is
    // shown again; the selection and its content follow, and a failed fetch keeps what was shown.
    void reloadShowsNodesWrittenSince() {
        ScreenBackend backend;
        KbDetailModel detail;
        detail.setWide(true);
        detail.setKbId(QStringLiteral("kb"));
        detail.reload(); // nothing to reload before the first load
        detail.setBackend(&backend);
        QTRY_VERIFY(detail.empty());

        backend.nodes.insert(QStringLiteral("kb"),
                             {nodeRow("top", std::nullopt, "Top"), nodeRow("mid", "top", "Middle")});
        detail.reload();
        QTRY_VERIFY(!detail.empty());
        QCOMPARE(detail.tree()->rowCount(), 2); // the top node opens as on a first load
        detail.tap(1);
        QCOMPARE(detail.selectedNodeId(), QStringLiteral("mid"));

        backend.nodes[QStringLiteral("kb")] = {
            nodeRow("top", std::nullopt, "Top"),
            nodeRow("mid", "top", "Middle", 0, Json{{"sections", {{"Intro", "Written"}}}}),
            nodeRow("new", "top", "Newer", 1)};
        detail.reload();
        QTRY_COMPARE(detail.tree()->rowCount(), 3);
        QCOMPARE(detail.selectedNodeId(), QStringLiteral("mid"));
        QCOMPARE(detail.selectedNode().value("sections").toList().first().toMap().value("body").toString(),
                 QStringLiteral("Written"));

        backend.failures.insert(QStringLiteral("loadNodes"), QStringLiteral("timeout"));
        detail.reload();
        QTRY_COMPARE(backend.callsOf(QStringLiteral("loadNodes")).size(), 4);
        QTest::qWait(10);
        QVERIFY(!detail.failed());
        QCOMPARE(detail.tree()->rowCount(), 3);
    }

    void treeStates() {
        ScreenBackend backend;
        backend.failures.insert(QStringLiteral("loadNodes"), QStringLiteral("timeout"));
        KbDetailModel failing;
        failing.setKbId(QStringLiteral("kb"));
        failing.setBackend(&backend);
        QTRY_VERIFY(failing.failed());
        QCOMPARE(failing.error(), QStringLiteral("timeout"));

        backend.failures.clear();
        KbDetailModel empty;
        empty.setKbId(QStringLiteral("none"));
        empty.setBackend(&backend);
        QTRY_VERIFY(empty.empty());
    }

    // --- Research list and detail ------------------------------------------------------------------

    void researchSpinnerUntilTheFirstListThenItsRows() {
        ResearchSection section(true);
        QCOMPARE(section.backend.researchOpened, 1);
        QVERIFY(section.backend.research->started);
        QVERIFY(!section.model.loaded());
        section.deliver({});
        QVERIFY(section.model.loaded());
        QCOMPARE(section.model.requests()->rowCount(), 0);
        QCOMPARE(section.model.shownId(), QString());
    }

    void researchSelectionSurvivesUpdatesAndFallsBackToTheNewest() {
        ResearchSection section(true);
        section.deliver(requests({"c", "b", "a"}));
        QCOMPARE(section.model.shownId(), QStringLiteral("c"));
        section.model.open(1);
        QCOMPARE(section.model.shownId(), QStringLiteral("b"));

        QSignalSpy resets(section.model.requests(), &QAbstractItemModel::modelReset);
        section.deliver(requests({"e", "d", "c", "b", "a"}));
        QCOMPARE(section.model.shownId(), QStringLiteral("b"));
        QCOMPARE(section.model.shownRow(), 3);
        section.deliver(requests({"e", "d", "c", "a"})); // the selected one leaves
        QCOMPARE(section.model.shownId(), QStringLiteral("e"));
        QCOMPARE(resets.count(), 0);

        ResearchSection narrow(false);
        narrow.deliver(requests({"b", "a"}));
        QCOMPARE(narrow.model.shownId(), QString());
        QSignalSpy pages(&narrow.model, &ResearchSectionModel::pageRequested);
        narrow.model.open(1);
        QCOMPARE(pages.first().first().toString(), QStringLiteral("a"));
    }

    void researchClockAdvancesOnEveryListAndEveryTickWhileShown() {
        ResearchSection section(true);
        QDateTime clock(QDate(2026, 3, 5), QTime(9, 0), Qt::UTC);
        section.model.setClock([&clock] { return clock; }, std::chrono::milliseconds(20));
        QCOMPARE(section.model.now(), clock);
        clock = clock.addSecs(5);
        section.deliver(requests({"a"}));
        QCOMPARE(section.model.now(), clock);

        clock = clock.addSecs(30); // no list arrives: the tick moves now on
        QTRY_COMPARE(section.model.now(), clock);

        section.model.setShown(false);
        clock = clock.addSecs(30);
        QTest::qWait(60);
        QVERIFY(section.model.now() < clock); // hidden: no ticks
        section.model.setShown(true);         // back: catches up at once
        QCOMPARE(section.model.now(), clock);
    }

    void researchLocalRunnerFollowsTheCapability() {
        ResearchSection section(true);
        QVERIFY(!section.model.localRunnerAllowed()); // no capabilities yet
        FrameCapabilities fallback(Capabilities::fallback());
        section.model.setCapabilities(&fallback);
        section.model.setPlatform(int(KbPlatform::desktop));
        QVERIFY(section.model.localRunnerAllowed());
        section.model.setPlatform(int(KbPlatform::web));
        QVERIFY(!section.model.localRunnerAllowed());

        QSignalSpy messages(&section.model, &ResearchSectionModel::message);
        section.model.newResearchClosed(false);
        QCOMPARE(messages.count(), 0);
        section.model.newResearchClosed(true);
        QCOMPARE(messages.first().first().toString(), QStringLiteral("Research queued."));
    }

    void researchLiveListRunsFromFirstShowUntilTheSectionGoes() {
        ScreenBackend backend;
        auto section = std::make_unique<ResearchSectionModel>();
        section->setBackend(&backend);
        QCOMPARE(backend.researchOpened, 0); // built but not yet shown
        section->setShown(true);
        QPointer<FakeResearchStream> stream = backend.research;
        QVERIFY(stream && stream->started);
        section->setShown(false);
        section->setShown(true);
        QCOMPARE(backend.researchOpened, 1); // hidden and back: the same list
        section.reset();
        QVERIFY(!stream);
    }

    void detailFollowsTheListAndDecides() {
        ScreenBackend backend;
        ResearchListModel list;
        list.deliver({requestRow(
            "r", "awaiting_approval",
            Json{{"runner", "device"},
                 {"reason", "Plan ready"},
                 {"plan",
                  {{"nodes",
                    {{{"key", 1}, {"label", "Root"}}, {{"key", 2}, {"label", "Child"}, {"parent", 1}}}}}}})});
        ResearchDetailModel detail;
        detail.setBackend(&backend);
        detail.setList(&list);
        detail.setRequestId(QStringLiteral("r"));
        QVERIFY(detail.found());
        QCOMPARE(detail.modeText() + detail.runnerText(), QStringLiteral("from zero - my desktop agent"));
        QCOMPARE(detail.reason(), QStringLiteral("Plan ready"));
        QVERIFY(detail.awaitingApproval());
        QCOMPARE(detail.plan()->rowCount(), 2);

        // Both buttons are off until the call returns; the status comes through the list.
        backend.holds.hold(QStringLiteral("decidePlan"));
        detail.decide(true);
        QVERIFY(detail.busy());
        detail.decide(false); // a second press while busy sends nothing
        QCOMPARE(backend.callsOf(QStringLiteral("decidePlan")), (QStringList{"decidePlan:r|approve"}));
        backend.holds.release(QStringLiteral("decidePlan"));
        QTRY_VERIFY(!detail.busy());
        QVERIFY(detail.awaitingApproval());
        list.deliver({requestRow("r", "approved", Json{{"mode", "existing"}})});
        QVERIFY(!detail.awaitingApproval());
        QCOMPARE(detail.modeText(), QStringLiteral("into existing tree"));
        QVERIFY(!detail.hasPlan());

        // A failure is a message and frees the buttons.
        backend.failures.insert(QStringLiteral("decidePlan"), QStringLiteral("JWT expired"));
        QSignalSpy messages(&detail, &ResearchDetailModel::message);
        detail.decide(false);
        QTRY_COMPARE(messages.count(), 1);
        QCOMPARE(messages.first().first().toString(), QStringLiteral("JWT expired"));
        QVERIFY(!detail.busy());

        list.deliver({});
        QVERIFY(!detail.found());
    }

    void decisionFinishingAfterTheDetailWentChangesNothing() {
        ScreenBackend backend;
        ResearchListModel list;
        list.deliver({requestRow("r", "awaiting_approval")});
        auto detail = std::make_unique<ResearchDetailModel>();
        detail->setBackend(&backend);
        detail->setList(&list);
        detail->setRequestId(QStringLiteral("r"));
        backend.failures.insert(QStringLiteral("decidePlan"), QStringLiteral("offline"));
        backend.holds.hold(QStringLiteral("decidePlan"));
        detail->decide(true);
        detail.reset();
        backend.holds.release(QStringLiteral("decidePlan"));
        QTest::qWait(10); // no crash, nothing to see
    }

    // --- New research dialog -----------------------------------------------------------------------

    void dialogLoadsKbsAndLocalChoicesOnlyWhenAllowed() {
        ScreenBackend backend;
        backend.kbs = threeKbs();
        backend.devices = {deviceRow("d2", "Laptop"), deviceRow("d1", "Tower"), deviceRow("d0", "Bare")};
        backend.agents = {agentRow("a3", "url", "Web"), agentRow("a2", "local", "Writer", "d1"),
                          agentRow("a1", "local", "Scout", "d2"), agentRow("a0", "local", "Helper", "d2")};
        NewResearchModel cloudOnly;
        cloudOnly.setBackend(&backend);
        cloudOnly.start();
        QTRY_VERIFY(!cloudOnly.kbLoading());
        QCOMPARE(cloudOnly.kbs().size(), 3);
        QVERIFY(!cloudOnly.runnerChoice());
        QVERIFY(backend.callsOf(QStringLiteral("listDevices")).isEmpty());

        NewResearchModel local;
        local.setBackend(&backend);
        local.setLocalRunnerAllowed(true);
        local.start();
        QTRY_VERIFY(local.runnerChoice());
        QStringList devices;
        for (const QVariant &device : local.devices())
            devices.append(device.toMap().value("name").toString());
        QCOMPARE(devices, (QStringList{"Laptop", "Tower"})); // only desktops with a local agent, newest first

        local.pickDevice(QStringLiteral("d1")); // one local agent: filled in
        QCOMPARE(local.agentId(), QStringLiteral("a2"));
        local.pickDevice(QStringLiteral("d2")); // two: left empty
        QCOMPARE(local.agentId(), QString());
        QCOMPARE(local.deviceAgents().size(), 2);

        // Failures of the local lists are silent: cloud only.
        backend.failures.insert(QStringLiteral("listAgents"), QStringLiteral("no"));
        NewResearchModel failing;
        failing.setBackend(&backend);
        failing.setLocalRunnerAllowed(true);
        failing.start();
        QTRY_VERIFY(!failing.kbLoading());
        QTest::qWait(10);
        QVERIFY(!failing.runnerChoice());
        QCOMPARE(failing.error(), QString());
    }

    void dialogAnchorFollowsTheChosenKbAndDropsLateNodes() {
        ScreenBackend backend;
        backend.kbs = threeKbs();
        backend.nodes.insert(QStringLiteral("k3"), {nodeRow("n3", std::nullopt, "Three")});
        backend.nodes.insert(QStringLiteral("k2"), {nodeRow("n2", std::nullopt, "Two")});
        NewResearchModel form;
        form.setBackend(&backend);
        form.start();
        QTRY_VERIFY(!form.kbLoading());

        form.pickKb(QStringLiteral("k3"));
        QTRY_COMPARE(form.nodes().size(), 1);
        form.setAnchor(QStringLiteral("n3"));

        // Another knowledge base: the anchor is cleared and the list empties until its nodes arrive;
        // a late answer for the earlier choice is dropped.
        backend.holds.hold(QStringLiteral("loadNodes"));
        form.pickKb(QStringLiteral("k2"));
        QCOMPARE(form.anchor(), QString());
        QCOMPARE(form.nodes().size(), 0);
        form.pickKb(QStringLiteral("k3"));
        form.pickKb(QStringLiteral("k2"));
        backend.holds.release(QStringLiteral("loadNodes"));
        QTRY_COMPARE(form.nodes().size(), 1);
        QTest::qWait(10);
        QCOMPARE(form.nodes().first().toMap().value("name").toString(), QStringLiteral("Two"));
    }

    void dialogSendsWhatTheChoicesSayAndBlocksWhileBusy() {
        ScreenBackend backend;
        backend.kbs = threeKbs();
        backend.nodes.insert(QStringLiteral("k2"), {nodeRow("n2", std::nullopt, "Two")});
        backend.devices = {deviceRow("d1", "Tower")};
        backend.agents = {agentRow("a1", "local", "Scout", "d1")};
        NewResearchModel form;
        form.setBackend(&backend);
        form.setLocalRunnerAllowed(true);
        form.start();
        QTRY_VERIFY(form.runnerChoice());
        QSignalSpy created(&form, &NewResearchModel::created);

        form.submit(QStringLiteral("Moss"));
        QCOMPARE(form.error(), QStringLiteral("Pick a knowledge base."));
        form.pickKb(QStringLiteral("k2"));
        QTRY_COMPARE(form.nodes().size(), 1);
        form.setMode(QStringLiteral("existing"));
        form.submit(QStringLiteral("Moss"));
        QCOMPARE(form.error(), QStringLiteral("Pick the node the plan anchors under."));
        form.setAnchor(QStringLiteral("n2"));
        form.setRunner(QStringLiteral("device"));
        form.submit(QStringLiteral("Moss"));
        QCOMPARE(form.error(), QStringLiteral("Pick a desktop and one of its local agents."));
        form.pickDevice(QStringLiteral("d1"));
        form.setMode(QStringLiteral("zero")); // back to zero: the anchor is not sent

        backend.failures.insert(QStringLiteral("startResearch"), QStringLiteral("quota exhausted"));
        backend.holds.hold(QStringLiteral("startResearch"));
        form.submit(QStringLiteral("  Moss of the north  "));
        QVERIFY(form.busy());
        QCOMPARE(form.error(), QString());
        form.submit(QStringLiteral("Moss")); // Start is off while busy
        backend.holds.release(QStringLiteral("startResearch"));
        QTRY_VERIFY(!form.busy());
        QCOMPARE(form.error(), QStringLiteral("quota exhausted"));
        QCOMPARE(created.count(), 0);

        // The form kept everything: Start again, now on the cloud, sends no desktop or agent.
        backend.failures.clear();
        form.setRunner(QStringLiteral("cloud"));
        form.submit(QStringLiteral("Moss of the north"));
        QTRY_COMPARE(created.count(), 1);
        QCOMPARE(backend.callsOf(QStringLiteral("startResearch")),
                 (QStringList{"startResearch:k2|Moss of the north|zero|-|device|d1|a1",
                              "startResearch:k2|Moss of the north|zero|-|cloud|-|-"}));
    }

    void dialogWithoutKnowledgeBasesOrWithAFailedList() {
        ScreenBackend backend;
        NewResearchModel empty;
        empty.setBackend(&backend);
        empty.start();
        QTRY_VERIFY(!empty.kbLoading());
        QVERIFY(!empty.kbFailed());
        QCOMPARE(empty.kbs().size(), 0);

        backend.failures.insert(QStringLiteral("listKbs"), QStringLiteral("offline"));
        NewResearchModel failed;
        failed.setBackend(&backend);
        failed.start();
        QTRY_VERIFY(failed.kbFailed());
        QCOMPARE(failed.kbError(), QStringLiteral("offline"));
        failed.submit(QStringLiteral("Moss"));
        QCOMPARE(failed.error(), QStringLiteral("Pick a knowledge base."));
    }
};

QTEST_GUILESS_MAIN(TestScreenModels)
#include "tst_screenmodels.moc"
