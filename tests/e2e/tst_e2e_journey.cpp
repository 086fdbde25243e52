// One user's journey through the real program, in the order a user takes it, on one backend (with its
// research worker stepping at once) and one run folder that each start of the program finds again:
// signing in, this desktop in the Devices section, commands from a second client of the same user,
// a cloud research into a new knowledge base, a local agent and a research on this desktop through it,
// the update to a newer build and a damaged one, signing out. At the end no secret the program held
// may be found in what it left behind or showed.
//
// The program reaches the backend through a recorder at the build's address: what the recorder saw is
// how the test learns every token, the sign-in code and the PKCE verifier the program used.
#include "device/fakeclaude.h"
#include "e2ekit.h"
#include "programdriver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <kb/buildconfig.h>
#include <memory>

using kb::test::ProgramDriver;
using kb::test::Target;

namespace {

// A loaded machine may take long for any one step; a wait that holds returns at once.
constexpr int waitMs = 30000;

const QString installerName = QStringLiteral("TomevaneSetup-9.0.0+99.exe");
constexpr qsizetype installerSize = 96 * 1024;

// The desktop's agents: a task without a schema gets a greeting; the planning task (its schema asks for
// "nodes") the plan in PLAN_FILE; a research task one section for the node its prompt names.
QByteArray claudeBody(const QString &planFile) {
    return "schema=''; previous=''\n"
           "for argument; do [ \"$previous\" = --json-schema ] && schema=$argument; previous=$argument; "
           "done\n"
           "for prompt; do :; done\n"
           "case \"$schema\" in\n"
           "  '') printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"hello from the desk\"}' ;;\n"
           "  *'\"nodes\"'*) cat '" +
           planFile.toUtf8() +
           "' ;;\n"
           "  *) label=$(printf '%s\\n' \"$prompt\" | sed -n 's/^Node: \\(.*\\) ([^)]*)$/\\1/p')\n"
           "     printf '{\"type\":\"result\",\"is_error\":false,\"result\":\"\",\"structured_output\":"
           "{\"sections\":[{\"heading\":\"Summary\",\"body\":\"Desk notes on %s\"}]}}' \"$label\" ;;\n"
           "esac\n";
}

const char *glacierPlan =
    R"({"type":"result","subtype":"success","is_error":false,"result":"","structured_output":{"nodes":[)"
    R"({"key":"root","parent":null,"label":"Glaciers","type":"topic","scope":"All of it","headings":["Summary"]},)"
    R"({"key":"kinds","parent":"root","label":"Kinds of ice","type":"concept","scope":"","headings":["Summary"]},)"
    R"({"key":"retreat","parent":"root","label":"Retreat","type":"event","scope":"","headings":["Summary"]}]}})";

QStringList texts(const QJsonValue &values) {
    QStringList list;
    for (const QJsonValue &value : values.toArray())
        list << value.toVariant().toString();
    return list;
}

} // namespace

class TestEndToEndJourney : public QObject {
    Q_OBJECT

    QTemporaryDir _work;         // what the test keeps outside the program's reach
    QTemporaryDir _runFolder;    // the program's preferences, data, cache, temporary files, output
    QTemporaryDir _downloads;    // the site's downloads
    QTemporaryDir _courierAgent; // the agent the second client sets up on this desktop
    QTemporaryDir _scoutAgent;   // the agent added through the dialog
    std::unique_ptr<FakeClaude> _claude;
    std::unique_ptr<kb::test::ProgramBackend> _backend;
    std::unique_ptr<ProgramDriver> _program;
    QString _email;
    QString _userId;
    QString _deviceId;
    QString _deviceName;
    QString _kbId;
    QString _kbName;
    // Shown or printed by the runs so far: what the secrets scan reads besides the run folder.
    QList<QPair<QString, QByteArray>> _shown;
    QString _windowTitles;  // of the run going on
    QString _storedSession; // what the keyring held once signed in
    QString _failed;        // the step a helper could not take
    QElapsedTimer _stepTime;

    kb::test::LocalBackend &backend() { return _backend->backend(); }

    QString sql1(const QString &sql, const QStringList &params = {}) {
        const QList<QStringList> rows = backend().runSql(sql, params);
        return rows.isEmpty() || rows[0].isEmpty() ? QString() : rows[0][0];
    }

    QString diagnostics(const QString &what) {
        QString text = QStringLiteral("waiting for %1\n").arg(what);
        if (_program)
            text += _program->diagnostics();
        return text + QStringLiteral("\nworker:\n") + backend().workerLog().right(2000);
    }

    bool startProgram() {
        if (_program)
            keepWhatTheRunShowed();
        ProgramDriver::Options options;
        options.folder = _runFolder.path();
        options.browserEmail = _email;
        _program = std::make_unique<ProgramDriver>(options);
        return _program->start();
    }

    void keepWhatTheRunShowed() {
        const int run = _shown.size() / 2 + 1;
        _shown.append(
            {QStringLiteral("the standard error of run %1").arg(run), _program->standardError().toUtf8()});
        _shown.append({QStringLiteral("the window title of run %1").arg(run), _windowTitles.toUtf8()});
        _windowTitles.clear();
    }

    void noteWindowTitle() {
        if (_program && _program->isRunning())
            _windowTitles += _program->state().value("title").toString() + u'\n';
    }

    QStringList installerRuns() {
        QStringList runs;
        const QDir dir(_work.filePath("installer-runs"));
        for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                runs << QString::fromUtf8(file.readAll()).trimmed();
        }
        return runs;
    }

    // The installer the site offers, a script that records how it was started; the manifest names its
    // digest.
    void publishInstaller(const QByteArray &marker) {
        QByteArray script = "#!/bin/sh\n# " + marker + "\nprintf '%s\\n' \"$@\" > '" +
                            _work.filePath("installer-runs").toUtf8() + "'/run-$$\nexit 0\n";
        // Long enough for a download that can be seen under way.
        while (script.size() < installerSize)
            script += "# " + QByteArray(1021, 'x') + '\n';
        QFile installer(_downloads.filePath(installerName));
        QVERIFY(installer.open(QIODevice::WriteOnly | QIODevice::Truncate));
        installer.write(script);
    }

    // The research request's detail, open in the Research section.
    void openResearch(const QString &requestId) {
        QVERIFY2(_program->click("nav-research", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("nav-research"))));
        const QString row = QStringLiteral("research-row-") + requestId;
        QVERIFY2(_program->waitForVisible(row, waitMs), qPrintable(diagnostics(row)));
        QVERIFY2(_program->click(row, waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg(row))));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return _program->isVisible("research-detail") &&
                                _program->text("research-detail-topic") ==
                                    sql1("select topic from public.research_requests where id = $1",
                                         {requestId});
                     },
                     waitMs),
                 qPrintable(diagnostics("the research's detail")));
    }

    QString researchStatusOnScreen() {
        return _program->property("research-detail-status", "status").toString();
    }

    // Picks the choice shown as `text` in a drop-down, as a user would with the arrow keys.
    bool choose(const QString &dropdown, const QString &text) {
        for (int tries = 0; tries < 5; ++tries) {
            if (_program->property(dropdown, "displayText").toString() == text &&
                _program->property(dropdown, "currentIndex").toInt() >= 0)
                return true;
            if (!_program->pressKey(dropdown, "Down", waitMs))
                return false;
            QTest::qWait(100);
        }
        return false;
    }

    // Starts a research through the New research dialog; yields the request's id, or nothing with the
    // step that failed in _failed.
    QString startResearch(const QString &topic, const QString &runner, const QString &agentName) {
        const auto failed = [this](const QString &step) {
            _failed = step;
            return QString();
        };
        if (!_program->click("nav-research") || !_program->click("research-new") ||
            !_program->waitForVisible("new-research-topic", waitMs))
            return failed("the dialog to open");
        // The lists load as the dialog opens; the knowledge base is the user's choice.
        if (!_program->waitForEnabled("new-research-kb", waitMs) || !choose("new-research-kb", _kbName))
            return failed("the knowledge base to be chosen");
        if (!_program->type("new-research-topic", topic) ||
            !_program->click(runner == "device" ? "runner-device" : "runner-cloud"))
            return failed("the topic and the runner");
        if (runner == "device") {
            if (!_program->waitForVisible("new-research-device", waitMs) ||
                !choose("new-research-device", _deviceName))
                return failed("this desktop to be chosen");
            // The desktop has two agents by now: pick the one asked for.
            if (!choose("new-research-agent", agentName))
                return failed("the agent to be chosen");
        }
        if (!_program->click("new-research-start") || !_program->waitForGone("new-research-topic", waitMs))
            return failed("the dialog to start the research and close: " +
                          _program->text("new-research-error"));
        QString id;
        (void)QTest::qWaitFor(
            [&] {
                id = sql1("select id from public.research_requests where topic = $1 and runner = $2",
                          {topic, runner});
                return !id.isEmpty();
            },
            waitMs);
        return id.isEmpty() ? failed("the request's row") : id;
    }

    // Approves the plan once it shows and follows the bar until the request is done; yields the values
    // the bar took.
    QStringList approveAndFollow() {
        if (!QTest::qWaitFor(
                [&] { return _program->count("plan-node") > 0 && _program->isVisible("research-approve"); },
                waitMs))
            return {QStringLiteral("no plan")};
        if (!_program->watchProperty("progress-bar", "value", "progress"))
            return {QStringLiteral("no progress bar to watch")};
        if (!_program->click("research-approve"))
            return {QStringLiteral("approve not clickable")};
        (void)QTest::qWaitFor([&] { return researchStatusOnScreen() == QStringLiteral("done"); }, waitMs);
        return texts(_program->watched("progress").value("values"));
    }

private slots:
    void initTestCase() {
        QVERIFY(_work.isValid() && _runFolder.isValid() && _downloads.isValid());
        QVERIFY(QDir(_work.path()).mkpath("installer-runs"));
        _email = QStringLiteral("journey-%1@example.com").arg(QCoreApplication::applicationPid());

        // The site offers build 99 of 9.0.0.
        publishInstaller("the real one");
        QFile installer(_downloads.filePath(installerName));
        QVERIFY(installer.open(QIODevice::ReadOnly));
        const QByteArray digest =
            QCryptographicHash::hash(installer.readAll(), QCryptographicHash::Sha256).toHex();
        QFile manifest(_downloads.filePath("version.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"version": "9.0.0", "build": 99, "notes": "Faster sync.", "windows": {"url": ")" +
                       QByteArray(kb::build::siteUrl) + "/downloads/" + installerName.toUtf8() +
                       R"(", "sha256": ")" + digest + R"("}})");
        manifest.close();

        // Both agents are real definition files in their project folders.
        QVERIFY(kb::test::writeAgentDefinition(_courierAgent.path(), "courier"));
        QVERIFY(kb::test::writeAgentDefinition(_scoutAgent.path(), "scout"));
        QFile plan(_work.filePath("glacier-plan.json"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        plan.write(glacierPlan);
        plan.close();
        // First on the PATH the program inherits.
        _claude = std::make_unique<FakeClaude>();
        _claude->setBody(claudeBody(plan.fileName()));

        kb::test::ProgramBackend::Options options;
        options.researchWorker = true;
        options.environment = {{"KB_WORKER_STEP_MS", "20"}, {"KB_WORKER_CHECK_MS", "100"}};
        options.downloadsDir = _downloads.path();
        options.recordTraffic = true;
        _backend = std::make_unique<kb::test::ProgramBackend>(options);
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        kb::test::forgetStoredSession();
    }

    void init() { _stepTime.start(); }
    // How long each step took: what the journey costs CI, step by step.
    void cleanup() { qInfo("%s: %lld ms", QTest::currentTestFunction(), _stepTime.elapsed()); }

    void cleanupTestCase() {
        _program.reset();
        kb::test::forgetStoredSession();
        _backend.reset();
    }

    // Signed out at first; signing in through the local page brings the shell, and the desktop
    // registers and lists itself as this device.
    void signInShowsThisDevice() {
        QVERIFY2(startProgram(), qPrintable(_program->errorString()));
        QVERIFY2(_program->waitForVisible("google-sign-in", waitMs),
                 qPrintable(diagnostics("the sign-in page")));
        QVERIFY(!_program->isVisible("adaptive-shell"));
        noteWindowTitle();
        QVERIFY2(_program->click("google-sign-in", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("google-sign-in"))));
        QVERIFY2(_program->waitForVisible("adaptive-shell", waitMs), qPrintable(diagnostics("the shell")));
        QTRY_VERIFY2_WITH_TIMEOUT(kb::test::storedSession().has_value(),
                                  qPrintable(diagnostics("the session in the keyring")), waitMs);
        _storedSession = kb::test::storedSession().value_or(QString());
        _userId = sql1("select id from auth.users where email = $1", {_email});
        QVERIFY(!_userId.isEmpty());

        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QList<QStringList> rows = backend().runSql(
                             "select id, name from public.devices where owner_id = $1", {_userId});
                         if (rows.size() != 1)
                             return false;
                         _deviceId = rows[0][0];
                         _deviceName = rows[0][1];
                         return true;
                     },
                     waitMs),
                 qPrintable(diagnostics("this desktop's row")));
        QVERIFY2(_program->click("nav-devices", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("nav-devices"))));
        QVERIFY2(_program->waitForVisible("device-row-0", waitMs), qPrintable(diagnostics("the device row")));
        QCOMPARE(_program->count("device-name"), 1);
        QCOMPARE(_program->text({"device-name", "device-row-0"}), _deviceName);
        QVERIFY2(_program->text({"device-subtitle", "device-row-0"}).contains(" - this device"),
                 qPrintable(_program->text({"device-subtitle", "device-row-0"})));
        noteWindowTitle();
    }

    // A second client of the same user sends a ping and an agent task: in the open device detail each
    // row goes pending, running, done, once, and the task ran `claude` once with the named agent.
    void commandsFromASecondClientRunOnce() {
        QVERIFY(!_deviceId.isEmpty());
        kb::test::SecondClient phone(backend());
        QVERIFY2(phone.isReady(), qPrintable(phone.errorString()));
        const QJsonObject signedIn = phone.call({{"op", "signIn"}, {"email", _email}});
        QVERIFY2(signedIn.value("ok").toBool(), qPrintable(QJsonDocument(signedIn).toJson()));
        QCOMPARE(signedIn.value("userId").toString(), _userId);

        QVERIFY2(_program->click("device-row-0", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("device-row-0"))));
        QVERIFY2(_program->waitForVisible("device-detail", waitMs),
                 qPrintable(diagnostics("the device detail")));
        QCOMPARE(_program->text("device-detail-name"), _deviceName);
        QVERIFY2(_program->waitForVisible("commands-empty", waitMs),
                 qPrintable(diagnostics("the empty list")));
        QVERIFY(_program->watchModel("command-list", "commandId", "status", "commands"));

        const QJsonObject agent = phone.call(
            {{"op", "insert"},
             {"table", "agents"},
             {"row",
              QJsonObject{{"kind", "local"},
                          {"name", "Courier"},
                          {"device_id", _deviceId},
                          {"config", QJsonObject{{"folder", _courierAgent.path()}, {"agent", "courier"}}}}}});
        QVERIFY2(agent.value("ok").toBool(), qPrintable(QJsonDocument(agent).toJson()));
        const QString agentId = agent.value("row").toObject().value("id").toString();
        QStringList ids;
        for (const QJsonObject &command :
             {QJsonObject{{"device_id", _deviceId}, {"kind", "ping"}, {"payload", QJsonObject{}}},
              QJsonObject{{"device_id", _deviceId},
                          {"kind", "agent_task"},
                          {"payload",
                           QJsonObject{{"prompt", "Say hello"}, {"agent_id", agentId}, {"max_turns", 2}}}}}) {
            const QJsonObject sent =
                phone.call({{"op", "insert"}, {"table", "device_commands"}, {"row", command}});
            QVERIFY2(sent.value("ok").toBool(), qPrintable(QJsonDocument(sent).toJson()));
            QCOMPARE(sent.value("row").toObject().value("status").toString(), QStringLiteral("pending"));
            ids << sent.value("row").toObject().value("id").toString();
        }

        QJsonObject history;
        const bool ended = QTest::qWaitFor(
            [&] {
                history = _program->watched("commands").value("history").toObject();
                for (const QString &id : ids) {
                    if (texts(history.value(id)).value(texts(history.value(id)).size() - 1) != "done")
                        return false;
                }
                return true;
            },
            waitMs);
        QVERIFY2(ended, qPrintable(QJsonDocument(history).toJson() + diagnostics("both commands done")));
        // A moment more: a late repeat of a status would show now.
        QTest::qWait(500);
        history = _program->watched("commands").value("history").toObject();
        for (const QString &id : ids)
            QVERIFY2(texts(history.value(id)) == (QStringList{"pending", "running", "done"}),
                     qPrintable(id + ": " + texts(history.value(id)).join(' ')));
        for (int tile = 0; tile < 2; ++tile)
            QCOMPARE(
                _program->property({"command-status", QStringLiteral("command-tile-%1").arg(tile)}, "status")
                    .toString(),
                QStringLiteral("done"));

        // The task ran once, with the agent of its payload in that agent's folder; the ping ran nothing.
        int courierRuns = 0;
        for (const FakeClaude::Run &run : _claude->runs()) {
            if (run.arguments.contains("courier")) {
                ++courierRuns;
                QCOMPARE(run.folder, _courierAgent.path());
                QCOMPARE(run.arguments.last(), QStringLiteral("Say hello"));
            }
        }
        QCOMPARE(courierRuns, 1);
        const QJsonObject rows = phone.call(
            {{"op", "select"}, {"table", "device_commands"}, {"eq", QJsonObject{{"device_id", _deviceId}}}});
        QVERIFY(rows.value("ok").toBool());
        for (const QJsonValue &row : rows.value("rows").toArray()) {
            const QJsonObject command = row.toObject();
            QCOMPARE(command.value("status").toString(), QStringLiteral("done"));
            if (command.value("kind") == "agent_task")
                QVERIFY2(command.value("result").toObject().value("stdout").toString().contains(
                             "hello from the desk"),
                         qPrintable(QJsonDocument(command).toJson()));
        }
        noteWindowTitle();
    }

    // A new knowledge base, a cloud research into it: the plan shows, approving it moves the bar to the
    // end, and the knowledge base's tree holds the new nodes with their sections.
    void cloudResearchFillsANewKnowledgeBase() {
        _kbName = QStringLiteral("Field guide");
        QVERIFY2(_program->click("nav-kbs", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("nav-kbs"))));
        QVERIFY2(_program->click("kb-new", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("kb-new"))));
        QVERIFY2(_program->waitForVisible("text-prompt-field", waitMs),
                 qPrintable(diagnostics("the name prompt")));
        QVERIFY2(_program->type("text-prompt-field", _kbName, waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to type into").arg("text-prompt-field"))));
        QVERIFY2(_program->click("text-prompt-create", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("text-prompt-create"))));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         _kbId = sql1("select id from public.kbs where owner_id = $1 and name = $2",
                                      {_userId, _kbName});
                         return !_kbId.isEmpty();
                     },
                     waitMs),
                 qPrintable(diagnostics("the knowledge base's row")));
        QVERIFY2(_program->waitForVisible("kb-row-" + _kbId, waitMs), qPrintable(diagnostics("the new row")));

        const QString id = startResearch(QStringLiteral("Volcanoes"), QStringLiteral("cloud"), {});
        QVERIFY2(!id.isEmpty(), qPrintable(diagnostics(_failed)));
        openResearch(id);
        const QStringList bar = approveAndFollow();
        QVERIFY2(researchStatusOnScreen() == "done",
                 qPrintable(diagnostics("the research to end") + "\nbar: " + bar.join(' ')));
        // The bar moved: it took more than one value, never went back, and ended full.
        QVERIFY2(bar.size() >= 2, qPrintable(bar.join(' ')));
        for (qsizetype i = 1; i < bar.size(); ++i)
            QVERIFY2(bar[i].toDouble() >= bar[i - 1].toDouble(), qPrintable(bar.join(' ')));
        QCOMPARE(bar.last().toDouble(), 1.0);

        // The tree: every node the research wrote, and a node's sections as the row holds them.
        const QList<QStringList> nodes = backend().runSql(
            "select id, label, sections::text, coalesce(parent_id::text, '') from public.kb_nodes "
            "where kb_id = $1 order by created_at",
            {_kbId});
        QVERIFY(nodes.size() >= 2);
        QVERIFY2(_program->click("nav-kbs", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("nav-kbs"))));
        QVERIFY2(_program->click("kb-row-" + _kbId, waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("kb-row-" + _kbId))));
        QVERIFY2(_program->waitForVisible("kb-tree", waitMs), qPrintable(diagnostics("the tree")));
        // Top-level nodes start open; a deeper one shows once its parent is opened, as a user would.
        QSet<QString> opened;
        for (const QStringList &node : nodes) {
            const QString row = "node-row-" + node[0];
            if (!node[3].isEmpty() && !_program->isVisible(row) && !opened.contains(node[3])) {
                opened.insert(node[3]);
                QVERIFY2(_program->click("node-row-" + node[3], waitMs),
                         qPrintable(diagnostics(QStringLiteral("%1 to click").arg("node-row-" + node[3]))));
            }
            QVERIFY2(_program->waitForVisible(row, waitMs), qPrintable(diagnostics(node[1])));
        }
        const QStringList &root = nodes.first();
        QVERIFY2(_program->click("node-row-" + root[0], waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("node-row-" + root[0]))));
        QVERIFY2(_program->waitForText("node-title", root[1], waitMs), qPrintable(diagnostics("the node")));
        const QJsonObject sections = QJsonDocument::fromJson(root[2].toUtf8()).object();
        QVERIFY(!sections.isEmpty());
        QCOMPARE(_program->count("section-body"), sections.size());
        QStringList shown;
        for (int i = 0; i < sections.size(); ++i)
            shown << _program->text({"section-body", {}, i});
        QStringList stored;
        for (auto it = sections.begin(); it != sections.end(); ++it)
            stored << it.value().toString();
        shown.sort();
        stored.sort();
        QCOMPARE(shown, stored);
        noteWindowTitle();
    }

    // A local agent added through the dialog, its name checked against the definition file in its
    // folder; a research on this desktop with it runs through `claude` with that agent.
    void localAgentResearchesOnThisDesktop() {
        QVERIFY2(_program->click("nav-agents", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("nav-agents"))));
        QVERIFY2(_program->click("new-agent", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("new-agent"))));
        QVERIFY2(_program->waitForVisible("agent-name-field", waitMs),
                 qPrintable(diagnostics("the agent dialog")));
        if (_program->isVisible("agent-kind-local"))
            QVERIFY2(_program->click("agent-kind-local", waitMs),
                     qPrintable(diagnostics(QStringLiteral("%1 to click").arg("agent-kind-local"))));
        QVERIFY2(_program->type("agent-name-field", "Desk scout", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to type into").arg("agent-name-field"))));
        QVERIFY2(_program->type("agent-folder-field", _scoutAgent.path(), waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to type into").arg("agent-folder-field"))));
        // A name the folder does not define is refused, naming the one it does.
        QVERIFY2(_program->type("agent-agent-name-field", "nobody", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to type into").arg("agent-agent-name-field"))));
        QVERIFY2(_program->click("agent-dialog-save", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("agent-dialog-save"))));
        QVERIFY2(_program->waitForVisible("agent-dialog-error", waitMs),
                 qPrintable(diagnostics("the refusal")));
        QVERIFY2(_program->text("agent-dialog-error")
                     .startsWith("No agent named nobody in this folder. Available: scout"),
                 qPrintable(_program->text("agent-dialog-error")));
        // The name matches ignoring case and is kept as the file writes it.
        QVERIFY(_program->pressKey("agent-agent-name-field", "Ctrl+A"));
        QVERIFY2(_program->type("agent-agent-name-field", "Scout", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to type into").arg("agent-agent-name-field"))));
        QVERIFY2(_program->click("agent-dialog-save", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("agent-dialog-save"))));
        QVERIFY2(_program->waitForGone("agent-name-field", waitMs),
                 qPrintable(diagnostics("the dialog to close")));
        QString agentId;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         agentId =
                             sql1("select id from public.agents where owner_id = $1 and name = 'Desk scout'",
                                  {_userId});
                         return !agentId.isEmpty();
                     },
                     waitMs),
                 qPrintable(diagnostics("the agent's row")));
        QCOMPARE(
            backend().runSql("select kind, device_id, config->>'folder', config->>'agent' from public.agents "
                             "where id = $1",
                             {agentId}),
            (QList<QStringList>{{"local", _deviceId, _scoutAgent.path(), "scout"}}));

        const qsizetype runsBefore = _claude->runs().size();
        const QString id = startResearch(QStringLiteral("Glaciers"), QStringLiteral("device"), "Desk scout");
        QVERIFY2(!id.isEmpty(), qPrintable(diagnostics(_failed)));
        openResearch(id);
        approveAndFollow();
        QVERIFY2(researchStatusOnScreen() == "done", qPrintable(diagnostics("the desktop research to end")));

        // The plan and one task per node of the plan, each with the agent in its folder.
        const QList<FakeClaude::Run> runs = _claude->runs().mid(runsBefore);
        QCOMPARE(runs.size(), 4);
        for (const FakeClaude::Run &run : runs) {
            QCOMPARE(run.folder, _scoutAgent.path());
            QCOMPARE(run.arguments.value(run.arguments.indexOf("--agent") + 1), QStringLiteral("scout"));
        }
        QCOMPARE(
            sql1("select count(*) from public.device_commands where device_id = $1 and kind = 'agent_task' "
                 "and status = 'done' and payload->>'agent_id' = $2",
                 {_deviceId, agentId}),
            QStringLiteral("4"));
        QCOMPARE(
            sql1("select sections->>'Summary' from public.kb_nodes where kb_id = $1 and label = 'Retreat'",
                 {_kbId}),
            QStringLiteral("Desk notes on Retreat"));
        noteWindowTitle();
    }

    // "Update now" downloads the newer build with its progress on the banner, checks its digest and
    // starts the installer silently; the program ends with 0.
    void updateInstallsTheNewBuild() {
        QVERIFY2(_program->waitForVisible("update-banner", waitMs), qPrintable(diagnostics("the banner")));
        QCOMPARE(_program->text("update-title"), QStringLiteral("Update available 9.0.0"));
        // The download stops a third of the way in, as a slow line would hold it, so that the banner
        // can be seen in the middle of it.
        _backend->holdAnswers("GET /downloads/TomevaneSetup-", installerSize / 3);
        QVERIFY2(_program->click("update-now", waitMs), qPrintable(diagnostics("update-now to click")));
        QVERIFY2(_program->waitForText("update-detail", QStringLiteral("Downloading 9.0.0\u2026"), waitMs),
                 qPrintable(diagnostics("the download's status")));
        double progress = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         progress = _program->property("update-progress", "value").toDouble();
                         return _program->isVisible("update-progress") && progress > 0.1 && progress < 0.9;
                     },
                     waitMs),
                 qPrintable(QString::number(progress) + diagnostics("the download's progress")));
        // Neither control reacts while it downloads, and nothing has been started yet.
        QVERIFY(!_program->find("update-now")->value("enabled").toBool());
        QVERIFY(!_program->find("update-dismiss")->value("enabled").toBool());
        QVERIFY(installerRuns().isEmpty());
        _backend->releaseHeld();
        QCOMPARE(_program->waitForExit(waitMs), std::optional<int>(0));

        // The installer, started silently, from the temporary folder where it stays.
        QVERIFY2(QTest::qWaitFor([&] { return installerRuns().size() == 1; }, waitMs),
                 qPrintable(installerRuns().join('\n')));
        QCOMPARE(installerRuns().first().split('\n'),
                 (QStringList{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
        QVERIFY(QFile::exists(QDir(_runFolder.filePath("tmpdir")).filePath(installerName)));
    }

    // A damaged download: the banner says why, nothing is started and the file is gone.
    void damagedInstallerStartsNothing() {
        publishInstaller("damaged on the way");
        QFile::remove(QDir(_runFolder.filePath("tmpdir")).filePath(installerName));
        QVERIFY2(startProgram(), qPrintable(_program->errorString()));
        // Still signed in from the run before.
        QVERIFY2(_program->waitForVisible("adaptive-shell", waitMs), qPrintable(diagnostics("the shell")));
        QVERIFY2(_program->waitForEnabled("update-now", waitMs), qPrintable(diagnostics("the banner")));
        QVERIFY2(_program->click("update-now", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("update-now"))));
        QVERIFY2(_program->waitForText(
                     "update-detail",
                     QStringLiteral("Update failed: the download is damaged (checksum mismatch)"), waitMs),
                 qPrintable(_program->text("update-detail") + diagnostics("the failure")));
        QVERIFY2(_program->waitForEnabled("update-now", waitMs), qPrintable(diagnostics("update-now again")));
        QTest::qWait(1000); // time enough for a wrongly started installer to record itself
        QCOMPARE(installerRuns().size(), 1);
        QVERIFY(!QFile::exists(QDir(_runFolder.filePath("tmpdir")).filePath(installerName)));
        QVERIFY(_program->isRunning());
        noteWindowTitle();
    }

    // Signing out brings the sign-in page back and leaves no session in the keyring: the next start
    // is signed out.
    void signOutForgetsTheSession() {
        QVERIFY2(_program->click("account-button", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("account-button"))));
        QVERIFY2(_program->click("account-sign-out", waitMs),
                 qPrintable(diagnostics(QStringLiteral("%1 to click").arg("account-sign-out"))));
        QVERIFY2(_program->waitForVisible("google-sign-in", waitMs),
                 qPrintable(diagnostics("the sign-in page")));
        QVERIFY(!_program->isVisible("adaptive-shell"));
        QTRY_VERIFY2_WITH_TIMEOUT(!kb::test::storedSession().has_value(),
                                  qPrintable(diagnostics("the keyring to drop the session")), waitMs);
        noteWindowTitle();
        QCOMPARE(_program->stop(), 0);

        QVERIFY2(startProgram(), qPrintable(_program->errorString()));
        QVERIFY2(_program->waitForVisible("google-sign-in", waitMs),
                 qPrintable(diagnostics("the sign-in page")));
        QVERIFY(!_program->isVisible("adaptive-shell"));
        noteWindowTitle();
        QCOMPARE(_program->stop(), 0);
        keepWhatTheRunShowed();
    }

    // Nothing the runs left or showed holds a secret: the run folder (log, preferences, caches,
    // temporary files, standard output), each run's standard error and window titles, the agents'
    // folders.
    void noSecretIsLeftAnywhere() {
        QList<kb::test::Secret> secrets = kb::test::secretsInTraffic(_backend->traffic());
        QStringList kinds;
        for (const kb::test::Secret &secret : secrets)
            kinds << secret.name;
        // The scan proves something only when the test knows what it looks for.
        for (const char *kind :
             {"the access token", "the refresh token", "the sign-in code", "the PKCE verifier"})
            QVERIFY2(kinds.contains(kind),
                     qPrintable(
                         QStringLiteral("the recorded traffic holds no %1").arg(QString::fromLatin1(kind))));
        secrets.append({QStringLiteral("the signing secret"), backend().jwtSecret()});
        QVERIFY(!secrets.last().value.isEmpty());

        // The scan finds what it looks for where it is: the session the keyring held has both tokens.
        const QList<kb::test::SecretFinding> control =
            kb::test::findSecrets(secrets, {}, {{"the stored session", _storedSession.toUtf8()}});
        QStringList controlKinds;
        for (const kb::test::SecretFinding &finding : control)
            controlKinds << finding.secret;
        QVERIFY2(controlKinds.contains("the access token") && controlKinds.contains("the refresh token"),
                 qPrintable(controlKinds.join(", ")));

        // The run folder holds the log and the preferences the scan must read.
        const QString log = _runFolder.filePath("xdg_data_home/Varnholt/Tomevane/kb-app.log");
        const QString preferences = _runFolder.filePath("xdg_config_home/Varnholt/Tomevane.conf");
        QVERIFY2(QFileInfo(log).size() > 0, qPrintable(log));
        QVERIFY2(QFile::exists(preferences), qPrintable(preferences));

        const QList<kb::test::SecretFinding> found = kb::test::findSecrets(
            secrets, {_runFolder.path(), _courierAgent.path(), _scoutAgent.path()}, _shown);
        QVERIFY2(found.isEmpty(), qPrintable(kb::test::describe(found)));
    }
};

QTEST_GUILESS_MAIN(TestEndToEndJourney)
#include "tst_e2e_journey.moc"
