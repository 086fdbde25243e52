// Research on a desktop: the worker sends agent tasks to the real device service, which runs a fake
// `claude` (first on PATH) answering with the JSON the task's schema asks for.

#include "app/device/deviceservice.h"
#include "device/devicefixture.h"
#include "device/fakeclaude.h"
#include "device/waitfor.h"
#include "researchfixture.h"

#include <QTemporaryDir>

using namespace kb;
using namespace kb::test;
using namespace std::chrono_literals;

namespace {

// A `claude` that answers the planning task with a fixed plan and each research task with one section
// for the node named in the prompt. FAIL_ON, when it matches a prompt, makes that run fail.
QByteArray agentBody(const QString &planFile, const QByteArray &failOn) {
    return "schema=''; previous=''\n"
           "for argument; do [ \"$previous\" = --json-schema ] && schema=$argument; previous=$argument; "
           "done\n"
           "for prompt; do :; done\n"
           "case \"$prompt\" in *'" +
           failOn +
           "'*) echo 'model overloaded' >&2; exit 1;; esac\n"
           "case \"$schema\" in\n"
           "  *'\"nodes\"'*) cat '" +
           planFile.toUtf8() +
           "' ;;\n"
           "  *) label=$(printf '%s\\n' \"$prompt\" | sed -n 's/^Node: \\(.*\\) ([^)]*)$/\\1/p')\n"
           "     printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"\",\"structured_output\":"
           "{\"sections\":[{\"heading\":\"Summary\",\"body\":\"Fake notes on %s\"}]}}' \"$label\" ;;\n"
           "esac\n";
}

const char *planEnvelope =
    R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"nodes":[)"
    R"({"key":"root","parent":null,"label":"Volcanoes","type":"topic","scope":"All of it","headings":["Summary"]},)"
    R"({"key":"kinds","parent":"root","label":"Kinds","type":"concept","scope":"","headings":["Summary","Examples"]},)"
    R"({"key":"famous","parent":"root","label":"Famous eruptions","type":"event","scope":"","headings":["Summary"]}]}})";

} // namespace

class TestResearchDevice : public QObject {
    Q_OBJECT

    std::unique_ptr<ResearchFixture> _f;
    std::unique_ptr<DeviceClient> _client;
    std::unique_ptr<FakeClaude> _claude;
    std::unique_ptr<DeviceService> _service;
    MemoryPreferences _preferences;
    QTemporaryDir _agentFolder;
    QString _agentId;

    QString startOnDesktop(const QString &kb) {
        return _f->createRequest(Json{{"kb_id", toStdString(kb)},
                                      {"topic", "Volcanoes"},
                                      {"mode", "zero"},
                                      {"runner", "device"},
                                      {"device_id", toStdString(*_service->deviceId())},
                                      {"agent_id", toStdString(_agentId)}});
    }

private slots:
    void initTestCase() {
        LocalBackend::Options options;
        options.researchWorker = true;
        options.environment = {
            {"KB_WORKER_STEP_MS", "50"}, {"KB_WORKER_LEASE_MS", "1500"}, {"KB_WORKER_CHECK_MS", "100"}};
        _f = std::make_unique<ResearchFixture>(options);
        QVERIFY2(_f->start(), qPrintable(_f->backend.errorString()));
        _client = std::make_unique<DeviceClient>(_f->backend, _f->user.email);

        // The local agent: a definition file in its project folder, so its name needs no probe.
        QVERIFY(QDir(_agentFolder.path()).mkpath(QStringLiteral(".claude/agents")));
        QFile definition(_agentFolder.filePath(QStringLiteral(".claude/agents/scout.md")));
        QVERIFY(definition.open(QIODevice::WriteOnly));
        definition.write("---\nname: scout\ndescription: Researches for the tests\n---\nYou research.\n");
        definition.close();
        QFile plan(_agentFolder.filePath(QStringLiteral("plan.json")));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(planEnvelope);
        plan.close();
        _claude = std::make_unique<FakeClaude>();

        DeviceService::Options o;
        o.deviceName = QStringLiteral("Desk");
        o.pollInterval = 500ms;
        o.retryDelays = {50ms, 50ms, 50ms, 50ms};
        _service = std::make_unique<DeviceService>(_client->services(), LogFn(), &_preferences, o);
        testing::waitFor(_service->start());
        QVERIFY2(_service->deviceId(), qPrintable(_service->error().value_or(QString())));
        Json config = Json{{"folder", toStdString(_agentFolder.path())}, {"agent", "scout"}};
        _agentId = _f->sql1("insert into public.agents (owner_id, kind, name, device_id, config) values "
                            "($1, 'local', 'Scout', $2, $3) returning id",
                            {_f->user.userId, *_service->deviceId(), QString::fromUtf8(toJsonBytes(config))});
    }
    void cleanupTestCase() {
        if (_service)
            testing::waitFor(_service->stop());
    }
    void init() { _claude->clearRuns(); }

    void planAndSectionsComeFromTheDesktop() {
        _claude->setBody(agentBody(_agentFolder.filePath(QStringLiteral("plan.json")), "no-such-prompt"));
        const QString kb = _f->newKb();
        const QString id = startOnDesktop(kb);
        QVERIFY2(_f->waitStatus(id, QStringLiteral("awaiting_approval"), 30000),
                 qPrintable(_f->backend.workerLog().right(3000)));
        const ResearchRequest proposed = _f->read(id);
        QCOMPARE(proposed.runner, QStringLiteral("device"));
        QStringList labels;
        for (const PlanNode &node : proposed.plan)
            labels << node.label + " (" + node.type + ") " + node.headings.join(u'|');
        QCOMPARE(labels, (QStringList{"Volcanoes (topic) Summary", "Kinds (concept) Summary|Examples",
                                      "Famous eruptions (event) Summary"}));
        QCOMPARE(_claude->runs().size(), 1);
        const QStringList planRun = _claude->runs()[0].arguments;
        QCOMPARE(_claude->runs()[0].folder, _agentFolder.path());
        QVERIFY(planRun.last().endsWith(QStringLiteral("Topic: Volcanoes")));
        QVERIFY(planRun.contains(QStringLiteral("--json-schema")));

        QVERIFY(_f->decide(id, true));
        QVERIFY2(_f->waitStatus(id, QStringLiteral("done"), 30000),
                 qPrintable(_f->backend.workerLog().right(3000)));
        QMap<QString, QByteArray> sections;
        for (const KbNode &node : _f->nodes(kb))
            sections.insert(node.label, toJsonBytes(*node.sections));
        QCOMPARE(sections.value("Volcanoes"), QByteArray(R"({"Summary":"Fake notes on Volcanoes"})"));
        QCOMPARE(sections.value("Kinds"), QByteArray(R"({"Summary":"Fake notes on Kinds","Examples":""})"));
        QCOMPARE(sections.value("Famous eruptions"),
                 QByteArray(R"({"Summary":"Fake notes on Famous eruptions"})"));
        QCOMPARE(_claude->runs().size(), 4);
        QVERIFY(_claude->runs()[2].arguments.last().contains(QStringLiteral("Node: Kinds (concept)\n")));
        QCOMPARE(
            _f->sql1(
                "select count(*) from public.device_commands where device_id = $1 and kind = 'agent_task' "
                "and status = 'done' and payload->>'agent_id' = $2",
                {*_service->deviceId(), _agentId}),
            QStringLiteral("4"));
        _f->backend.runSql("delete from public.device_commands");
    }

    // A desktop agent that fails ends the request with the agent's own message, at whatever stage, and
    // what was researched before is not written.
    void failingAgentEndsTheRequest_data() {
        QTest::addColumn<QByteArray>("failOn");
        QTest::addColumn<QString>("reason");
        QTest::newRow("while planning")
            << QByteArray("Topic: Volcanoes")
            << "The desktop agent could not do the planning task: model overloaded";
        QTest::newRow("while researching")
            << QByteArray("Node: Kinds")
            << "The desktop agent could not do the research of \u201cKinds\u201d: model overloaded";
    }
    void failingAgentEndsTheRequest() {
        QFETCH(QByteArray, failOn);
        QFETCH(QString, reason);
        _claude->setBody(agentBody(_agentFolder.filePath(QStringLiteral("plan.json")), failOn));
        const QString kb = _f->newKb();
        const QString id = startOnDesktop(kb);
        QVERIFY(QTest::qWaitFor([&] { return _f->status(id) != QStringLiteral("planning"); }, 30000));
        if (_f->status(id) == QStringLiteral("awaiting_approval"))
            QVERIFY(_f->decide(id, true));
        QVERIFY2(_f->waitStatus(id, QStringLiteral("failed"), 30000),
                 qPrintable(_f->backend.workerLog().right(3000)));
        QCOMPARE(_f->read(id).reason.value_or(QString()), reason);
        QVERIFY(_f->nodes(kb).isEmpty());
        _f->backend.runSql("delete from public.device_commands");
    }
};

QTEST_GUILESS_MAIN(TestResearchDevice)
#include "tst_researchdevice.moc"
