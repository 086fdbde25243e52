// The worker's plan handling: checking proposed plans, the stored plan document, the rows written into the
// knowledge base, and reading what an agent task answered.

#include "worker/researchplan.h"

#include <QSet>
#include <QTest>
#include <algorithm>

using namespace kb;
using namespace kb::worker;

namespace {

Json node(const char *key, Json parent, const char *label, Json headings = Json::array({"Summary"})) {
    return Json{
        {"key", key}, {"parent", parent}, {"label", label}, {"type", "concept"}, {"headings", headings}};
}

QString error(const PlanRead &read) {
    return read.ok() ? QStringLiteral("<ok>") : read.error;
}

Json envelope(Json fields) {
    Json out = Json{{"type", "result"}, {"is_error", false}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        out[it.key()] = it.value();
    return Json{{"stdout", toJsonBytes(out).toStdString()}};
}

} // namespace

class TestResearchPlan : public QObject {
    Q_OBJECT

private slots:
    void proposedPlanIsChecked_data() {
        QTest::addColumn<QByteArray>("nodes");
        QTest::addColumn<QString>("error");
        auto row = [](const char *name, const Json &nodes, const char *error) {
            QTest::newRow(name) << toJsonBytes(nodes) << QString::fromUtf8(error);
        };
        row("not a list", Json{{"key", "a"}}, "the plan has no list of nodes");
        row("empty", Json::array(), "the plan has no nodes");
        row("no label", Json::array({node("a", nullptr, "A"), Json{{"key", "b"}, {"headings", {"x"}}}}),
            "node 2 has no label");
        row("blank key", Json::array({node(" ", nullptr, "A")}), "node 1 (\u201cA\u201d) has no key");
        row("key twice", Json::array({node("a", nullptr, "A"), node("a", nullptr, "B")}),
            "the key \u201ca\u201d is used twice");
        row("unknown parent", Json::array({node("a", nullptr, "A"), node("b", "zz", "B")}),
            "node 2 (\u201cB\u201d) names a parent \u201czz\u201d that is not in the plan");
        row("cycle", Json::array({node("a", "b", "A"), node("b", "a", "B")}),
            "node 1 (\u201cA\u201d) is its own ancestor");
        row("own parent", Json::array({node("a", "a", "A")}), "node 1 (\u201cA\u201d) is its own ancestor");
        row("no headings", Json::array({node("a", nullptr, "A", Json::array())}),
            "node 1 (\u201cA\u201d) has no section headings");
        row("heading twice", Json::array({node("a", nullptr, "A", Json::array({"X", " X"}))}),
            "node 1 (\u201cA\u201d) has the heading \u201cX\u201d twice");
        row("heading not text", Json::array({node("a", nullptr, "A", Json::array({1}))}),
            "node 1 (\u201cA\u201d) has an empty heading");
        row("claims to exist", Json::array({Json{{"key", "a"}, {"label", "A"}, {"existing", true}}}),
            "node 1 (\u201cA\u201d) claims to exist already");
        Json many = Json::array();
        for (int i = 0; i <= maxPlanNodes; ++i)
            many.push_back(node(std::to_string(i).c_str(), nullptr, "N"));
        row("too many", many, "the plan has 201 nodes, more than 200");
        Json chain = Json::array({node("0", nullptr, "N")});
        for (int i = 1; i <= maxPlanDepth + 1; ++i)
            chain.push_back(node(std::to_string(i).c_str(), std::to_string(i - 1), "N"));
        row("too deep", chain, "the plan is deeper than 20 levels");
        row("fine", Json::array({node("a", nullptr, "A"), node("b", "a", "B")}), "<ok>");
    }
    void proposedPlanIsChecked() {
        QFETCH(QByteArray, nodes);
        QFETCH(QString, error);
        QCOMPARE(::error(readProposedNodes(parseJson(nodes))), error);
    }

    void numericKeysAndDefaults() {
        const PlanRead read = readProposedNodes(Json::array(
            {Json{{"key", 7}, {"label", " Seven "}, {"headings", {"H"}}},
             Json{{"key", "8"}, {"parent", 7}, {"label", "Eight"}, {"type", ""}, {"headings", {"H"}}}}));
        QVERIFY2(read.ok(), qPrintable(read.error));
        QCOMPARE(read.nodes[0].key, QStringLiteral("7"));
        QCOMPARE(read.nodes[0].label, QStringLiteral("Seven"));
        QCOMPARE(read.nodes[0].type, QStringLiteral("class"));
        QCOMPARE(read.nodes[1].parent, std::optional<QString>(QStringLiteral("7")));
        QCOMPARE(read.nodes[1].type, QStringLiteral("class"));
    }

    // Mode "existing": the anchor leads the stored plan and the proposed top level hangs under it; reading
    // it back accepts only that anchor and nothing placed beside it.
    void anchoredPlanDocument() {
        const PlanRead proposed =
            readProposedNodes(Json::array({node("a", nullptr, "A"), node("b", "a", "B")}));
        const AnchorNode anchor{QStringLiteral("11111111-1111-4111-8111-111111111111"),
                                QStringLiteral("Root"), QStringLiteral("class")};
        const Json document = planDocument(proposed.nodes, anchor);
        QCOMPARE(QString::fromUtf8(toJsonBytes(document["nodes"][0])),
                 QStringLiteral(
                     "{\"key\":\"%1\",\"parent\":null,\"label\":\"Root\",\"type\":\"class\",\"scope\":\"\","
                     "\"headings\":[],\"existing\":true}")
                     .arg(anchor.id));
        QCOMPARE(toQString(document["nodes"][1]["parent"].get<std::string>()), anchor.id);

        const PlanRead back = readPlanDocument(document, anchor.id);
        QVERIFY2(back.ok(), qPrintable(back.error));
        QCOMPARE(nodesToResearch(back.nodes).size(), 2);
        QCOMPARE(readPlanDocument(document, QStringLiteral("22222222-2222-4222-8222-222222222222")).error,
                 QStringLiteral("node 1 (\u201cRoot\u201d) is not the node the plan was to be placed under"));
        Json beside = document;
        beside["nodes"].push_back(node("c", nullptr, "C"));
        QCOMPARE(readPlanDocument(beside, anchor.id).error,
                 QStringLiteral("node 4 (\u201cC\u201d) is not placed under the chosen node"));
        QCOMPARE(readPlanDocument(planDocument({}, anchor), anchor.id).error,
                 QStringLiteral("the plan has no nodes"));
    }

    // Parents come before children whatever the plan's order; ord counts per parent in plan order; ids are
    // derived from request and key, so a child names its parent's id.
    void treeRowsOrderAndIds() {
        const QString request = QStringLiteral("33333333-3333-4333-8333-333333333333");
        const QString anchorId = QStringLiteral("11111111-1111-4111-8111-111111111111");
        const PlanRead proposed =
            readProposedNodes(Json::array({node("child2", "top1", "C2"), node("top1", nullptr, "T1"),
                                           node("child1", "top1", "C1"), node("top2", nullptr, "T2")}));
        QVERIFY2(proposed.ok(), qPrintable(proposed.error));
        const Json staged = Json{{"child1", Json{{"Summary", "one"}}}};
        const Json rows = treeRows(
            request,
            readPlanDocument(planDocument(proposed.nodes, AnchorNode{anchorId, "R", "class"}), anchorId)
                .nodes,
            staged);
        QStringList placed;
        QSet<std::string> written{anchorId.toStdString()};
        for (const Json &row : rows) {
            QVERIFY(row["parent_id"].is_null() || written.contains(row["parent_id"].get<std::string>()));
            written.insert(row["id"].get<std::string>());
            placed << QStringLiteral("%1:%2:%3")
                          .arg(toQString(row["label"].get<std::string>()))
                          .arg(row["ord"].get<int>())
                          .arg(row["top"].get<bool>());
        }
        placed.sort();
        QCOMPARE(placed, (QStringList{"C1:1:0", "C2:0:0", "T1:0:1", "T2:1:1"}));
        QCOMPARE(toQString(rows[0]["parent_id"].get<std::string>()), anchorId);
        const auto byLabel = [&](const char *label) {
            return *std::find_if(rows.begin(), rows.end(),
                                 [&](const Json &row) { return row["label"] == label; });
        };
        QCOMPARE(toJsonBytes(byLabel("C2")["parent_id"]), toJsonBytes(byLabel("T1")["id"]));
        QCOMPARE(toQString(rows[0]["id"].get<std::string>()), nodeIdFor(request, QStringLiteral("top1")));
        QVERIFY(nodeIdFor(request, "top1") !=
                nodeIdFor(QStringLiteral("44444444-4444-4444-8444-444444444444"), "top1"));
        QCOMPARE(toJsonBytes(byLabel("C1")["sections"]), toJsonBytes(staged["child1"]));
        QCOMPARE(toJsonBytes(byLabel("C2")["sections"]), QByteArray("{}"));
    }

    void agentAnswers_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QByteArray>("answer"); // empty when an error is expected
        QTest::addColumn<QString>("error");
        const Json plan = Json{{"nodes", Json::array()}};
        auto row = [](const char *name, const char *status, const Json &result, const Json &answer,
                      const char *error) {
            QTest::newRow(name) << QString::fromUtf8(status) << toJsonBytes(result)
                                << (answer.is_null() ? QByteArray() : toJsonBytes(answer))
                                << QString::fromUtf8(error);
        };
        row("structured output", "done", envelope(Json{{"result", "ok"}, {"structured_output", plan}}), plan,
            "");
        row("JSON in the result text", "done", envelope(Json{{"result", "```json\n{\"nodes\":[]}\n```"}}),
            plan, "");
        row("bare answer", "done", Json{{"stdout", "{\"nodes\":[]}"}}, plan, "");
        row("agent error", "done", envelope(Json{{"is_error", true}, {"result", "Not logged in"}}), nullptr,
            "Not logged in");
        row("prose", "done", envelope(Json{{"result", "Here is your plan."}}), nullptr,
            "the agent's answer does not hold the JSON it was asked for");
        row("not JSON", "done", Json{{"stdout", "plain words"}}, nullptr, "the agent's output is not JSON");
        row("no output", "done", Json{{"exit_code", 0}}, nullptr, "the task finished without output");
        row("task failed", "failed", Json{{"error", " timeout after 60 seconds "}}, nullptr,
            "timeout after 60 seconds");
        row("failed without text", "failed", Json::object(), nullptr,
            "the task failed without an error text");
    }
    void agentAnswers() {
        QFETCH(QString, status);
        QFETCH(QByteArray, result);
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        const AgentAnswer read = readAgentAnswer(status, parseJson(result));
        QCOMPARE(read.error, error);
        if (!answer.isEmpty())
            QCOMPARE(toJsonBytes(read.value), answer);
    }

    // Sections follow the plan's headings; a heading the agent skipped stays empty, one it added comes last.
    void sectionsInHeadingOrder() {
        const Json answer = Json{{"sections", Json::array({Json{{"heading", "Extra"}, {"body", "e"}},
                                                           Json{{"heading", "details"}, {"body", "d"}},
                                                           Json{{"heading", "Summary"}, {"body", 42}}})}};
        const SectionsRead read = sectionsFromAnswer(answer, {"Summary", "Details", "Sources"});
        QVERIFY(read.error.isEmpty());
        QCOMPARE(toJsonBytes(read.sections),
                 QByteArray(R"({"Summary":"42","Details":"d","Sources":"","Extra":"e"})"));
        QCOMPARE(
            toJsonBytes(sectionsFromAnswer(Json{{"sections", Json{{"Summary", "s"}}}}, {"Summary"}).sections),
            QByteArray(R"({"Summary":"s"})"));
        QCOMPARE(sectionsFromAnswer(Json{{"text", "x"}}, {"Summary"}).error,
                 QStringLiteral("the agent's answer holds no sections"));
    }
};

QTEST_APPLESS_MAIN(TestResearchPlan)
#include "tst_researchplan.moc"
