// The knowledge-base and research sections as the user sees them in the shell, over the screens' data
// fake: the tree opens and closes by tap, the narrow layout pushes pages with their titles, a live change
// to one request redraws its row and keeps the selection, and the New research dialog ends in a snack.
// Also what a user may not do while a call runs (the dialog's controls, Approve and Reject), the selected
// request kept in view as new ones arrive on top, and a section's text selected and copied.

#include "screenfakes.h"
#include "viewharness.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStyleHints>

using namespace kb;
using namespace kb::test;

namespace {

ViewHarness::Options withScreenData(QSize size = {1280, 720}) {
    ViewHarness::Options options;
    options.signedIn = true;
    options.size = size;
    options.frame.makeBackend = [](QString email) {
        auto backend = std::make_unique<ScreenBackend>(email);
        backend->kbs = {kbRow("k2", "Mosses", "2026-03-05T09:07:00Z"), kbRow("k1", "Lichens")};
        backend->nodes.insert(
            QStringLiteral("k2"),
            {nodeRow("top", std::nullopt, "Mosses of the north"), nodeRow("mid", "top", "Peat mosses", 1),
             nodeRow("leaf", "mid", "Sphagnum", 0,
                     Json{{"scope", "Bog species"}, {"sections", {{"Overview", "Peat-forming mosses."}}}}),
             nodeRow("side", "top", "Feather mosses", 2)});
        return backend;
    };
    return options;
}

// The same data with a desktop and its local agent, so that the New research dialog offers the runner.
ViewHarness::Options withADesktop() {
    ViewHarness::Options options = withScreenData();
    options.frame.makeBackend = [base = options.frame.makeBackend](QString email) {
        std::unique_ptr<FakeBackend> made = base(email);
        auto &backend = static_cast<ScreenBackend &>(*made);
        backend.devices = {deviceRow("d1", "Tower")};
        backend.agents = {agentRow("a1", "local", "Scout", "d1")};
        return made;
    };
    return options;
}

ScreenBackend &backendOf(const ViewHarness &views) {
    return static_cast<ScreenBackend &>(*views.services->backend());
}

QString textOf(const ViewHarness &views, const QString &name) {
    QQuickItem *item = views.find(name);
    return item ? item->property("text").toString() : QString();
}

// A tap the window does not join to the one before into a double click, as two separate taps are.
void tap(const ViewHarness &views, const QString &name) {
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
    views.click(name);
}

// Waits for a StackView's push or pop to end, so that taps land where the items rest.
bool settled(const ViewHarness &views, const QString &stack) {
    QQuickItem *item = views.find(stack);
    return item && QTest::qWaitFor([item] { return !item->property("busy").toBool(); }, viewWaitMs);
}

// Chooses an entry of the dialog's knowledge-base drop-down as its popup does.
bool chooseKb(const ViewHarness &views, int index) {
    QQuickItem *dropdown = views.find(QStringLiteral("new-research-kb"));
    return dropdown && QMetaObject::invokeMethod(dropdown, "activated", Q_ARG(int, index));
}

// Chooses an entry of one of the dialog's drop-downs as its popup does.
bool choose(const ViewHarness &views, const QString &dropdown, int index) {
    QQuickItem *item = views.find(dropdown);
    return item && QMetaObject::invokeMethod(item, "activated", Q_ARG(int, index));
}

// Opens the research section and delivers its first list.
bool openResearch(const ViewHarness &views, const QList<ResearchRequest> &requests) {
    if (!QTest::qWaitFor([&] { return views.shows(QStringLiteral("nav-research")); }, viewWaitMs))
        return false;
    views.click(QStringLiteral("nav-research"));
    if (!QTest::qWaitFor([&] { return backendOf(views).research != nullptr; }, viewWaitMs))
        return false;
    backendOf(views).research->deliver(requests);
    return true;
}

// Whether the item lies within the list's viewport.
bool inViewOf(QQuickItem *list, QQuickItem *item) {
    if (!list || !item || !item->isVisible())
        return false;
    const QRectF box = item->mapRectToItem(list, QRectF(0, 0, item->width(), item->height()));
    return box.bottom() > 0 && box.top() < list->height();
}

QList<ResearchRequest> requests(const QString &prefix, int count) {
    QList<ResearchRequest> made;
    for (int i = count; i > 0; --i)
        made.append(requestRow(prefix + QString::number(i), QStringLiteral("planning")));
    return made;
}

ResearchRequest withProgress(ResearchRequest request, const char *text) {
    request.progress = ResearchProgress::fromJson(Json{{"text", text}});
    return request;
}

} // namespace

class TestSectionViews : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { prepareViews(); }

    void treeOpensAndClosesByTap() {
        ViewHarness views(withScreenData());
        // The newest knowledge base is shown, its top level open one step.
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-mid")), viewWaitMs);
        QVERIFY(views.find(QStringLiteral("kb-row-k2"))->property("highlighted").toBool());
        QVERIFY(views.shows(QStringLiteral("node-row-side")));
        QVERIFY(!views.shows(QStringLiteral("node-row-leaf")));
        QVERIFY(views.shows(QStringLiteral("node-hint")));

        QQuickItem *tree = views.find(QStringLiteral("kb-tree"));
        QCOMPARE(tree->property("count").toInt(), 3);
        views.click(QStringLiteral("node-row-mid"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-leaf")), viewWaitMs);
        QCOMPARE(tree->property("count").toInt(), 4);
        QCOMPARE(textOf(views, QStringLiteral("node-title")), QStringLiteral("Peat mosses"));
        tap(views, QStringLiteral("node-row-mid"));
        QTRY_COMPARE_WITH_TIMEOUT(tree->property("count").toInt(), 3, viewWaitMs);
        QVERIFY(views.find(QStringLiteral("node-row-mid"))->property("highlighted").toBool());

        // Another knowledge base: a fresh tree of its own.
        views.click(QStringLiteral("kb-row-k1"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-tree-empty")), viewWaitMs);
        QCOMPARE(backendOf(views).callsOf(QStringLiteral("loadNodes")),
                 (QStringList{"loadNodes:k2", "loadNodes:k1"}));
    }

    void narrowLayoutPushesPagesWithTheirTitles() {
        ViewHarness views(withScreenData({800, 720}));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-row-k2")), viewWaitMs);
        QVERIFY(!views.find(QStringLiteral("kb-row-k2"))->property("highlighted").toBool());
        // The stack takes no input while its first page still moves in (slow on a loaded machine).
        QVERIFY(settled(views, QStringLiteral("kbs-stack")));
        tap(views, QStringLiteral("kb-row-k2"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("kb-page")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-mid")), viewWaitMs);
        QVERIFY(settled(views, QStringLiteral("kbs-stack")));
        QCOMPARE(textOf(views, QStringLiteral("page-title")), QStringLiteral("Mosses"));

        // A node with children both opens one level and pushes its content.
        views.click(QStringLiteral("node-row-mid"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-page")), viewWaitMs);
        QVERIFY(settled(views, QStringLiteral("kbs-stack")));
        QQuickItem *nodePage = views.find(QStringLiteral("node-page"));
        QCOMPARE(ViewHarness::findItem(nodePage, QStringLiteral("page-title"))->property("text").toString(),
                 QStringLiteral("Peat mosses"));
        QCOMPARE(ViewHarness::findItem(nodePage, QStringLiteral("node-title"))->property("text").toString(),
                 QStringLiteral("Peat mosses"));
        QVERIFY(ViewHarness::findItem(nodePage, QStringLiteral("node-no-sections"))->isVisible());
        QTest::keyClick(views.view.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-leaf")), viewWaitMs);

        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(backendOf(views).research, viewWaitMs);
        backendOf(views).research->deliver({requestRow("r1", "planning")});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-r1")), viewWaitMs);
        QVERIFY(settled(views, QStringLiteral("research-stack")));
        views.click(QStringLiteral("research-row-r1"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-page")), viewWaitMs);
        QCOMPARE(
            ViewHarness::findItem(views.find(QStringLiteral("research-page")), QStringLiteral("page-title"))
                ->property("text")
                .toString(),
            QStringLiteral("Research"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-detail-topic")), viewWaitMs);
        QCOMPARE(textOf(views, QStringLiteral("research-detail-topic")), QStringLiteral("Topic r1"));
        // The pushed detail follows the live list.
        backendOf(views).research->deliver({requestRow("r1", "awaiting_approval")});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-approve")), viewWaitMs);
    }

    void liveChangeRedrawsItsRowAndKeepsTheSelection() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(backendOf(views).research, viewWaitMs);
        QVERIFY(views.shows(QStringLiteral("research-loading")));
        const QList<ResearchRequest> first{requestRow("c", "planning"), requestRow("b", "planning"),
                                           requestRow("a", "done")};
        backendOf(views).research->deliver(first);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-b")), viewWaitMs);
        views.click(QStringLiteral("research-row-b"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(views, QStringLiteral("research-detail-topic")),
                                  QStringLiteral("Topic b"), viewWaitMs);
        QQuickItem *rowB = views.find(QStringLiteral("research-row-b"));
        QQuickItem *rowC = views.find(QStringLiteral("research-row-c"));

        // One request changes and a new one arrives on top: b keeps its delegate and its selection.
        backendOf(views).research->deliver(
            {requestRow("d", "planning"), first[0], withProgress(first[1], "Reading sources"), first[2]});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-d")), viewWaitMs);
        QCOMPARE(views.find(QStringLiteral("research-row-b")), rowB);
        QCOMPARE(views.find(QStringLiteral("research-row-c")), rowC);
        QVERIFY(rowB->property("highlighted").toBool());
        QVERIFY(!views.find(QStringLiteral("research-row-d"))->property("highlighted").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(
            ViewHarness::findItem(rowB, QStringLiteral("progress-text")) &&
                ViewHarness::findItem(rowB, QStringLiteral("progress-text"))->isVisible(),
            viewWaitMs);
        QCOMPARE(textOf(views, QStringLiteral("research-detail-topic")), QStringLiteral("Topic b"));

        // The selected request leaves: the newest is shown.
        backendOf(views).research->deliver({requestRow("d", "planning"), first[0], first[2]});
        QTRY_COMPARE_WITH_TIMEOUT(textOf(views, QStringLiteral("research-detail-topic")),
                                  QStringLiteral("Topic d"), viewWaitMs);
    }

    void newResearchEndsInASnack() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-research")), viewWaitMs);
        views.click(QStringLiteral("nav-research"));
        QTRY_VERIFY_WITH_TIMEOUT(backendOf(views).research, viewWaitMs);
        backendOf(views).research->deliver({});
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-empty")), viewWaitMs);
        QVERIFY(views.shows(QStringLiteral("research-detail-hint")));

        views.click(QStringLiteral("research-new"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-kb")), viewWaitMs);
        QVERIFY(chooseKb(views, 1));

        // Escape cancels: nothing sent, no snack.
        QTest::keyClick(views.view.get(), Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("new-research-kb")), viewWaitMs);
        QVERIFY(backendOf(views).callsOf(QStringLiteral("startResearch")).isEmpty());

        views.click(QStringLiteral("research-new"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-topic")), viewWaitMs);
        QVERIFY(chooseKb(views, 1));
        views.click(QStringLiteral("new-research-topic"));
        for (QChar c : QStringLiteral("Mosses of Norway"))
            QTest::keyClick(views.view.get(), c.toLatin1());
        QTest::keyClick(views.view.get(), Qt::Key_Return); // Enter starts
        QTRY_VERIFY_WITH_TIMEOUT(!views.shows(QStringLiteral("new-research-topic")), viewWaitMs);
        QCOMPARE(backendOf(views).callsOf(QStringLiteral("startResearch")),
                 (QStringList{"startResearch:k1|Mosses of Norway|zero|-|cloud|-|-"}));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("snack")), viewWaitMs);
        QCOMPARE(views.find(QStringLiteral("snack-area"))->property("message").toString(),
                 QStringLiteral("Research queued."));
    }

    // While the request is being created nothing in the dialog can be changed or pressed, Escape
    // included; a failure gives every control back.
    void newResearchDialogIsDisabledWhileItStarts() {
        ViewHarness views(withADesktop());
        QVERIFY(openResearch(views, {}));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-new")), viewWaitMs);
        views.click(QStringLiteral("research-new"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-runner")), viewWaitMs);
        QVERIFY(chooseKb(views, 0));
        views.click(QStringLiteral("mode-existing"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-anchor")), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            views.find(QStringLiteral("new-research-anchor"))->property("count").toInt() > 0, viewWaitMs);
        QVERIFY(choose(views, QStringLiteral("new-research-anchor"), 0));
        views.click(QStringLiteral("runner-device"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-device")), viewWaitMs);
        QVERIFY(choose(views, QStringLiteral("new-research-device"), 0)); // its one agent is filled in
        views.type(QStringLiteral("new-research-topic"), QStringLiteral("Bogs"));

        const QStringList controls{"new-research-kb",     "new-research-topic",  "new-research-mode",
                                   "new-research-anchor", "new-research-runner", "new-research-device",
                                   "new-research-agent",  "new-research-cancel", "new-research-start"};
        for (const QString &name : controls)
            QVERIFY2(views.shows(name) && views.find(name)->isEnabled(), qPrintable(name));

        backendOf(views).holds.hold(QStringLiteral("startResearch"));
        views.click(QStringLiteral("new-research-start"));
        QTRY_COMPARE_WITH_TIMEOUT(backendOf(views).callsOf(QStringLiteral("startResearch")).size(), 1,
                                  viewWaitMs);
        for (const QString &name : controls)
            QVERIFY2(views.shows(name) && !views.find(name)->isEnabled(), qPrintable(name));
        QTest::keyClick(views.view.get(), Qt::Key_Escape);
        views.click(QStringLiteral("new-research-start"));
        QTest::qWait(100);
        QVERIFY(views.shows(QStringLiteral("new-research-topic")));
        QCOMPARE(backendOf(views).callsOf(QStringLiteral("startResearch")).size(), 1);
        QVERIFY(backendOf(views).callsOf(QStringLiteral("startResearch"))[0].endsWith(
            "|existing|top|device|d1|a1"));

        backendOf(views).failures.insert(QStringLiteral("startResearch"), QStringLiteral("quota used up"));
        backendOf(views).holds.release(QStringLiteral("startResearch"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("new-research-error")), viewWaitMs);
        for (const QString &name : controls)
            QVERIFY2(views.shows(name) && views.find(name)->isEnabled(), qPrintable(name));
    }

    // Approve and Reject stay disabled until the decision's call returns, so no second decision can
    // be sent meanwhile.
    void approveAndRejectWaitForTheDecision() {
        ViewHarness views(withScreenData());
        QVERIFY(openResearch(views, {requestRow("r1", "awaiting_approval")}));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-approve")), viewWaitMs);
        QVERIFY(views.find(QStringLiteral("research-reject"))->isEnabled());

        backendOf(views).holds.hold(QStringLiteral("decidePlan"));
        views.click(QStringLiteral("research-approve"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.find(QStringLiteral("research-approve"))->isEnabled(), viewWaitMs);
        QVERIFY(!views.find(QStringLiteral("research-reject"))->isEnabled());
        views.click(QStringLiteral("research-reject"));
        views.click(QStringLiteral("research-approve"));
        QTest::qWait(100);
        QCOMPARE(backendOf(views).callsOf(QStringLiteral("decidePlan")),
                 (QStringList{"decidePlan:r1|approve"}));

        backendOf(views).holds.release(QStringLiteral("decidePlan"));
        QTRY_VERIFY_WITH_TIMEOUT(views.find(QStringLiteral("research-approve"))->isEnabled(), viewWaitMs);
        QVERIFY(views.find(QStringLiteral("research-reject"))->isEnabled());
    }

    // New requests arriving on top push the list down; the selected one, when it was in view, is
    // brought back into view. One the user had scrolled away from stays away.
    void selectedRequestStaysInViewWhenNewOnesArriveOnTop() {
        ViewHarness views(withScreenData());
        const QList<ResearchRequest> first = requests(QStringLiteral("old-"), 4);
        QVERIFY(openResearch(views, first));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("research-row-old-1")), viewWaitMs);
        views.click(QStringLiteral("research-row-old-1"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(views, QStringLiteral("research-detail-topic")),
                                  QStringLiteral("Topic old-1"), viewWaitMs);
        QQuickItem *list = views.find(QStringLiteral("research-list-view"));

        const QList<ResearchRequest> more = requests(QStringLiteral("new-"), 30) + first;
        backendOf(views).research->deliver(more);
        // The list takes a delivery at once; laid out, the rows stand where the next frame draws them.
        QCOMPARE(list->property("count").toInt(), 34);
        QVERIFY(QMetaObject::invokeMethod(list, "forceLayout"));
        QVERIFY(inViewOf(list, views.find(QStringLiteral("research-row-old-1"))));
        QVERIFY(views.find(QStringLiteral("research-row-old-1"))->property("highlighted").toBool());
        QCOMPARE(textOf(views, QStringLiteral("research-detail-topic")), QStringLiteral("Topic old-1"));

        // Scrolled to the top, away from the selection: more new ones leave the view where it is.
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtBeginning"));
        QVERIFY(QMetaObject::invokeMethod(list, "forceLayout"));
        QVERIFY(!inViewOf(list, views.find(QStringLiteral("research-row-old-1"))));
        backendOf(views).research->deliver(requests(QStringLiteral("newer-"), 2) + more);
        QCOMPARE(list->property("count").toInt(), 36);
        QVERIFY(QMetaObject::invokeMethod(list, "forceLayout"));
        QVERIFY(!inViewOf(list, views.find(QStringLiteral("research-row-old-1"))));
        QVERIFY(inViewOf(list, views.find(QStringLiteral("research-row-new-30"))));
    }

    // A section's body is selected with the mouse and copied with the keyboard; its button copies all
    // of it and says so.
    void sectionTextIsSelectedAndCopied() {
        ViewHarness views(withScreenData());
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-mid")), viewWaitMs);
        views.click(QStringLiteral("node-row-mid"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("node-row-leaf")), viewWaitMs);
        tap(views, QStringLiteral("node-row-leaf"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("section-body")), viewWaitMs);
        QQuickItem *body = views.find(QStringLiteral("section-body"));
        QCOMPARE(body->property("text").toString(), QStringLiteral("Peat-forming mosses."));
        QGuiApplication::clipboard()->clear();

        views.settledCentre(body); // the column lays the sections out after they are made
        const QPointF start = body->mapToScene(QPointF(1, body->height() / 2));
        const QPointF end =
            body->mapToScene(QPointF(body->property("contentWidth").toReal() - 1, body->height() / 2));
        QTest::mousePress(views.view.get(), Qt::LeftButton, {}, start.toPoint());
        QTest::mouseMove(views.view.get(), ((start + end) / 2).toPoint());
        QTest::mouseMove(views.view.get(), end.toPoint());
        QTest::mouseRelease(views.view.get(), Qt::LeftButton, {}, end.toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(body->property("selectedText").toString().size() >= 18, viewWaitMs);
        const QString selected = body->property("selectedText").toString();
        QVERIFY(QStringLiteral("Peat-forming mosses.").contains(selected));
        QTest::keyClick(views.view.get(), Qt::Key_C, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), selected, viewWaitMs);

        QGuiApplication::clipboard()->clear();
        views.click(QStringLiteral("copy-section"));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("Peat-forming mosses."), viewWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("snack")), viewWaitMs);
        QCOMPARE(views.find(QStringLiteral("snack-area"))->property("message").toString(),
                 QStringLiteral("Section copied."));
    }
};

QTEST_MAIN(TestSectionViews)
#include "tst_sectionviews.moc"
