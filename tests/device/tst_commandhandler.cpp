#include "app/device/devicecommandhandler.h"
#include "app/device/taskfiles.h"
#include "fakeclaude.h"
#include "memorystore.h"
#include "waitfor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kb;

Q_DECLARE_METATYPE(kb::Json)
Q_DECLARE_METATYPE(kb::HandleOutcome)

namespace {

const QString deviceId = QStringLiteral("dev-1");

Json commandRow(const QString &id, const QString &kind, Json payload = Json::object()) {
    Json row = Json::object();
    row["id"] = toStdString(id);
    row["device_id"] = toStdString(deviceId);
    row["kind"] = toStdString(kind);
    row["payload"] = std::move(payload);
    row["status"] = "pending";
    return row;
}

Agent agent(const QString &id, const QString &kind, const std::optional<QString> &device,
            const QString &folder, const QString &name) {
    Json row = Json::object();
    row["id"] = toStdString(id);
    row["kind"] = toStdString(kind);
    row["name"] = "Agent";
    row["device_id"] = device ? Json(toStdString(*device)) : Json(nullptr);
    Json config = Json::object();
    if (!folder.isEmpty())
        config["folder"] = toStdString(folder);
    if (!name.isEmpty())
        config["agent"] = toStdString(name);
    row["config"] = config;
    return Agent::fromJson(row);
}

QString resultText(const Json &result, const char *key) {
    return result.contains(key) ? jsonText(result[key]) : QStringLiteral("<none>");
}

// Answers the probe with a fixed list and otherwise runs `body`.
QByteArray claudeBody(const QByteArray &body) {
    return "case \"$*\" in *__kb_probe__*) echo 'Available agents: claude, Plan' >&2; exit 1;; esac\n" + body;
}

} // namespace

class TestCommandHandler : public QObject {
    Q_OBJECT

    QTemporaryDir _folder; // the local agent's project folder, with one definition file "foo"
    std::unique_ptr<FakeClaude> _claude;
    std::shared_ptr<MemoryStore> _store;
    std::shared_ptr<DeviceCommandHandler> _handler;
    QList<HandleOutcome> _handled;
    QList<int> _runningCalls;

    void makeHandler(CommandCollaborators collaborators = {}) {
        _handler = DeviceCommandHandler::create(
            deviceId, _store, [this](HandleOutcome outcome) { _handled << outcome; },
            [this](int running) { _runningCalls << running; }, std::move(collaborators));
    }

    HandleOutcome handle(Json row) { return testing::waitFor(_handler->handle(std::move(row))); }

    Json resultOf(const QString &id) { return _store->rows.value(id).result; }
    QString errorOf(const QString &id) { return resultText(resultOf(id), "error"); }

private slots:
    void initTestCase() {
        QDir().mkpath(_folder.filePath(QStringLiteral(".claude/agents")));
        QFile file(_folder.filePath(QStringLiteral(".claude/agents/foo.md")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("---\nname: foo\ndescription: d\n---\nYou are foo.\n");
    }

    void init() {
        _claude = std::make_unique<FakeClaude>();
        _store = std::make_shared<MemoryStore>();
        _store->agents = {agent("local", "local", deviceId, _folder.path(), "FOO"),
                          agent("remote", "remote", std::nullopt, QString(), QString()),
                          agent("elsewhere", "local", QStringLiteral("dev-2"), _folder.path(), "foo"),
                          agent("unconfigured", "local", deviceId, _folder.path(), QString()),
                          agent("unknown-name", "local", deviceId, _folder.path(), "bar")};
        _handled.clear();
        _runningCalls.clear();
        makeHandler();
    }
    void cleanup() {
        _handler.reset();
        _claude.reset();
    }

    void outcomes_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<HandleOutcome>("outcome");
        QTest::addColumn<QStringList>("events");
        Json row = commandRow("c1", "ping");
        QTest::newRow("ping") << row << HandleOutcome::done << QStringList{"claim c1", "finish c1 done"};
        Json foreign = row;
        foreign["device_id"] = "dev-2";
        QTest::newRow("other device") << foreign << HandleOutcome::foreignDevice << QStringList{};
        Json noDevice = row;
        noDevice.erase("device_id");
        QTest::newRow("no device") << noDevice << HandleOutcome::foreignDevice << QStringList{};
        Json noId = row;
        noId.erase("id");
        QTest::newRow("no id") << noId << HandleOutcome::notPending << QStringList{};
        for (const char *status : {"running", "done", "failed"}) {
            Json taken = row;
            taken["status"] = status;
            QTest::newRow(status) << taken << HandleOutcome::notPending << QStringList{};
        }
        Json noStatus = row;
        noStatus.erase("status");
        QTest::newRow("no status counts as pending")
            << noStatus << HandleOutcome::done << QStringList{"claim c1", "finish c1 done"};
        QTest::newRow("unknown kind") << commandRow("c1", "reboot") << HandleOutcome::failed
                                      << QStringList{"claim c1", "finish c1 failed"};
    }
    void outcomes() {
        QFETCH(Json, row);
        QFETCH(HandleOutcome, outcome);
        QFETCH(QStringList, events);
        QCOMPARE(handle(row), outcome);
        QCOMPARE(_store->events, events);
        const bool ended = outcome == HandleOutcome::done || outcome == HandleOutcome::failed;
        QCOMPARE(_handled, ended ? QList<HandleOutcome>{outcome} : QList<HandleOutcome>{});
        QCOMPARE(_runningCalls, ended ? (QList<int>{1, 0}) : QList<int>{});
        if (outcome == HandleOutcome::done)
            QCOMPARE(jsonText(resultOf("c1")), QStringLiteral("{\"pong\":true}"));
    }

    void duplicateDeliveryClaimsOnce() {
        auto first = _handler->handle(commandRow("c1", "ping"));
        auto second = _handler->handle(commandRow("c1", "ping"));
        QCOMPARE(testing::waitFor(std::move(second)), HandleOutcome::duplicate);
        QCOMPARE(testing::waitFor(std::move(first)), HandleOutcome::done);
        QCOMPARE(_store->claims(), QStringList{"claim c1"});
        QCOMPARE(handle(commandRow("c1", "ping")), HandleOutcome::duplicate);
        QCOMPARE(_handled, QList<HandleOutcome>{HandleOutcome::done});
    }

    void lostClaimWritesNothing() {
        _store->rows["c1"].status = QStringLiteral("running"); // another copy of the app took it
        QCOMPARE(handle(commandRow("c1", "ping")), HandleOutcome::notPending);
        QCOMPARE(_store->finishes(), QStringList{});
        QCOMPARE(_runningCalls, QList<int>{});
        QCOMPARE(_handled, QList<HandleOutcome>{});
    }

    // A claim that fails with an error leaves the row to a later delivery; a lost claim does not.
    void failedClaimIsTriedAgain() {
        _store->claimFailures = 1;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, handle(commandRow("c1", "ping")));
        QCOMPARE(_runningCalls, QList<int>{});
        QCOMPARE(handle(commandRow("c1", "ping")), HandleOutcome::done);
        QCOMPARE(_store->claims(), (QStringList{"claim c1", "claim c1"}));
        QCOMPARE(handle(commandRow("c1", "ping")), HandleOutcome::duplicate);
    }

    // A result that cannot be written stays in memory and is written again, after growing pauses, until
    // it lands; the command counts as running until then, and every failed try is logged.
    void resultIsWrittenAfterFailedTries_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<HandleOutcome>("outcome");
        QTest::newRow("done result") << "ping" << HandleOutcome::done;
        QTest::newRow("failed result of the guard") << "sync_agents" << HandleOutcome::failed;
    }
    void resultIsWrittenAfterFailedTries() {
        QFETCH(QString, kind);
        QFETCH(HandleOutcome, outcome);
        QStringList log;
        QList<qint64> pauses;
        QList<QStringList> runningDuringPauses;
        CommandCollaborators collaborators;
        collaborators.log = [&log](const QString &channel, const QString &status,
                                   const std::optional<QString> &error) {
            log << channel + u' ' + status + QStringLiteral(" / ") + error.value_or(QStringLiteral("-"));
        };
        collaborators.delay = [&](std::chrono::milliseconds pause) -> QCoro::Task<> {
            pauses << std::chrono::duration_cast<std::chrono::seconds>(pause).count();
            runningDuringPauses << _handler->runningIds();
            return QCoro::sleepFor(std::chrono::milliseconds(1));
        };
        makeHandler(collaborators);
        _store->failList = true;
        _store->finishFailures = 2;
        QCOMPARE(handle(commandRow("c1", kind)), outcome);
        const QString status = outcome == HandleOutcome::done ? "done" : "failed";
        QCOMPARE(_store->rows.value("c1").status, status);
        QCOMPARE(_store->finishes(), QStringList(3, QStringLiteral("finish c1 ") + status));
        QCOMPARE(log,
                 (QStringList{"device_commands result of c1 not written, retry in 1s / finish refused",
                              "device_commands result of c1 not written, retry in 2s / finish refused"}));
        QCOMPARE(pauses, (QList<qint64>{1, 2}));
        QCOMPARE(runningDuringPauses, (QList<QStringList>{{"c1"}, {"c1"}}));
        QCOMPARE(_runningCalls, (QList<int>{1, 0}));
        QCOMPARE(_handler->runningIds(), QStringList{});
        QCOMPARE(_handled, QList<HandleOutcome>{outcome});
    }

    // A result the backend refuses for good (another copy ended the command) is logged once, not retried.
    void refusedResultIsNotRetried() {
        QStringList log;
        CommandCollaborators collaborators;
        collaborators.log = [&log](const QString &, const QString &status,
                                   const std::optional<QString> &error) {
            log << status + QStringLiteral(" / ") + error.value_or(QString());
        };
        makeHandler(collaborators);
        _store->refuseFinish = true;
        QCOMPARE(handle(commandRow("c1", "ping")), HandleOutcome::done);
        QCOMPARE(_store->finishes(), QStringList{"finish c1 done"});
        QCOMPARE(log,
                 QStringList{"result of c1 refused / a client may not change a command from failed to done"});
        QCOMPARE(_runningCalls, (QList<int>{1, 0}));
    }

    void unknownKinds_data() {
        QTest::addColumn<Json>("row");
        QTest::addColumn<QString>("error");
        QTest::newRow("letter case") << commandRow("c1", "Ping") << "unknown command kind: Ping";
        QTest::newRow("empty") << commandRow("c1", "") << "unknown command kind: ";
        Json noKind = commandRow("c1", "");
        noKind.erase("kind");
        QTest::newRow("missing") << noKind << "unknown command kind: ";
    }
    void unknownKinds() {
        QFETCH(Json, row);
        QFETCH(QString, error);
        QCOMPARE(handle(row), HandleOutcome::failed);
        QCOMPARE(errorOf("c1"), error);
    }

    void syncAgentsCountsThisDevicesLocalAgents() {
        QCOMPARE(handle(commandRow("c1", "sync_agents")), HandleOutcome::done);
        QCOMPARE(jsonText(resultOf("c1")), QStringLiteral("{\"count\":3}"));
        _store->agents.clear();
        QCOMPARE(handle(commandRow("c2", "sync_agents")), HandleOutcome::done);
        QCOMPARE(jsonText(resultOf("c2")), QStringLiteral("{\"count\":0}"));
        _store->failList = true;
        QCOMPARE(handle(commandRow("c3", "sync_agents")), HandleOutcome::failed);
        QCOMPARE(errorOf("c3"), QStringLiteral("agents unavailable"));
    }

    // Refusals come in the order of the checks; only the first one is reported. An agent_task message is
    // cut to 500 characters, a run_research message never.
    void refusals_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<Json>("payload");
        QTest::addColumn<QString>("error");
        const QString longName = QString(600, u'n');
        const QString noAgent = QStringLiteral("No agent named ") + longName +
                                QStringLiteral(" in this folder. Available: claude, Plan, foo");
        for (const QString &kind : {QStringLiteral("run_research"), QStringLiteral("agent_task")}) {
            const bool research = kind == QStringLiteral("run_research");
            const char *textKey = research ? "topic" : "prompt";
            const auto payload = [&](const QString &agentId) {
                Json p = Json::object();
                p[textKey] = "do it";
                if (!agentId.isNull())
                    p["agent_id"] = toStdString(agentId);
                return p;
            };
            // The row's name lives until newRow has copied it (qPrintable's would not).
            const auto row = [&](const char *name) {
                return (kind + QStringLiteral(": ") + name).toLocal8Bit();
            };
            Json blank = Json::object();
            blank[textKey] = research ? "  \t " : "";
            QTest::newRow(row("text missing, before agent id"))
                << kind << blank << (research ? "payload.topic is required" : "payload.prompt is required");
            QTest::newRow(row("payload not an object"))
                << kind << Json::array({1})
                << (research ? "payload.topic is required" : "payload.prompt is required");
            QTest::newRow(row("agent id missing"))
                << kind << payload(QString()) << "payload.agent_id is required";
            Json nullAgent = payload(QString());
            nullAgent["agent_id"] = nullptr;
            QTest::newRow(row("agent id null")) << kind << nullAgent << "payload.agent_id is required";
            QTest::newRow(row("agent not found")) << kind << payload("nobody") << "agent not found";
            QTest::newRow(row("remote agent")) << kind << payload("remote") << "agent is not a local agent";
            QTest::newRow(row("other device"))
                << kind << payload("elsewhere") << "agent belongs to another device";
            QTest::newRow(row("no agent name"))
                << kind << payload("unconfigured") << "agent config needs folder and agent";
            QTest::newRow(row("name unknown to claude"))
                << kind << payload("unknown-name")
                << "No agent named bar in this folder. Available: claude, Plan, foo";
            QTest::newRow(row("long message"))
                << kind << payload("long") << (research ? noAgent : noAgent.left(500));
        }
    }
    void refusals() {
        QFETCH(QString, kind);
        QFETCH(Json, payload);
        QFETCH(QString, error);
        _store->agents << agent("long", "local", deviceId, _folder.path(), QString(600, u'n'));
        _claude->setBody(claudeBody("echo '{}'"));
        QCOMPARE(handle(commandRow("c1", kind, payload)), HandleOutcome::failed);
        QCOMPARE(errorOf("c1"), error);
        QCOMPARE(resultOf("c1").size(), size_t(1));
        for (const FakeClaude::Run &run : _claude->runs())
            QVERIFY(run.arguments.contains(QStringLiteral("__kb_probe__"))); // nothing but the probe ran
        if (error.startsWith(QStringLiteral("payload.")))
            QVERIFY(!_store->events.contains(QStringLiteral("list")));
    }

    void researchRuns_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<HandleOutcome>("outcome");
        QTest::addColumn<QString>("result");
        QTest::newRow("json output") << QByteArray("echo '{\"b\":1,\"a\":[true]}'") << HandleOutcome::done
                                     << "{\"exit_code\":0,\"output\":{\"b\":1,\"a\":[true]}}";
        QTest::newRow("text output") << QByteArray("echo 'plain words'") << HandleOutcome::done
                                     << "{\"exit_code\":0,\"output\":\"plain words\\n\"}";
        QTest::newRow("no output") << QByteArray("true") << HandleOutcome::done
                                   << "{\"exit_code\":0,\"output\":\"\"}";
        QTest::newRow("blank stderr is left out")
            << QByteArray("echo 1; echo '  ' >&2") << HandleOutcome::done << "{\"exit_code\":0,\"output\":1}";
        QTest::newRow("failure keeps output and stderr")
            << QByteArray("echo '\"x\"'; echo ' oops ' >&2; exit 2") << HandleOutcome::failed
            << "{\"exit_code\":2,\"output\":\"x\",\"stderr\":\" oops \\n\"}";
    }
    void researchRuns() {
        QFETCH(QByteArray, body);
        QFETCH(HandleOutcome, outcome);
        QFETCH(QString, result);
        _claude->setBody(claudeBody(body));
        Json payload = Json::object();
        payload["topic"] = "  --version\n";
        payload["agent_id"] = "local";
        payload["kb_id"] = 42;
        QCOMPARE(handle(commandRow("c1", "run_research", payload)), outcome);
        QCOMPARE(jsonText(resultOf("c1")), result);
        const auto runs = _claude->runs();
        QCOMPARE(runs.size(), 1); // the name resolved from the definition file: no probe
        QCOMPARE(runs[0].folder, _folder.path());
        QCOMPARE(runs[0].arguments,
                 (QStringList{"-p", "--agent", "foo", "--output-format", "json", "--permission-mode",
                              "dontAsk", "--", "--version\n\n(knowledge base: 42)"}));
    }

    void researchKeepsTails() {
        const QString output = QString(50000, u'a') + QString(100000, u'b');
        const QString errors = QString(1000, u'x') + QString(4000, u'y');
        CommandCollaborators collaborators;
        collaborators.runProcess = [&](QString, QStringList arguments, std::optional<QString>,
                                       std::chrono::milliseconds timeout) -> QCoro::Task<ProcessOutcome> {
            [&] { QCOMPARE(timeout, std::chrono::milliseconds(900000)); }();
            [&] { QCOMPARE(arguments.last(), QStringLiteral("topic")); }();
            return [](ProcessOutcome outcome) -> QCoro::Task<ProcessOutcome> {
                co_return outcome;
            }(ProcessOutcome{3, output, errors, false});
        };
        makeHandler(collaborators);
        Json payload = Json::object();
        payload["topic"] = "topic";
        payload["agent_id"] = "local";
        QCOMPARE(handle(commandRow("c1", "run_research", payload)), HandleOutcome::failed);
        const Json result = resultOf("c1");
        QCOMPARE(resultText(result, "output"), QString(100000, u'b'));
        QCOMPARE(resultText(result, "stderr"), QString(4000, u'y'));
        QCOMPARE(resultText(result, "exit_code"), QStringLiteral("3"));
    }

    void researchTimeOut() {
        CommandCollaborators collaborators;
        collaborators.researchTimeout = std::chrono::milliseconds(300);
        makeHandler(collaborators);
        _claude->setBody(claudeBody("echo partial; exec sleep 30"));
        Json payload = Json::object();
        payload["topic"] = "t";
        payload["agent_id"] = "local";
        QCOMPARE(handle(commandRow("c1", "run_research", payload)), HandleOutcome::failed);
        QCOMPARE(jsonText(resultOf("c1")),
                 QStringLiteral("{\"error\":\"timeout after 15 minutes\",\"exit_code\":-1}"));
    }

    // A handler that is shut down ends the processes of its commands, which fail as interrupted, and
    // claims nothing more.
    void shutDownInterruptsRunningCommands() {
        _claude->setBody(claudeBody("exec sleep 30"));
        Json payload = Json::object();
        payload["topic"] = "t";
        payload["agent_id"] = "local";
        auto running = _handler->handle(commandRow("c1", "run_research", payload));
        QTRY_COMPARE_WITH_TIMEOUT(_claude->runs().size(), 1, 10000);
        _handler->shutDown();
        QCOMPARE(testing::waitFor(std::move(running)), HandleOutcome::failed);
        QCOMPARE(errorOf("c1"), commandInterruptedText);
        QCOMPARE(handle(commandRow("c2", "ping")), HandleOutcome::notPending);
        QCOMPARE(_store->claims(), QStringList{"claim c1"});
    }

    // A stop that comes while a claim is on its way: the claim wins, but the command is handed back
    // unrun (pending again, for the next start), and nothing is claimed afterwards.
    void claimWonAfterStopIsHandedBack_data() {
        QTest::addColumn<bool>("shutDown");
        QTest::newRow("intake stopped") << false;
        QTest::newRow("shut down") << true;
    }
    void claimWonAfterStopIsHandedBack() {
        QFETCH(bool, shutDown);
        _store->claimGate = std::make_shared<Completion>();
        auto handling = _handler->handle(commandRow("c1", "ping"));
        QTRY_COMPARE(_store->claims(), QStringList{"claim c1"});
        if (shutDown)
            _handler->shutDown();
        else
            _handler->stopIntake();
        _store->claimGate->complete();
        QCOMPARE(testing::waitFor(std::move(handling)), HandleOutcome::notPending);
        QCOMPARE(_store->events, (QStringList{"claim c1", "release c1"}));
        QCOMPARE(_store->rows.value(QStringLiteral("c1")).status, QStringLiteral("pending"));
        QVERIFY(_runningCalls.isEmpty());
        QCOMPARE(handle(commandRow("c2", "ping")), HandleOutcome::notPending);
        QCOMPARE(_store->claims(), QStringList{"claim c1"});
        QVERIFY(_handled.isEmpty());
    }

    void missingProgramFailsTheCommand() {
        CommandCollaborators collaborators;
        collaborators.program = QStringLiteral("kb-no-such-claude");
        makeHandler(collaborators);
        Json payload = Json::object();
        payload["topic"] = "t";
        payload["agent_id"] = "local";
        QCOMPARE(handle(commandRow("c1", "run_research", payload)), HandleOutcome::failed);
        QVERIFY2(errorOf("c1").startsWith(QStringLiteral("kb-no-such-claude: ")), qPrintable(errorOf("c1")));
        QCOMPARE(_runningCalls, (QList<int>{1, 0}));
    }

    void agentTaskOutcomes_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<HandleOutcome>("outcome");
        QTest::addColumn<QString>("result");
        QTest::newRow("output kept unchanged")
            << QByteArray("printf '  {\"r\": 1}\\n\\n'") << HandleOutcome::done
            << "{\"stdout\":\"  {\\\"r\\\": 1}\\n\\n\"}";
        QTest::newRow("exit code with stderr") << QByteArray("echo out; echo '  bad thing ' >&2; exit 4")
                                               << HandleOutcome::failed << "{\"error\":\"bad thing\"}";
        QTest::newRow("exit code alone")
            << QByteArray("echo out; exit 4") << HandleOutcome::failed << "{\"error\":\"exit code 4\"}";
        QTest::newRow("only stderr") << QByteArray("echo ' ' ; echo 'said this' >&2") << HandleOutcome::failed
                                     << "{\"error\":\"said this\"}";
        QTest::newRow("nothing at all")
            << QByteArray("true") << HandleOutcome::failed << "{\"error\":\"empty output\"}";
        QTest::newRow("long error cut")
            << QByteArray("head -c 600 /dev/zero | tr '\\0' e >&2; exit 1") << HandleOutcome::failed
            << "{\"error\":\"" + QString(500, u'e') + "\"}";
    }
    void agentTaskOutcomes() {
        QFETCH(QByteArray, body);
        QFETCH(HandleOutcome, outcome);
        QFETCH(QString, result);
        _claude->setBody(claudeBody(body));
        Json payload = Json::object();
        payload["prompt"] = " -h ";
        payload["agent_id"] = "local";
        payload["schema"] = "{\"type\":\"object\"}";
        QCOMPARE(handle(commandRow("c1", "agent_task", payload)), outcome);
        QCOMPARE(jsonText(resultOf("c1")), result);
        const auto runs = _claude->runs();
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs[0].folder, _folder.path());
        QCOMPARE(runs[0].arguments, (QStringList{"-p", "--agent", "foo", "--output-format", "json",
                                                 "--permission-mode", "dontAsk", "--max-turns", "10",
                                                 "--json-schema", "{\"type\":\"object\"}", "--", " -h "}));
    }

    void agentTaskNumbers_data() {
        QTest::addColumn<Json>("maxTurns");
        QTest::addColumn<Json>("timeout");
        QTest::addColumn<QString>("turns");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<qint64>("limitMs");
        QTest::newRow("text") << Json("5") << Json("60") << "5" << qint64(60) << qint64(60000);
        QTest::newRow("numbers") << Json(5) << Json(60) << "5" << qint64(60) << qint64(60000);
        QTest::newRow("fractions") << Json(5.5) << Json(1.5) << "10" << qint64(900) << qint64(900000);
        QTest::newRow("words") << Json("five") << Json("soon") << "10" << qint64(900) << qint64(900000);
        QTest::newRow("missing") << Json(nullptr) << Json(nullptr) << "10" << qint64(900) << qint64(900000);
        QTest::newRow("zero and negative") << Json(0) << Json(-1) << "0" << qint64(-1) << qint64(-1000);
        // More than a timer holds is cut to the longest limit instead of wrapping around.
        QTest::newRow("beyond a timer")
            << Json(1) << Json(2147484) << "1" << qint64(2147484) << qint64(longestProcessTimeout.count());
        QTest::newRow("beyond 64 bits of milliseconds")
            << Json(1) << Json("9223372036854775") << "1" << qint64(9223372036854775)
            << qint64(longestProcessTimeout.count());
    }
    void agentTaskNumbers() {
        QFETCH(Json, maxTurns);
        QFETCH(Json, timeout);
        QFETCH(QString, turns);
        QFETCH(qint64, seconds);
        QFETCH(qint64, limitMs);
        QStringList seenArguments;
        std::chrono::milliseconds seenTimeout{};
        CommandCollaborators collaborators;
        collaborators.checkLocalAgentName = [](QString name, QString) -> QCoro::Task<AgentNameCheck> {
            return
                [](QString n) -> QCoro::Task<AgentNameCheck> { co_return AgentNameCheck::passed(n); }(name);
        };
        collaborators.runProcess = [&](QString, QStringList arguments, std::optional<QString>,
                                       std::chrono::milliseconds limit) -> QCoro::Task<ProcessOutcome> {
            seenArguments = arguments;
            seenTimeout = limit;
            return [](ProcessOutcome outcome) -> QCoro::Task<ProcessOutcome> {
                co_return outcome;
            }(ProcessOutcome{-1, QString(), QString(), true});
        };
        makeHandler(collaborators);
        Json payload = Json::object();
        payload["prompt"] = "p";
        payload["agent_id"] = "local";
        payload["max_turns"] = maxTurns;
        payload["timeout_s"] = timeout;
        QCOMPARE(handle(commandRow("c1", "agent_task", payload)), HandleOutcome::failed);
        QCOMPARE(seenArguments.mid(7, 2), (QStringList{"--max-turns", turns}));
        QCOMPARE(seenArguments.mid(9), (QStringList{"--", "p"})); // no schema option
        QCOMPARE(seenTimeout, std::chrono::milliseconds(limitMs));
        QCOMPARE(errorOf("c1"), QStringLiteral("timeout after %1 seconds").arg(seconds));
    }

    void agentTaskRealTimeOut() {
        _claude->setBody(claudeBody("exec sleep 30"));
        Json payload = Json::object();
        payload["prompt"] = "p";
        payload["agent_id"] = "local";
        payload["timeout_s"] = 0;
        QCOMPARE(handle(commandRow("c1", "agent_task", payload)), HandleOutcome::failed);
        QCOMPARE(errorOf("c1"), QStringLiteral("timeout after 0 seconds"));
    }

    // The budget counts prompt and schema as they stand on a Windows command line, where every double
    // quote is escaped: a prompt full of JSON moves to the task file before the line grows too long.
    void commandLineBudget_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("schema");
        QTest::addColumn<bool>("taskFile");
        QTest::newRow("exactly 28,000")
            << QString(26999, u'p') + QStringLiteral("ü") << QString(1000, u's') << false;
        QTest::newRow("one more") << QString(27000, u'p') + QStringLiteral("ü") << QString(1000, u's')
                                  << true;
        QTest::newRow("prompt alone over") << QString(29999, u'p') + QStringLiteral("ü") << QString() << true;
        QTest::newRow("JSON prompt, 20,000 characters with 10,000 quotes")
            << QStringLiteral("\"a\",").repeated(5000) << QString() << true;
    }
    void commandLineBudget() {
        QFETCH(QString, prompt);
        QFETCH(QString, schema);
        QFETCH(bool, taskFile);
        // Prints the task file when there is one, else the prompt argument.
        _claude->setBody(
            claudeBody("for last; do :; done\n"
                       "case \"$last\" in 'Read the task from '*) f=${last#Read the task from }; "
                       "cat \"${f% and follow it.}\";; *) printf '%s' \"$last\";; esac"));
        Json payload = Json::object();
        payload["prompt"] = toStdString(prompt);
        payload["agent_id"] = "local";
        if (!schema.isEmpty())
            payload["schema"] = toStdString(schema);
        QCOMPARE(handle(commandRow("c-9", "agent_task", payload)), HandleOutcome::done);
        QCOMPARE(resultText(resultOf("c-9"), "stdout"), prompt);
        const QString path = QDir(_folder.path()).filePath(QStringLiteral(".kb-task-c-9.md"));
        const QString last = _claude->runs().last().arguments.last();
        QCOMPARE(last, taskFile
                           ? QStringLiteral("Read the task from ") + path + QStringLiteral(" and follow it.")
                           : prompt);
        QVERIFY(!QFile::exists(path));
    }

    void schemaTooLong_data() {
        QTest::addColumn<QString>("schema");
        QTest::newRow("28,001 characters") << QString(28001, u's');
        QTest::newRow("19,000 characters, every one a quote") << QString(19000, u'"');
    }
    void schemaTooLong() {
        QFETCH(QString, schema);
        Json payload = Json::object();
        payload["prompt"] = "p";
        payload["agent_id"] = "local";
        payload["schema"] = toStdString(schema);
        QCOMPARE(handle(commandRow("c1", "agent_task", payload)), HandleOutcome::failed);
        QCOMPARE(errorOf("c1"), QStringLiteral("schema too long for the command line"));
        QCOMPARE(_claude->runs().size(), 0);
        QCOMPARE(QDir(_folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }

    void taskFileNameMustBePlain() {
        Json payload = Json::object();
        payload["prompt"] = toStdString(QString(28001, u'p'));
        payload["agent_id"] = "local";
        QCOMPARE(handle(commandRow("../../x", "agent_task", payload)), HandleOutcome::failed);
        QCOMPARE(errorOf("../../x"),
                 QStringLiteral("task file name is not a plain file name: .kb-task-../../x.md"));
        QCOMPARE(_claude->runs().size(), 0);
    }

    void taskFileRemovedAfterAnError() {
        QStringList removed;
        CommandCollaborators collaborators;
        collaborators.program = QStringLiteral("kb-no-such-claude");
        collaborators.removeTaskFile = [&removed](QString path) -> QCoro::Task<> {
            removed << path;
            return removeTaskFileFromDisk(path);
        };
        makeHandler(collaborators);
        Json payload = Json::object();
        payload["prompt"] = toStdString(QString(28001, u'p'));
        payload["agent_id"] = "local";
        QCOMPARE(handle(commandRow("c1", "agent_task", payload)), HandleOutcome::failed);
        QVERIFY(errorOf("c1").startsWith(QStringLiteral("kb-no-such-claude")));
        QCOMPARE(removed.size(), 1);
        QVERIFY(!QFile::exists(removed.first()));
    }

    // Agent tasks run one at a time in arrival order, also after a failure; other kinds do not wait.
    void agentTasksQueue() {
        _claude->setBody(claudeBody("for last; do :; done\n"
                                    "case \"$last\" in first) sleep 0.3; exit 1;; *) echo ok;; esac"));
        const auto task = [](const char *prompt) {
            Json payload = Json::object();
            payload["prompt"] = prompt;
            payload["agent_id"] = "local";
            return payload;
        };
        auto first = _handler->handle(commandRow("t1", "agent_task", task("first")));
        auto second = _handler->handle(commandRow("t2", "agent_task", task("second")));
        auto ping = _handler->handle(commandRow("p1", "ping"));
        QCOMPARE(testing::waitFor(std::move(ping)), HandleOutcome::done);
        const HandleOutcome secondOutcome = testing::waitFor(std::move(second));
        QVERIFY2(secondOutcome == HandleOutcome::done, qPrintable(errorOf("t2")));
        QCOMPARE(testing::waitFor(std::move(first)), HandleOutcome::failed);
        const QStringList order = _store->events.filter(QRegularExpression(QStringLiteral("t1|t2")));
        QCOMPARE(order, (QStringList{"claim t1", "finish t1 failed", "claim t2", "finish t2 done"}));
        QVERIFY(_store->events.indexOf(QStringLiteral("finish p1 done")) <
                _store->events.indexOf(QStringLiteral("finish t1 failed")));
        QCOMPARE(_runningCalls.first(), 1);
        QCOMPARE(_runningCalls.last(), 0);
        QCOMPARE(*std::max_element(_runningCalls.begin(), _runningCalls.end()), 2); // ping beside one task
    }

    void resultHelpers() {
        QCOMPARE(_tail(QStringLiteral("abcdef"), 3), QStringLiteral("def"));
        QCOMPARE(_tail(QStringLiteral("abc"), 3), QStringLiteral("abc"));
        QCOMPARE(jsonText(_parseJson(QStringLiteral(" [1, 2] "))), QStringLiteral("[1,2]"));
        QCOMPARE(jsonText(_parseJson(QStringLiteral("{\"a\":"))), QStringLiteral("{\"a\":"));
        QVERIFY(isPlainFileName(QStringLiteral(".kb-task-1.md")));
        for (const char *bad : {"", ".", "..", "a/b", "a\\b", "c:x", "a\nb"})
            QVERIFY2(!isPlainFileName(QString::fromUtf8(bad)), bad);
    }
};

QTEST_GUILESS_MAIN(TestCommandHandler)
#include "tst_commandhandler.moc"
