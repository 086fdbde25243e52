// One step of a research request, decided from the facts read from the rows: the cloud planner's steps,
// bad input, the device's agent tasks in each state, and the research steps up to the final tree.

#include "worker/demoresearch.h"
#include "worker/researchsteps.h"

#include <QTest>
#include <functional>

using namespace kb;
using namespace kb::worker;
using namespace std::chrono_literals;

namespace {

const QDateTime now = QDateTime::fromString(QStringLiteral("2026-05-01T10:00:00.000Z"), Qt::ISODateWithMs);
const StepContext context{now, 100ms, 60, 150};

RequestFacts cloudRequest(const QString &status = QStringLiteral("planning")) {
    RequestFacts f;
    f.id = QStringLiteral("33333333-3333-4333-8333-333333333333");
    f.ownerId = QStringLiteral("owner");
    f.kbId = QStringLiteral("kb");
    f.topic = QStringLiteral("Tides");
    f.mode = QStringLiteral("zero");
    f.status = status;
    f.runner = QStringLiteral("cloud");
    f.held = true;
    return f;
}

RequestFacts deviceRequest(const QString &status = QStringLiteral("planning")) {
    RequestFacts f = cloudRequest(status);
    f.runner = QStringLiteral("device");
    f.deviceId = QStringLiteral("dev");
    f.agentId = QStringLiteral("agent");
    f.device = RequestFacts::DeviceInfo{QStringLiteral("Desk"), 10.0};
    f.agent =
        RequestFacts::AgentInfo{QStringLiteral("Scout"), QStringLiteral("local"), QStringLiteral("dev")};
    return f;
}

Json planAnswer() {
    const Json nodes = Json::array({Json{{"key", "a"},
                                         {"parent", nullptr},
                                         {"label", "A"},
                                         {"type", "t"},
                                         {"scope", ""},
                                         {"headings", {"H"}}}});
    const Json envelope =
        Json{{"type", "result"}, {"is_error", false}, {"structured_output", Json{{"nodes", nodes}}}};
    return Json{{"stdout", toJsonBytes(envelope).toStdString()}};
}

QString progressText(const StepWrite &write) {
    return write.progress ? toQString((*write.progress)["text"].get<std::string>()) : QString();
}

QString progressStep(const StepWrite &write) {
    return write.progress ? toQString((*write.progress)["step"].get<std::string>()) : QString();
}

using Change = std::function<void(RequestFacts &)>;

} // namespace

Q_DECLARE_METATYPE(Change)

class TestResearchSteps : public QObject {
    Q_OBJECT

private slots:
    void cloudPlannerSteps_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("first report") << ""
                                      << "reading";
        QTest::newRow("reading") << "reading"
                                 << "outlining";
        QTest::newRow("outlining") << "outlining"
                                   << "headings";
        QTest::newRow("unknown step starts over") << "sent_to_device"
                                                  << "reading";
    }
    void cloudPlannerSteps() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        RequestFacts f = cloudRequest();
        if (!before.isEmpty())
            f.progress = Json{{"step", toStdString(before)}};
        const StepDecision d = decideStep(f, context);
        QVERIFY(d.write);
        QCOMPARE(progressStep(*d.write), after);
        QVERIFY(progressText(*d.write).startsWith(QStringLiteral("Demo planner:")));
        QCOMPARE(toQString((*d.write->progress)["updated_at"].get<std::string>()),
                 QStringLiteral("2026-05-01T10:00:00.000Z"));
        QVERIFY(!d.write->status);
        QCOMPARE(d.next, StepDecision::Next::step);
    }

    void cloudPlannerProposesThePlan() {
        RequestFacts f = cloudRequest();
        f.progress = Json{{"step", "headings"}};
        const StepDecision d = decideStep(f, context);
        QVERIFY(d.write);
        QCOMPARE(d.write->status, std::optional<QString>(QStringLiteral("awaiting_approval")));
        QCOMPARE((*d.write->plan)["nodes"].size(), size_t(demoPlan(f.topic).size()));
        QCOMPARE(progressText(*d.write),
                 QStringLiteral("The plan is ready: 7 nodes. Approve it to start the research."));
        QVERIFY(d.write->release);
        QCOMPARE(d.next, StepDecision::Next::drop);
    }

    void badInputEndsTheRequest_data() {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("reason");
        QTest::newRow("blank topic") << Change([](RequestFacts &f) { f.topic = QStringLiteral(" \n\t "); })
                                     << "The topic is empty.";
        QTest::newRow("huge topic") << Change([](RequestFacts &f) { f.topic = QString(2001, u'x'); })
                                    << "The topic is too long: 2001 characters, at most 2000.";
        QTest::newRow("anchor gone") << Change([](RequestFacts &f) {
            f.mode = QStringLiteral("existing");
            f.anchorId = QStringLiteral("gone");
        }) << "The node to place the plan under no longer exists.";
        QTest::newRow("device gone") << Change([](RequestFacts &f) { f.device.reset(); })
                                     << "The desktop this research was sent to no longer exists.";
        QTest::newRow("agent gone") << Change([](RequestFacts &f) { f.agent.reset(); })
                                    << "The agent for this research no longer exists.";
        QTest::newRow("url agent") << Change([](RequestFacts &f) { f.agent->kind = QStringLiteral("url"); })
                                   << "The agent \u201cScout\u201d is not a local agent of a desktop.";
        QTest::newRow("agent of another desktop")
            << Change([](RequestFacts &f) { f.agent->deviceId = QStringLiteral("other"); })
            << "The agent \u201cScout\u201d does not belong to the desktop \u201cDesk\u201d.";
    }
    void badInputEndsTheRequest() {
        QFETCH(Change, change);
        QFETCH(QString, reason);
        for (const QString &status : {QStringLiteral("planning"), QStringLiteral("researching")}) {
            RequestFacts f = deviceRequest(status);
            change(f);
            const StepDecision d = decideStep(f, context);
            QVERIFY(d.write);
            QCOMPARE(d.write->status, std::optional<QString>(QStringLiteral("failed")));
            QCOMPARE(d.write->reason, std::optional<QString>(reason));
            QCOMPARE(progressText(*d.write), QStringLiteral("Stopped: ") + reason);
            QVERIFY(d.write->finish);
            QVERIFY(!d.tree);
            QCOMPARE(d.next, StepDecision::Next::drop);
        }
    }

    void nothingToDoWithoutClaimOrActiveStatus() {
        RequestFacts lost = cloudRequest();
        lost.held = false;
        for (const RequestFacts &f : {lost, cloudRequest(QStringLiteral("awaiting_approval")),
                                      cloudRequest(QStringLiteral("rejected"))}) {
            const StepDecision d = decideStep(f, context);
            QVERIFY(!d.write && !d.tree);
            QCOMPARE(d.next, StepDecision::Next::drop);
        }
    }

    // The planning task on a desktop, through every state of its command. "expect" is the progress step
    // written (empty: nothing written), or "failed:<reason>" or the new status.
    void planningTaskOnTheDesktop_data() {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<int>("next");
        const int wait = int(StepDecision::Next::wait);
        const int drop = int(StepDecision::Next::drop);
        auto command = [](const char *status, Json result = Json()) {
            return [status, result](RequestFacts &f) {
                f.commandId = QStringLiteral("cmd");
                f.command = RequestFacts::CommandInfo{QString::fromUtf8(status), result};
            };
        };
        QTest::newRow("sends the task") << Change([](RequestFacts &) {}) << "sent_to_device" << wait;
        QTest::newRow("sends it to an offline desktop")
            << Change([](RequestFacts &f) { f.device->secondsSinceSeen.reset(); }) << "waiting_for_device"
            << wait;
        QTest::newRow("pending: still offline, no news") << Change([=](RequestFacts &f) {
            command("pending")(f);
            f.device->secondsSinceSeen = 151;
            f.progress = Json{{"text", "Waiting for the desktop \u201cDesk\u201d to come online."}};
        }) << "" << wait;
        QTest::newRow("pending: came online") << Change([=](RequestFacts &f) {
            command("pending")(f);
            f.progress = Json{{"text", "Waiting for the desktop \u201cDesk\u201d to come online."}};
        }) << "sent_to_device" << wait;
        QTest::newRow("running: first seen") << Change(command("running")) << "device_running" << wait;
        QTest::newRow("running: within its time") << Change([=](RequestFacts &f) {
            command("running")(f);
            f.commandRunningSeconds = 100;
        }) << "" << wait;
        QTest::newRow("running: past its time") << Change([=](RequestFacts &f) {
            command("running")(f);
            f.commandRunningSeconds = 121;
        }) << "failed:The desktop \u201cDesk\u201d did not finish the planning task within 60 seconds."
                                                << drop;
        QTest::newRow("command deleted")
            << Change([](RequestFacts &f) { f.commandId = QStringLiteral("cmd"); })
            << "failed:The task sent to the desktop \u201cDesk\u201d was deleted before it finished." << drop;
        QTest::newRow("task failed")
            << Change(command("failed", Json{{"error", "model overloaded"}}))
            << "failed:The desktop agent could not do the planning task: model overloaded" << drop;
        QTest::newRow("unusable plan")
            << Change(command("done", Json{{"stdout", "{\"nodes\":[{\"key\":\"a\"}]}"}}))
            << "failed:The desktop agent's plan is not usable: node 1 has no label." << drop;
        QTest::newRow("plan answered")
            << Change(command("done", planAnswer())) << "awaiting_approval" << drop;
    }
    void planningTaskOnTheDesktop() {
        QFETCH(Change, change);
        QFETCH(QString, expect);
        QFETCH(int, next);
        RequestFacts f = deviceRequest();
        change(f);
        const StepDecision d = decideStep(f, context);
        QCOMPARE(int(d.next), next);
        if (expect.isEmpty()) {
            QVERIFY(!d.write);
            return;
        }
        QVERIFY(d.write);
        if (expect.startsWith(QStringLiteral("failed:"))) {
            QCOMPARE(d.write->reason.value_or(QString()), expect.mid(7));
        } else if (expect == QStringLiteral("awaiting_approval")) {
            QCOMPARE(d.write->status.value_or(QString()), expect);
            QCOMPARE(toQString((*d.write->plan)["nodes"][0]["label"].get<std::string>()),
                     QStringLiteral("A"));
            QVERIFY(d.write->clearCommand);
        } else {
            QCOMPARE(progressStep(*d.write), expect);
            QVERIFY(!d.write->status);
        }
        if (expect == QStringLiteral("sent_to_device") && !f.commandId) {
            QVERIFY(d.write->commandId);
            const Json payload = *d.write->commandPayload;
            QCOMPARE(toJsonBytes(payload["agent_id"]), QByteArray("\"agent\""));
            QVERIFY(toQString(payload["prompt"].get<std::string>()).endsWith(QStringLiteral("Topic: Tides")));
            QVERIFY(parseJson(QByteArray::fromStdString(payload["schema"].get<std::string>()))["required"] ==
                    Json::array({"nodes"}));
            QCOMPARE(toJsonBytes(payload["timeout_s"]), QByteArray("60"));
        }
        QCOMPARE(d.write->commandStarted, expect == QStringLiteral("device_running"));
    }

    // Approval starts the count; each step stages one node and counts it; the last writes the whole tree.
    void researchCountsUpToTheTree() {
        RequestFacts f = cloudRequest(QStringLiteral("approved"));
        f.plan = planDocument(demoPlan(f.topic), std::nullopt);
        StepDecision d = decideStep(f, context);
        QCOMPARE(d.write->status, std::optional<QString>(QStringLiteral("researching")));
        QCOMPARE(
            toJsonBytes(*d.write->progress),
            QByteArray(
                R"({"step":"researching","text":"Demo research started: 7 nodes to fill.","done":0,"total":7,)"
                R"("started_at":"2026-05-01T10:00:00.000Z","eta_at":"2026-05-01T10:00:00.800Z","updated_at":"2026-05-01T10:00:00.000Z"})"));

        f.status = QStringLiteral("researching");
        f.progress = *d.write->progress;
        f.progress["done"] = 2;
        f.staged = Json{{"topic", Json::object()}, {"background", Json::object()}};
        d = decideStep(f, context);
        QCOMPARE(toJsonBytes((*d.write->progress)["done"]), QByteArray("3"));
        QCOMPARE(progressText(*d.write),
                 QStringLiteral("Demo research: wrote \u201cKey ideas\u201d (3 of 7)."));
        QVERIFY(d.write->staged->contains("ideas"));
        QVERIFY(toQString((*d.write->staged)["ideas"]["Summary"].get<std::string>())
                    .startsWith(QStringLiteral("Demo content:")));
        QCOMPARE(toJsonBytes((*d.write->progress)["started_at"]), toJsonBytes(f.progress["started_at"]));

        f.progress["done"] = 7;
        d = decideStep(f, context);
        QVERIFY(!d.write);
        QVERIFY(d.tree);
        QCOMPARE(d.tree->rows.size(), size_t(7));
        QCOMPARE(toQString(d.tree->progress["text"].get<std::string>()),
                 QStringLiteral("Research finished: 7 nodes added to the knowledge base."));
    }

    void approvedPlanIsCheckedAgain() {
        RequestFacts f = cloudRequest(QStringLiteral("approved"));
        f.plan = Json{
            {"nodes",
             Json::array({Json{{"key", "a"}, {"label", "A"}, {"parent", "missing"}, {"headings", {"H"}}}})}};
        const StepDecision d = decideStep(f, context);
        QCOMPARE(
            d.write->reason.value_or(QString()),
            QStringLiteral("The approved plan cannot be carried out: node 1 (\u201cA\u201d) names a parent "
                           "\u201cmissing\u201d that is not in the plan."));
    }
};

QTEST_APPLESS_MAIN(TestResearchSteps)
#include "tst_researchsteps.moc"
