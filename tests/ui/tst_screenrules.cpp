// The screens' pure rules: which statuses are active, the progress lines and their minutes, the plan's
// layout with repeated keys, the New research dialog's checks in their order; and the two list models
// that carry live data: rows change by ranges, never by a reset.

#include "app/ui/devices/commandlistmodel.h"
#include "app/ui/kbs/kbsectionmodel.h"
#include "app/ui/kbs/kbtreemodel.h"
#include "app/ui/research/newresearchmodel.h"
#include "app/ui/research/researchlistmodel.h"
#include "app/ui/research/researchrules.h"
#include "screenfakes.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace kb::test;

namespace {

const QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(9, 0), Qt::UTC);

std::string at(qint64 msecsFromNow) {
    return now.addMSecs(msecsFromNow).toString(Qt::ISODateWithMs).toStdString();
}

QStringList labelsOf(const QList<PlanBlock> &blocks) {
    QStringList labels;
    for (const PlanBlock &block : blocks)
        labels.append(QString(block.depth, QLatin1Char('>')) + block.label);
    return labels;
}

PlanNode planNode(const std::string &key, const char *label, Json parent = nullptr) {
    return PlanNode::fromJson(
        Json{{"key", key}, {"label", label}, {"parent", parent}, {"headings", {"Intro"}}});
}

QStringList treeRows(const KbTreeModel &tree) {
    QStringList rows;
    for (int row = 0; row < tree.rowCount(); ++row) {
        const QModelIndex index = tree.index(row);
        rows.append(QString(tree.data(index, KbTreeModel::DepthRole).toInt(), QLatin1Char('>')) +
                    tree.data(index, KbTreeModel::LabelRole).toString());
    }
    return rows;
}

// Counts what a model reports, to tell range changes from resets.
struct ModelSignals {
    explicit ModelSignals(QAbstractItemModel *model)
        : inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), moved(model, &QAbstractItemModel::rowsMoved),
          changed(model, &QAbstractItemModel::dataChanged), reset(model, &QAbstractItemModel::modelReset) {}
    QSignalSpy inserted, removed, moved, changed, reset;
};

// JSON written with single quotes, which read better inside C++ strings.
QByteArray json(const char *text) {
    return QByteArray(text).replace('\'', '"');
}

// Requests by id, "b*" being one whose status moved on ("researching"), the others "planning".
QList<ResearchRequest> requestsOf(const QString &ids) {
    QList<ResearchRequest> rows;
    for (QString id : ids.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const bool moved = id.endsWith(QLatin1Char('*'));
        id.remove(QLatin1Char('*'));
        rows.append(requestRow(id, moved ? "researching" : "planning"));
    }
    return rows;
}

QString shownRows(const ResearchListModel &list) {
    QStringList rows;
    for (const ResearchRequest &request : list.rows())
        rows.append(request.id + (request.status == QLatin1String("researching") ? "*" : ""));
    return rows.join(QLatin1Char(' '));
}

// The order a whole list brings: the rows 0..n-1 rearranged by name.
QList<int> arranged(const QString &how, int count) {
    QList<int> order;
    for (int i = 0; i < count; ++i)
        order.append(i);
    if (how == QLatin1String("top to bottom"))
        order.append(order.takeFirst());
    else if (how == QLatin1String("bottom to top"))
        order.prepend(order.takeLast());
    else if (how == QLatin1String("two swapped"))
        order.swapItemsAt(3, 30);
    else if (how == QLatin1String("reversed"))
        std::reverse(order.begin(), order.end());
    else if (how == QLatin1String("pairs swapped"))
        for (int i = 0; i + 1 < count; i += 2)
            order.swapItemsAt(i, i + 1);
    return order;
}

} // namespace

class TestScreenRules : public QObject {
    Q_OBJECT

private slots:
    void activeStatusesAndProgressPresence() {
        for (const char *status : {"planning", "researching"})
            QVERIFY2(isActiveStatus(QLatin1String(status)), status);
        for (const char *status : {"awaiting_approval", "approved", "rejected", "done", "Planning", ""})
            QVERIFY2(!isActiveStatus(QLatin1String(status)), status);

        QVERIFY(!hasProgress(std::nullopt));
        const auto progress = [](Json document) { return ResearchProgress::fromJson(document); };
        QVERIFY(!hasProgress(progress(Json::object())));
        QVERIFY(!hasProgress(progress(Json{{"done", 3}, {"total", 0}})));
        QVERIFY(hasProgress(progress(Json{{"text", "Reading"}})));
        QVERIFY(hasProgress(progress(Json{{"total", 1}})));
        QVERIFY(hasProgress(progress(Json{{"step", "plan"}})));
    }

    void minutesLeft_data() {
        QTest::addColumn<qint64>("etaInMs");
        QTest::addColumn<qint64>("minutes");
        QTest::newRow("61 s ahead") << qint64(61'000) << qint64(2);
        QTest::newRow("59.9 s ahead") << qint64(59'900) << qint64(1);
        QTest::newRow("120 s ahead") << qint64(120'000) << qint64(2);
        QTest::newRow("121 s ahead") << qint64(121'000) << qint64(3);
        QTest::newRow("120.9 s ahead: seconds cut first") << qint64(120'900) << qint64(2);
        QTest::newRow("now") << qint64(0) << qint64(1);
        QTest::newRow("past") << qint64(-600'000) << qint64(1);
    }
    void minutesLeft() {
        QFETCH(qint64, etaInMs);
        QFETCH(qint64, minutes);
        QCOMPARE(kb::minutesLeft(now.addMSecs(etaInMs), now), std::optional<qint64>(minutes));
        QCOMPARE(kb::minutesLeft(std::nullopt, now), std::nullopt);
    }

    void staleMinutes_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("rowAgeMs");    // -1: no updated_at
        QTest::addColumn<qint64>("reportAgeMs"); // -1: no progress time
        QTest::addColumn<int>("minutes");        // -1: not stale
        QTest::newRow("exactly 20 min") << "researching" << qint64(-1) << qint64(20 * 60'000) << -1;
        QTest::newRow("21 min 30 s") << "researching" << qint64(-1) << qint64(21 * 60'000 + 30'000) << 21;
        QTest::newRow("report time wins over row time")
            << "planning" << qint64(60 * 60'000) << qint64(60'000) << -1;
        QTest::newRow("planning, no report time: row time")
            << "planning" << qint64(25 * 60'000) << qint64(-1) << 25;
        QTest::newRow("approved never warns")
            << "approved" << qint64(90 * 60'000) << qint64(90 * 60'000) << -1;
        QTest::newRow("no time at all") << "planning" << qint64(-1) << qint64(-1) << -1;
    }
    void staleMinutes() {
        QFETCH(QString, status);
        QFETCH(qint64, rowAgeMs);
        QFETCH(qint64, reportAgeMs);
        QFETCH(int, minutes);
        Json extra = Json::object();
        if (rowAgeMs >= 0)
            extra["updated_at"] = at(-rowAgeMs);
        extra["progress"] =
            reportAgeMs >= 0 ? Json{{"text", "x"}, {"updated_at", at(-reportAgeMs)}} : Json{{"text", "x"}};
        const std::optional<qint64> expected = minutes < 0 ? std::nullopt : std::optional<qint64>(minutes);
        QCOMPARE(kb::staleMinutes(requestRow("r", status, extra), now), expected);
    }

    void progressLines_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QByteArray>("progress"); // JSON, or empty for none
        QTest::addColumn<QStringList>("lines");
        const QByteArray eta = json("'eta_at':'") + at(181'000).c_str() + '"';
        QTest::newRow("planning without report")
            << "planning" << QByteArray() << QStringList{"Waiting for the worker to pick this up..."};
        QTest::newRow("planning, empty report")
            << "planning" << json("{'done':2}") << QStringList{"Waiting for the worker to pick this up..."};
        QTest::newRow("a step ends the waiting") << "planning" << json("{'step':'plan'}") << QStringList{};
        QTest::newRow("text, bar, minutes")
            << "researching"
            << QByteArray("{\"text\":\"Reading sources\",\"done\":2,\"total\":8," + eta + "}")
            << QStringList{"Reading sources", "bar 0.25 2 / 8", "about 4 min left"};
        QTest::newRow("7 of 5: a full bar, the numbers as reported")
            << "researching" << json("{'done':7,'total':5}") << QStringList{"bar 1 7 / 5"};
        QTest::newRow("awaiting approval: no bar, no minutes, no warning")
            << "awaiting_approval"
            << QByteArray("{\"text\":\"Plan "
                          "ready\",\"done\":1,\"total\":4,\"updated_at\":\"2020-01-01T00:00:00Z\"," +
                          eta + "}")
            << QStringList{"Plan ready"};
        QTest::newRow("stale and waiting")
            << "planning" << json("{'updated_at':'2026-03-05T08:30:00Z'}")
            << QStringList{"Waiting for the worker to pick this up...",
                           "No news for 30 min: the worker or your desktop app may be stopped"};
    }
    void progressLines() {
        QFETCH(QString, status);
        QFETCH(QByteArray, progress);
        QFETCH(QStringList, lines);
        Json extra = Json::object();
        if (!progress.isEmpty())
            extra["progress"] = parseJson(progress);
        const ProgressLines shown = kb::progressLines(requestRow("r", status, extra), now);
        QStringList seen;
        if (shown.waiting)
            seen.append(QStringLiteral("Waiting for the worker to pick this up..."));
        if (!shown.text.isEmpty())
            seen.append(shown.text);
        if (shown.hasBar)
            seen.append(QStringLiteral("bar %1 %2").arg(shown.barValue).arg(shown.barLabel));
        for (const QString &line : {shown.minutesLeft, shown.noNews}) {
            if (!line.isEmpty())
                seen.append(line);
        }
        QCOMPARE(seen, lines);
        QCOMPARE(shown.isEmpty(), lines.isEmpty());
    }

    void planLayout_data() {
        QTest::addColumn<QByteArray>("nodes"); // the plan document's nodes
        QTest::addColumn<QStringList>("blocks");
        QTest::newRow("two children under the top node, in plan order")
            << json("[{'key':1,'label':'Root'},{'key':3,'label':'Second','parent':1}, "
                    "{'key':2,'label':'First','parent':1}]")
            << QStringList{"Root", ">Second", ">First"};
        QTest::newRow("parent key that names no node: not shown")
            << json("[{'key':1,'label':'Root'},{'key':2,'label':'Lost','parent':9}]") << QStringList{"Root"};
        QTest::newRow("a child repeats its parent's key: shown once, no loop")
            << json("[{'key':'a','label':'A'},{'key':'a','label':'Again','parent':'a'}, "
                    "{'key':'b','label':'B','parent':'a'}]")
            << QStringList{"A", ">Again", ">B"};
        QTest::newRow("cycle below the top: each node once, the rest of the plan kept")
            << json("[{'key':'t','label':'Top'},{'key':'x','label':'X','parent':'t'}, "
                    "{'key':'y','label':'Y','parent':'x'},{'key':'x','label':'X again','parent':'y'}, "
                    "{'key':'z','label':'Z','parent':'y'},{'key':'u','label':'Second top'}]")
            << QStringList{"Top", ">X", ">>Y", ">>>X again", ">>>Z", "Second top"};
        QTest::newRow("a number key and a number parent")
            << json("[{'key':7,'label':'Seven'},{'label':'Child','parent':7}]")
            << QStringList{"Seven", ">Child"};
    }
    void planLayout() {
        QFETCH(QByteArray, nodes);
        QFETCH(QStringList, blocks);
        QList<PlanNode> plan;
        for (const Json &node : parseJson(nodes))
            plan.append(PlanNode::fromJson(node));
        QCOMPARE(labelsOf(planBlocks(plan)), blocks);
    }

    void planLayoutOfADeepChainEnds() {
        QList<PlanNode> plan{planNode("0", "Node 0")};
        for (int i = 1; i < 20'000; ++i)
            plan.append(planNode(std::to_string(i), "Node", std::to_string(i - 1)));
        const QList<PlanBlock> blocks = planBlocks(plan);
        QCOMPARE(blocks.size(), 20'000);
        QCOMPARE(blocks.last().depth, 19'999);
    }

    void newResearchChecks_data() {
        QTest::addColumn<bool>("kb");
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("anchor");
        QTest::addColumn<QString>("runner");
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("agent");
        QTest::addColumn<QString>("problem");
        QTest::newRow("nothing chosen: the knowledge base first")
            << false << ""
            << "existing" << false << "device" << false << false << "Pick a knowledge base.";
        QTest::newRow("two letters and a space")
            << true << "ab "
            << "zero" << false << "cloud" << false << false << "Write a topic (3+ characters).";
        QTest::newRow("three spaces and two letters")
            << true << "   ab"
            << "zero" << false << "cloud" << false << false << "Write a topic (3+ characters).";
        QTest::newRow("existing without anchor")
            << true << "abc"
            << "existing" << false << "device" << false << false << "Pick the node the plan anchors under.";
        QTest::newRow("desktop without agent")
            << true << "abc"
            << "zero" << false << "device" << true << false << "Pick a desktop and one of its local agents.";
        QTest::newRow("agent without desktop")
            << true << "abc"
            << "zero" << false << "device" << false << true << "Pick a desktop and one of its local agents.";
        QTest::newRow("cloud ignores desktop choices") << true << "abc"
                                                       << "zero" << false << "cloud" << false << false << "";
        QTest::newRow("all set") << true << " Moss  "
                                 << "existing" << true << "device" << true << true << "";
    }
    void newResearchChecks() {
        QFETCH(bool, kb);
        QFETCH(QString, topic);
        QFETCH(QString, mode);
        QFETCH(bool, anchor);
        QFETCH(QString, runner);
        QFETCH(bool, device);
        QFETCH(bool, agent);
        QFETCH(QString, problem);
        ResearchDraft draft;
        draft.kbId = kb ? std::optional(QStringLiteral("kb")) : std::nullopt;
        draft.topic = topic;
        draft.mode = mode;
        draft.anchor = anchor ? std::optional(QStringLiteral("n")) : std::nullopt;
        draft.runner = runner;
        draft.deviceId = device ? std::optional(QStringLiteral("d")) : std::nullopt;
        draft.agentId = agent ? std::optional(QStringLiteral("a")) : std::nullopt;
        QCOMPARE(researchDraftProblem(draft), problem);
    }

    // A live list's next list becomes row changes: the unchanged rows keep their indexes (and so the
    // view's selection and delegates), only changed rows report a data change, and nothing resets.
    void liveListChangesByRows() {
        ResearchListModel list;
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        list.deliver({requestRow("c", "planning"), requestRow("b", "planning"), requestRow("a", "done")});
        QPersistentModelIndex b(list.index(1));
        ModelSignals seen(&list);
        QSignalSpy delivered(&list, &ResearchListModel::delivered);

        // Two new requests on top, "b" changes, "a" leaves.
        list.deliver({requestRow("e", "planning"), requestRow("d", "planning"), requestRow("c", "planning"),
                      requestRow("b", "researching")});
        QCOMPARE(seen.reset.count(), 0);
        QCOMPARE(seen.inserted.count(), 1); // one range of two
        QCOMPARE(seen.inserted.first().at(1).toInt(), 0);
        QCOMPARE(seen.inserted.first().at(2).toInt(), 1);
        QCOMPARE(seen.removed.count(), 1);
        QCOMPARE(seen.changed.count(), 1);
        QCOMPARE(seen.changed.first().at(0).value<QModelIndex>().row(), 3);
        QCOMPARE(b.row(), 3);
        QCOMPARE(list.data(b, ResearchListModel::StatusRole).toString(), QStringLiteral("researching"));
        QCOMPARE(delivered.first().first().value<QList<QString>>(), (QList<QString>{"a", "e", "d", "b"}));

        // The same list again changes nothing; a reordered one moves rows.
        seen.changed.clear();
        list.deliver({requestRow("e", "planning"), requestRow("d", "planning"), requestRow("c", "planning"),
                      requestRow("b", "researching")});
        QCOMPARE(seen.changed.count(), 0);
        list.deliver({requestRow("b", "researching"), requestRow("e", "planning"),
                      requestRow("d", "planning"), requestRow("c", "planning")});
        QCOMPARE(seen.moved.count(), 1);
        QCOMPARE(b.row(), 0);
        QCOMPARE(seen.reset.count(), 0);
        QCOMPARE(list.rowOf(QStringLiteral("c")), 3);

        // A progress report or a plan is a change of its row.
        seen.changed.clear();
        list.deliver(
            {requestRow("b", "researching", Json{{"progress", {{"done", 1}, {"total", 3}}}}),
             requestRow("e", "planning", Json{{"plan", {{"nodes", {{{"key", 1}, {"label", "L"}}}}}}}),
             requestRow("d", "planning"), requestRow("c", "planning")});
        QCOMPARE(seen.changed.count(), 1); // rows 0 and 1: one range
        QCOMPARE(seen.changed.first().at(1).value<QModelIndex>().row(), 1);
    }

    // A live list's single change becomes that one row's insert, removal, move or data change; a change
    // that does not fit the rows (they missed a value) is taken as the whole list it came with.
    void liveChangeIsOneRowsChange_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QList<int>>("signalCounts"); // inserted, removed, moved, changed
        QTest::newRow("changed in place") << "c b a"
                                          << "c b* a"
                                          << "b" << 1 << 1 << QList<int>{0, 0, 0, 1};
        QTest::newRow("changed and moved up") << "c b a"
                                              << "a* c b"
                                              << "a" << 2 << 0 << QList<int>{0, 0, 1, 1};
        QTest::newRow("moved down unchanged") << "c b a"
                                              << "b a c"
                                              << "c" << 0 << 2 << QList<int>{0, 0, 1, 0};
        QTest::newRow("inserted") << "c b a"
                                  << "c d b a"
                                  << "d" << -1 << 1 << QList<int>{1, 0, 0, 0};
        QTest::newRow("removed") << "c b a"
                                 << "c a"
                                 << "b" << 1 << -1 << QList<int>{0, 1, 0, 0};
        QTest::newRow("a stale place: the whole list") << "c b a"
                                                       << "a c b"
                                                       << "a" << 1 << 0 << QList<int>{0, 0, 1, 0};
        QTest::newRow("an insert of a row it has: the whole list")
            << "c b a"
            << "b* c a"
            << "b" << -1 << 0 << QList<int>{0, 0, 1, 1};
    }
    void liveChangeIsOneRowsChange() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, key);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QList<int>, signalCounts);
        ResearchListModel list;
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        list.deliver(requestsOf(before));
        QPersistentModelIndex first(list.index(0));
        const QString firstId = list.rows().first().id;
        ModelSignals seen(&list);
        QSignalSpy delivered(&list, &ResearchListModel::delivered);

        list.deliverLive({requestsOf(after), LiveRowChange{key, from, to}});
        QCOMPARE(shownRows(list), after);
        QCOMPARE((QList<int>{int(seen.inserted.size()), int(seen.removed.size()), int(seen.moved.size()),
                             int(seen.changed.size())}),
                 signalCounts);
        QCOMPARE(seen.reset.size(), 0);
        // The rows whose data changed, came or went are named (a detail that follows one of them reads
        // it again); a row that only moved is not.
        const bool touched = signalCounts[0] + signalCounts[1] + signalCounts[3] > 0;
        QCOMPARE(delivered.first().first().value<QList<QString>>(),
                 touched ? QList<QString>{key} : QList<QString>{});
        if (first.isValid()) // the first row's index follows it
            QCOMPARE(list.rows()[first.row()].id, firstId);
        for (int row = 0; row < list.rowCount(); ++row)
            QCOMPARE(list.rowOf(list.rows()[row].id), row);
    }

    // A whole list in another order keeps the rows of one longest run in place and moves the others, or
    // rearranges all rows in one layout change when many are out of place; never one move per row.
    void reorderedListMovesFewRows_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("moves");
        QTest::addColumn<int>("layoutChanges");
        QTest::newRow("top to bottom") << "top to bottom" << 1 << 0;
        QTest::newRow("bottom to top") << "bottom to top" << 1 << 0;
        QTest::newRow("two swapped") << "two swapped" << 2 << 0;
        QTest::newRow("reversed") << "reversed" << 0 << 1;
        QTest::newRow("pairs swapped") << "pairs swapped" << 0 << 1;
        QTest::newRow("unchanged") << "unchanged" << 0 << 0;
    }
    void reorderedListMovesFewRows() {
        QFETCH(QString, how);
        QFETCH(int, moves);
        QFETCH(int, layoutChanges);
        constexpr int count = 40;
        const QList<int> order = arranged(how, count);
        QStringList wanted;
        for (int i : order)
            wanted.append(QStringLiteral("r%1").arg(i));

        // The research list and the command list share the rule.
        ResearchListModel research;
        CommandListModel commands;
        QList<ResearchRequest> requests;
        QList<DeviceCommand> rows;
        for (int i = 0; i < count; ++i) {
            requests.append(requestRow(QStringLiteral("r%1").arg(i), "planning"));
            rows.append(
                DeviceCommand{QStringLiteral("r%1").arg(i), "ping", "done", std::nullopt, std::nullopt});
        }
        research.deliver(requests);
        commands.apply(rows);
        for (QAbstractItemModel *model :
             {static_cast<QAbstractItemModel *>(&research), static_cast<QAbstractItemModel *>(&commands)}) {
            QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
            QPersistentModelIndex tracked(model->index(3, 0)); // row "r3"
            ModelSignals seen(model);
            QSignalSpy layouts(model, &QAbstractItemModel::layoutChanged);
            if (model == &research) {
                QList<ResearchRequest> next;
                for (int i : order)
                    next.append(requests[i]);
                research.deliver(next);
            } else {
                QList<DeviceCommand> next;
                for (int i : order)
                    next.append(rows[i]);
                commands.apply(next);
            }
            QStringList shown;
            for (int row = 0; row < model->rowCount(); ++row)
                shown.append(model->index(row, 0).data(Qt::UserRole + 1).toString());
            QCOMPARE(shown, wanted);
            QCOMPARE(seen.moved.size(), moves);
            QCOMPARE(layouts.size(), layoutChanges);
            QCOMPARE(seen.reset.size() + seen.inserted.size() + seen.removed.size() + seen.changed.size(), 0);
            QCOMPARE(tracked.data(Qt::UserRole + 1).toString(), QStringLiteral("r3"));
        }
    }

    void keyedListWithRepeatedKeysFallsBackToAReset() {
        KbListModel list;
        list.replaceRows({kbRow("a", "A")});
        ModelSignals seen(&list);
        list.replaceRows({kbRow("b", "B"), kbRow("b", "B again")});
        QCOMPARE(seen.reset.count(), 1);
        QCOMPARE(list.rowCount(), 2);
    }

    void treeRowsOpenOneLevelAndChangeByRanges() {
        const QList<KbNode> nodes{nodeRow("b", std::nullopt, "b", 1),  nodeRow("a", std::nullopt, "a", 1),
                                  nodeRow("z", std::nullopt, "z", 0),  nodeRow("a1", "a", "A child"),
                                  nodeRow("a1x", "a1", "Grandchild"),  nodeRow("a2", "a", "Another", 1),
                                  nodeRow("lost", "nowhere", "Orphan")};
        KbTreeModel tree;
        QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::QtTest);
        tree.setNodes(nodes);
        // Sibling order: ord, then label by character code; the top level open, grandchildren closed,
        // the orphan nowhere.
        QCOMPARE(treeRows(tree), (QStringList{"z", "a", ">A child", ">Another", "b"}));
        QCOMPARE(tree.expanded(), (QSet<QString>{"a", "b", "z"}));

        ModelSignals seen(&tree);
        QVERIFY(tree.toggle(2)); // "A child" opens: one row inserted below it
        QCOMPARE(treeRows(tree), (QStringList{"z", "a", ">A child", ">>Grandchild", ">Another", "b"}));
        QCOMPARE(seen.inserted.count(), 1);
        QVERIFY(tree.toggle(1)); // "a" closes: its three visible descendants go as one range
        QCOMPARE(treeRows(tree), (QStringList{"z", "a", "b"}));
        QCOMPARE(seen.removed.count(), 1);
        QCOMPARE(seen.removed.first().at(2).toInt() - seen.removed.first().at(1).toInt(), 2);
        QVERIFY(tree.toggle(1)); // and opens again as the user left it below
        QCOMPARE(treeRows(tree), (QStringList{"z", "a", ">A child", ">>Grandchild", ">Another", "b"}));
        QVERIFY(!tree.toggle(0)); // a leaf never expands
        QVERIFY(!tree.expanded().contains(QStringLiteral("a1x")));
        QCOMPARE(seen.reset.count(), 0);
    }

    void nodeContentKeepsSectionOrderAndShowsOtherValuesAsText() {
        const KbNode node =
            nodeRow("n", std::nullopt, "Moss", 0,
                    parseJson(json("{'sections':{'Zeta':'z text','Alpha':{'a':1},'Count':2.5},'scope':''}")));
        const QVariantMap content = nodeContent(node);
        QCOMPARE(content.value("status").toString(), QStringLiteral("approved"));
        QCOMPARE(content.value("scope").toString(), QString());
        QStringList seen;
        for (const QVariant &section : content.value("sections").toList())
            seen.append(section.toMap().value("heading").toString() + '=' +
                        section.toMap().value("body").toString());
        QCOMPARE(seen, (QStringList{"Zeta=z text", "Alpha={\"a\":1}", "Count=2.5"}));
    }
};

QTEST_GUILESS_MAIN(TestScreenRules)
#include "tst_screenrules.moc"
