// The real program under faults, with the research and command lists open and a second client of the
// same user (the official JavaScript client) sending it work: the gateway killed, PostgreSQL restarted,
// the keyring locked or missing at start, the program itself killed with SIGKILL during a run. After
// each, no row is lost or shown twice and every command ran at most once, counted by a stand-in `claude`
// on PATH that records its runs.
#include "app/core/keychainsecretstore.h"
#include "e2ekit.h"
#include "programdriver.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <csignal>
#include <memory>
#include <qcoro/qcorotask.h>

using kb::test::ProgramDriver;
using kb::test::Target;

namespace {

constexpr int waitMs = ProgramDriver::defaultWaitMs;

// The live lists and the device's channel try again after 2, 5, 10 and then every 30 s: in an outage the
// fourth failed try comes about 17 s in. An outage of 20 s is the shortest one after which the program
// has to wait out a 30 s step before it is back.
constexpr std::chrono::seconds gatewayOutage{20};

const QString interrupted = QStringLiteral("interrupted: the desktop stopped while the command ran");

// Stands in for `claude`: records each run's arguments (NUL after each) and its own and its child's
// process ids under $KB_FAKE_CLAUDE_RUNS, sleeps for the "sleep N" its prompt ends with in a child
// process, as a real run's tools would, and answers.
const QByteArray fakeClaude = R"(#!/bin/sh
for prompt; do :; done
run="$KB_FAKE_CLAUDE_RUNS/$(date +%s%N)-$$"
printf '%s\0' "$@" > "$run.args"
seconds=0
case "$prompt" in *" sleep "*) seconds=${prompt##* sleep } ;; esac
sleep "$seconds" &
echo "$$ $!" > "$run.pids.tmp" && mv "$run.pids.tmp" "$run.pids"
wait
printf '{"type":"result","result":"ran %s"}\n' "$prompt"
)";

// True while a process of that id exists and has not ended (a zombie has).
bool processAlive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

QString fileText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A session bus of its own for one program, with no services on it, or with a keyring whose collection
// holds the program's session but is locked (as after a log-in without the keyring's password).
class PrivateBus {
public:
    enum Keyring { absent, locked };

    explicit PrivateBus(Keyring keyring) {
        const QString config = _dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            _fail(QStringLiteral("cannot write the bus configuration"));
            return;
        }
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" +
                   _dir.path().toUtf8() +
                   "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        file.close();
        _bus.setStandardErrorFile(QProcess::nullDevice());
        _bus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        if (!_bus.waitForStarted(10000) || !_bus.waitForReadyRead(10000)) {
            _fail(QStringLiteral("dbus-daemon did not start"));
            return;
        }
        _address = QString::fromUtf8(_bus.readLine().trimmed());
        if (keyring == locked && !_startLockedKeyring())
            return;
        _ready = true;
    }

    ~PrivateBus() {
        for (QProcess *process : {&_keyring, &_bus}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }

    bool isReady() const { return _ready; }
    QString errorString() const { return _error; }
    // What a program on this bus gets in place of the test services' session bus and home.
    QHash<QString, QString> environment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", _address}, {"HOME", _dir.filePath("home")}};
    }

private:
    void _fail(const QString &error) { _error = error; }

    QProcessEnvironment _processEnvironment() const {
        QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
        const QHash<QString, QString> own = environment();
        for (auto it = own.begin(); it != own.end(); ++it)
            processEnvironment.insert(it.key(), it.value());
        processEnvironment.insert("XDG_DATA_HOME", _dir.filePath("home/.local/share"));
        processEnvironment.insert("XDG_RUNTIME_DIR", _dir.path());
        return processEnvironment;
    }

    // Runs a helper on this bus; its standard output, or nothing when it failed.
    std::optional<QByteArray> _run(const QString &program, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(_processEnvironment());
        process.start(program, arguments);
        if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            _fail(QStringLiteral("%1 %2 failed (exit %3): %4%5")
                      .arg(program, arguments.join(u' '))
                      .arg(process.exitCode())
                      .arg(QString::fromUtf8(process.readAllStandardError()),
                           fileText(_dir.filePath("keyring.log"))));
            return std::nullopt;
        }
        return process.readAllStandardOutput();
    }

    bool _startLockedKeyring() {
        QDir().mkpath(_dir.filePath("home/.local/share"));
        _keyring.setProcessEnvironment(_processEnvironment());
        _keyring.setStandardOutputFile(QProcess::nullDevice());
        _keyring.setStandardErrorFile(_dir.filePath("keyring.log"));
        _keyring.start(QStringLiteral("gnome-keyring-daemon"),
                       {"--foreground", "--unlock", "--components=secrets"});
        if (!_keyring.waitForStarted(10000)) {
            _fail(QStringLiteral("gnome-keyring-daemon did not start"));
            return false;
        }
        _keyring.write("private-bus-keyring");
        _keyring.closeWriteChannel();
        // The daemon takes its name on the bus a moment after it starts.
        const QStringList listNames{"call",          "--session",
                                    "--dest",        "org.freedesktop.DBus",
                                    "--object-path", "/org/freedesktop/DBus",
                                    "--method",      "org.freedesktop.DBus.ListNames"};
        if (!QTest::qWaitFor(
                [&] { return _run("gdbus", listNames).value_or("").contains("'org.freedesktop.secrets'"); },
                15000)) {
            _fail(QStringLiteral("the keyring did not come onto the bus: ") +
                  fileText(_dir.filePath("keyring.log")));
            return false;
        }
        // The session goes in the way the program stores it, written by this test run as a program
        // of the bus (the test's own process talks to the test services' bus).
        if (!_run(QCoreApplication::applicationFilePath(), {"--store-session"}))
            return false;
        const QString collection = QStringLiteral("/org/freedesktop/secrets/collection/login");
        if (!_run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                            "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                            "['" + collection + "']"}))
            return false;
        const std::optional<QByteArray> locked =
            _run("gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                           collection, "--method", "org.freedesktop.DBus.Properties.Get",
                           "org.freedesktop.Secret.Collection", "Locked"});
        if (!locked)
            return false;
        if (!locked->contains("true")) {
            _fail(QStringLiteral("the collection did not lock: ") + QString::fromUtf8(*locked));
            return false;
        }
        return true;
    }

    QTemporaryDir _dir;
    QProcess _bus;
    QProcess _keyring;
    QString _address;
    bool _ready = false;
    QString _error;
};

// What `--store-session` writes: a session the program would take as its own, were the keyring open.
const QString storedSessionText = QStringLiteral(
    R"({"access_token":"locked-away","token_type":"bearer","expires_in":3600,"expires_at":4102444800,)"
    R"("refresh_token":"locked-away-too","user":{"id":"00000000-0000-0000-0000-000000000001"}})");

} // namespace

class TestEndToEndFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<kb::test::ProgramBackend> _backend;
    std::unique_ptr<kb::test::SecondClient> _phone;
    QTemporaryDir _work; // the stand-in claude, its runs, the agent's project, the program's folder
    QString _email;
    QString _deviceId;
    QString _agentId;
    QString _kbId;
    std::unique_ptr<ProgramDriver> _program;
    int _nextTask = 0;

    kb::test::LocalBackend &db() { return _backend->backend(); }

    QString sql1(const QString &sql, const QStringList &params = {}) {
        const QList<QStringList> rows = db().runSql(sql, params);
        return rows.isEmpty() || rows.first().isEmpty() ? QString() : rows.first().first();
    }
    QStringList sqlColumn(const QString &sql, const QStringList &params = {}) {
        QStringList values;
        for (const QStringList &row : db().runSql(sql, params))
            values << row.value(0);
        return values;
    }

    QString runsFolder() const { return _work.filePath(QStringLiteral("runs")); }

    // The prompts the stand-in claude ran, each as often as it ran (the program's probe of which agents
    // claude knows is not a run of a command).
    QStringList claudeRuns() const {
        QStringList prompts;
        QDirIterator it(runsFolder(), {QStringLiteral("*.args")}, QDir::Files);
        while (it.hasNext()) {
            QFile file(it.next());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QList<QByteArray> arguments = file.readAll().split('\0');
            arguments.removeLast();
            if (!arguments.isEmpty() && !arguments.contains("__kb_probe__"))
                prompts << QString::fromUtf8(arguments.last());
        }
        return prompts;
    }
    // The process ids of the run of that prompt, its own and its child's, once it has started.
    QList<qint64> claudePids(const QString &prompt) const {
        QDirIterator it(runsFolder(), {QStringLiteral("*.args")}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!fileText(path).split(QChar(0)).contains(prompt))
                continue;
            QList<qint64> pids;
            for (const QString &pid : fileText(path.chopped(5) + ".pids").split(u' ', Qt::SkipEmptyParts))
                pids << pid.trimmed().toLongLong();
            return pids;
        }
        return {};
    }

    ProgramDriver::Options programOptions() {
        ProgramDriver::Options options;
        options.browserEmail = _email;
        options.folder = _work.filePath(QStringLiteral("program"));
        options.environment.insert("PATH", _work.filePath("bin") + u':' + qEnvironmentVariable("PATH"));
        options.environment.insert("KB_FAKE_CLAUDE_RUNS", runsFolder());
        return options;
    }

    // Starts the program (signing in when it asks), opens the research section and then this device's
    // detail, and watches both lists and both reconnecting notes.
    void openProgram() {
        _program = std::make_unique<ProgramDriver>(programOptions());
        QVERIFY2(_program->start(), qPrintable(_program->errorString()));
        ProgramDriver &program = *_program;
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return program.isVisible("adaptive-shell") || program.isVisible("google-sign-in"); },
                waitMs),
            qPrintable(program.diagnostics()));
        if (!program.isVisible("adaptive-shell")) {
            QVERIFY(program.click("google-sign-in"));
            QVERIFY2(program.waitForVisible("adaptive-shell"), qPrintable(program.diagnostics()));
        }
        // The signed-in frame registers this desktop (once: a later start finds it again).
        const auto registered = [&] {
            return sql1("select d.id from public.devices d join auth.users u on u.id = d.owner_id "
                        "where u.email = $1",
                        {_email});
        };
        QVERIFY(QTest::qWaitFor([&] { return !registered().isEmpty(); }, waitMs));
        const QString device = registered();
        QVERIFY(_deviceId.isEmpty() || _deviceId == device);
        _deviceId = device;
        if (_agentId.isEmpty()) {
            const QJsonObject agent = _phone->call(
                {{"op", "insert"},
                 {"table", "agents"},
                 {"row", QJsonObject{{"kind", "local"},
                                     {"name", "Faults"},
                                     {"device_id", _deviceId},
                                     {"config", QJsonObject{{"folder", _work.filePath("project")},
                                                            {"agent", "foo"}}}}}});
            QVERIFY2(agent.value("ok").toBool(), qPrintable(agent.value("error").toString()));
            _agentId = agent.value("row").toObject().value("id").toString();
        }

        QVERIFY(program.click("nav-research"));
        QVERIFY2(program.waitForVisible("research-list"), qPrintable(program.diagnostics()));
        QVERIFY(program.click("nav-devices"));
        QVERIFY(program.click({"device-row-0", "device-list"}));
        QVERIFY2(program.waitForVisible("command-list"), qPrintable(program.diagnostics()));
        QVERIFY(program.watchProperty({"reconnecting-note", "device-detail"}, "reconnecting", "device note"));
        QVERIFY(
            program.watchProperty({"reconnecting-note", "research-list"}, "reconnecting", "research note"));
        QVERIFY(program.watchProperty({"reconnecting-note", "device-detail"}, "visible", "shown note"));
        QVERIFY(program.watchModel("command-list", "commandId", "status", "commands"));
        QVERIFY(program.watchModel("research-list-view", "requestId", "status", "research"));
    }

    // An agent task for the stand-in claude; its prompt names it and says how long it runs.
    QJsonObject agentTask(const QString &name, int seconds) {
        return {{"agent_id", _agentId},
                {"prompt", QStringLiteral("%1-%2 sleep %3").arg(name).arg(++_nextTask).arg(seconds)},
                {"timeout_s", 600}};
    }

    // Through the second client, as the phone would send it.
    QString sendCommand(const QString &kind, const QJsonObject &payload) {
        const QJsonObject answer = _phone->call(
            {{"op", "insert"},
             {"table", "device_commands"},
             {"row", QJsonObject{{"device_id", _deviceId}, {"kind", kind}, {"payload", payload}}}});
        if (!answer.value("ok").toBool())
            qWarning("the second client could not send the command: %s",
                     qPrintable(answer.value("error").toString()));
        return answer.value("row").toObject().value("id").toString();
    }
    // Straight into the database, as the research worker sends a device its tasks: the gateway may be
    // down.
    QString insertCommand(const QString &kind, const QJsonObject &payload) {
        return sql1(
            "insert into public.device_commands (owner_id, device_id, kind, payload) "
            "select owner_id, id, $2, $3::json from public.devices where id = $1 returning id",
            {_deviceId, kind, QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact))});
    }
    QString startResearch(const QString &topic) {
        const QJsonObject answer =
            _phone->call({{"op", "insert"},
                          {"table", "research_requests"},
                          {"row", QJsonObject{{"kb_id", _kbId}, {"topic", topic}, {"mode", "zero"}}}});
        if (!answer.value("ok").toBool())
            qWarning("the second client could not start research: %s",
                     qPrintable(answer.value("error").toString()));
        return answer.value("row").toObject().value("id").toString();
    }
    QString insertResearch(const QString &topic) {
        return sql1("insert into public.research_requests (owner_id, kb_id, topic) "
                    "select owner_id, id, $2 from public.kbs where id = $1 returning id",
                    {_kbId, topic});
    }
    QString commandStatus(const QString &id) {
        return sql1("select status from public.device_commands where id = $1", {id});
    }
    QString researchStatus(const QString &id) {
        return sql1("select status from public.research_requests where id = $1", {id});
    }
    QString prompt(const QString &command) {
        return sql1("select payload->>'prompt' from public.device_commands where id = $1", {command});
    }

    // Every command of the device and every research request of the user is the one a test sent, once in
    // the database and once in the program's lists, each list row showing the database's status; every
    // agent task ran at most once, and each finished command's result was written once.
    void checkNothingLostOrDoubled(const QStringList &commands, const QStringList &research) {
        ProgramDriver &program = *_program;
        QStringList stored =
            sqlColumn("select id from public.device_commands where device_id = $1", {_deviceId});
        QCOMPARE(QSet<QString>(stored.begin(), stored.end()),
                 QSet<QString>(commands.begin(), commands.end()));
        QCOMPARE(stored.size(), commands.size());
        stored = sqlColumn("select id from public.research_requests where kb_id = $1", {_kbId});
        QCOMPARE(QSet<QString>(stored.begin(), stored.end()),
                 QSet<QString>(research.begin(), research.end()));
        QCOMPARE(stored.size(), research.size());

        // The lists: as many rows as the database holds, each with its latest status.
        const auto shown = [&](const QString &watch, const QString &list, const QStringList &ids,
                               const std::function<QString(const QString &)> &status) {
            const QJsonObject history = program.watched(watch).value("history").toObject();
            if (program.property(list, "count").toInt() != ids.size())
                return false;
            for (const QString &id : ids) {
                const QJsonArray values = history.value(id).toArray();
                if (values.isEmpty() || values.last().toString() != status(id))
                    return false;
            }
            return true;
        };
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return shown("commands", "command-list", commands,
                                      [this](const QString &id) { return commandStatus(id); });
                     },
                     waitMs),
                 qPrintable(QJsonDocument(program.watched("commands")).toJson()));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return shown("research", "research-list-view", research,
                                      [this](const QString &id) { return researchStatus(id); });
                     },
                     waitMs),
                 qPrintable(QJsonDocument(program.watched("research")).toJson()));

        const QStringList runs = claudeRuns();
        for (const QString &id : commands) {
            const QString task = prompt(id);
            if (!task.isEmpty())
                QVERIFY2(runs.count(task) <= 1,
                         qPrintable(task + " ran " + QString::number(runs.count(task))));
            // The change feed's record of the row: one write took it from running to its end.
            const QString ends =
                sql1("select count(*) from kb_realtime.outbox where table_name = 'device_commands' "
                     "and op = 'UPDATE' and new_row->>'id' = $1 "
                     "and new_row->>'status' in ('done', 'failed')",
                     {id});
            QVERIFY2(ends == QStringLiteral("1"), qPrintable(id + " was finished " + ends + " times"));
            // Its row went through its statuses in order, each once.
            const QJsonArray statuses =
                program.watched("commands").value("history").toObject().value(id).toArray();
            QStringList seen;
            for (const QJsonValue &value : statuses)
                seen << value.toString();
            QVERIFY2(seen.count(commandStatus(id)) == 1 && seen.count("running") <= 1 &&
                         seen.count("pending") <= 1 &&
                         (seen.indexOf("pending") < 0 || seen.indexOf("pending") == 0),
                     qPrintable(id + ": " + seen.join(u' ')));
        }
    }

    QString programLog() {
        QString text;
        QDirIterator it(_program->folder(), {QStringLiteral("kb-app.log*")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            text += fileText(it.next());
        return text;
    }

private slots:
    void initTestCase() {
        QVERIFY(_work.isValid());
        QVERIFY(QDir(_work.path()).mkpath("bin") && QDir(_work.path()).mkpath("runs"));
        QFile claude(_work.filePath("bin/claude"));
        QVERIFY(claude.open(QIODevice::WriteOnly));
        claude.write(fakeClaude);
        claude.close();
        QVERIFY(claude.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(kb::test::writeAgentDefinition(_work.filePath("project"), "foo"));

        // The worker's steps are quick, so a cloud request moves while a fault lasts.
        kb::test::ProgramBackend::Options options;
        options.researchWorker = true;
        // The change feed's record of every row change is kept for the whole run (the checks count a
        // command's finishing writes in it).
        options.environment = {
            {"KB_WORKER_STEP_MS", "300"}, {"KB_WORKER_CHECK_MS", "300"}, {"KB_OUTBOX_RETENTION", "3600"}};
        _backend = std::make_unique<kb::test::ProgramBackend>(options);
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        kb::test::forgetStoredSession();

        _email = QStringLiteral("faults-%1@example.com").arg(QCoreApplication::applicationPid());
        _phone = std::make_unique<kb::test::SecondClient>(db());
        QVERIFY2(_phone->isReady(), qPrintable(_phone->errorString()));
        const QJsonObject signedIn = _phone->call({{"op", "signIn"}, {"email", _email}});
        QVERIFY2(signedIn.value("ok").toBool(), qPrintable(signedIn.value("error").toString()));
        const QJsonObject kb = _phone->call(
            {{"op", "insert"}, {"table", "kbs"}, {"row", QJsonObject{{"name", "Under faults"}}}});
        QVERIFY2(kb.value("ok").toBool(), qPrintable(kb.value("error").toString()));
        _kbId = kb.value("row").toObject().value("id").toString();
    }

    void cleanupTestCase() {
        _program.reset();
        _phone.reset();
        kb::test::forgetStoredSession();
        _backend.reset();
    }

    // A keyring that cannot be read holds up nothing: the store gives up after its 5 s limit and the
    // program starts signed out.
    void keyringUnusableAtStart_data() {
        QTest::addColumn<int>("keyring");
        QTest::newRow("absent") << int(PrivateBus::absent);
        QTest::newRow("locked") << int(PrivateBus::locked);
    }
    void keyringUnusableAtStart() {
        QFETCH(int, keyring);
        PrivateBus bus{PrivateBus::Keyring(keyring)};
        QVERIFY2(bus.isReady(), qPrintable(bus.errorString()));
        ProgramDriver::Options options;
        options.environment = bus.environment();
        ProgramDriver program(options);
        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY2(program.start(), qPrintable(program.errorString()));
        const qint64 windowShown = sinceStart.elapsed();
        // The bound is the store's 5 s, with as much again for a loaded machine to build the page.
        QVERIFY2(program.waitForVisible("google-sign-in", 10000), qPrintable(program.diagnostics()));
        qInfo("the sign-in page showed %lld ms after the program's window (%lld ms after its start)",
              sinceStart.elapsed() - windowShown, sinceStart.elapsed());
        QVERIFY(!program.isVisible("adaptive-shell"));
        QCOMPARE(program.stop(), 0);
    }

    // The gateway killed, or the database restarted, while a command runs and both live lists are open:
    // the lists say they are reconnecting and then stop saying it, come back complete, the running
    // command's result is written once, and what was sent meanwhile runs.
    void backendFaultDuringRun_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("gateway killed") << QStringLiteral("gateway");
        QTest::newRow("PostgreSQL restarted") << QStringLiteral("postgres");
    }
    void backendFaultDuringRun() {
        QFETCH(QString, fault);
        if (!_program || !_program->isRunning())
            openProgram();
        if (QTest::currentTestFailed())
            return;
        ProgramDriver &program = *_program;
        QStringList commands =
            sqlColumn("select id from public.device_commands where device_id = $1", {_deviceId});
        QStringList research = sqlColumn("select id from public.research_requests where kb_id = $1", {_kbId});

        // Before: a cloud research waiting for its plan's approval, and a task that runs through the fault.
        const QString before = startResearch(fault + " before");
        QVERIFY(!before.isEmpty());
        research << before;
        QTRY_COMPARE_WITH_TIMEOUT(researchStatus(before), QStringLiteral("awaiting_approval"), waitMs);
        const QString running = sendCommand("agent_task", agentTask(fault + "-running", 8));
        QVERIFY(!running.isEmpty());
        commands << running;
        QTRY_VERIFY_WITH_TIMEOUT(!claudePids(prompt(running)).isEmpty(), waitMs);
        QCOMPARE(commandStatus(running), QStringLiteral("running"));

        QElapsedTimer outage;
        outage.start();
        if (fault == QStringLiteral("gateway")) {
            const qint64 gateway = db().gatewayPid();
            QVERIFY(gateway > 0 && ::kill(pid_t(gateway), SIGKILL) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(!processAlive(gateway), 10000);
            QTRY_VERIFY_WITH_TIMEOUT(
                program.property({"reconnecting-note", "device-detail"}, "reconnecting").toBool() &&
                    program.property({"reconnecting-note", "research-list"}, "reconnecting").toBool(),
                20000);
        } else {
            QVERIFY(db().restartPostgres());
        }
        // Meanwhile: the plan approved, a new request, a task and a ping for the desktop.
        db().runSql("update public.research_requests set status = 'approved' where id = $1", {before});
        research << insertResearch(fault + " meanwhile");
        const QString meanwhile = insertCommand("agent_task", agentTask(fault + "-meanwhile", 0));
        const QString ping = insertCommand("ping", {});
        commands << meanwhile << ping;
        if (fault == QStringLiteral("gateway")) {
            QTest::qWait(int(
                std::max<qint64>(0, std::chrono::milliseconds(gatewayOutage).count() - outage.elapsed())));
            QVERIFY(db().startGateway());
        }

        // After: everything has ended, the notes are gone, and a command sent now runs as usual.
        for (const QString &id : {running, meanwhile, ping})
            QTRY_COMPARE_WITH_TIMEOUT(commandStatus(id), QStringLiteral("done"), 2 * waitMs);
        qInfo("the commands of the %s fault ended %lld ms after it began", qPrintable(fault),
              outage.elapsed());
        const QString after = sendCommand("agent_task", agentTask(fault + "-after", 0));
        commands << after;
        QTRY_COMPARE_WITH_TIMEOUT(commandStatus(after), QStringLiteral("done"), waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(researchStatus(before), QStringLiteral("done"), 2 * waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            !program.property({"reconnecting-note", "device-detail"}, "reconnecting").toBool() &&
                !program.property({"reconnecting-note", "research-list"}, "reconnecting").toBool(),
            waitMs);
        QVERIFY(!program.isVisible({"reconnecting-note", "device-detail"}));
        checkNothingLostOrDoubled(commands, research);
        if (QTest::currentTestFailed())
            return;

        const auto values = [&](const QString &watch) {
            QStringList texts;
            for (const QJsonValue &value : program.watched(watch).value("values").toArray())
                texts << (value.toBool() ? QStringLiteral("shown") : QStringLiteral("hidden"));
            return texts.join(u' ');
        };
        qInfo("reconnecting notes: device %s; research %s; on screen %s", qPrintable(values("device note")),
              qPrintable(values("research note")), qPrintable(values("shown note")));
        if (fault == QStringLiteral("gateway")) {
            // Each note showed for the outage and went; the program waited out a 30 s step to get there.
            for (const char *watch : {"device note", "research note", "shown note"})
                QCOMPARE(values(watch), QStringLiteral("hidden shown hidden"));
            QVERIFY2(programLog().contains(QStringLiteral("retry in 30s")),
                     qPrintable(programLog().right(4000)));
        }
    }

    // The program killed during a run takes its `claude` with it; the next start ends that command as
    // interrupted at once, instead of after its lease, and runs what was sent while it was gone.
    void killedDuringRun() {
        if (!_program || !_program->isRunning())
            openProgram();
        if (QTest::currentTestFailed())
            return;
        QStringList commands =
            sqlColumn("select id from public.device_commands where device_id = $1", {_deviceId});
        const QStringList research =
            sqlColumn("select id from public.research_requests where kb_id = $1", {_kbId});

        QElapsedTimer clock;
        clock.start();
        const QString running = sendCommand("agent_task", agentTask("killed-running", 300));
        QVERIFY(!running.isEmpty());
        commands << running;
        QTRY_VERIFY_WITH_TIMEOUT(claudePids(prompt(running)).size() == 2, waitMs);
        const qint64 started = clock.elapsed();
        const QList<qint64> pids = claudePids(prompt(running));
        QCOMPARE(commandStatus(running), QStringLiteral("running"));

        QVERIFY(::kill(pid_t(_program->processId()), SIGKILL) == 0);
        QVERIFY(!_program->waitForExit(waitMs).has_value()); // it did not end normally
        for (const qint64 pid : pids)
            QTRY_VERIFY2_WITH_TIMEOUT(!processAlive(pid),
                                      qPrintable(QString::number(pid) + " is still running"), 10000);
        const qint64 gone = clock.elapsed();
        const QString pending = sendCommand("agent_task", agentTask("killed-pending", 0));
        const QString ping = sendCommand("ping", {});
        commands << pending << ping;
        QCOMPARE(commandStatus(running), QStringLiteral("running"));

        const qint64 restarted = clock.elapsed();
        openProgram();
        if (QTest::currentTestFailed())
            return;
        const qint64 opened = clock.elapsed();
        // At once: well within the five minutes of a lease, and the heartbeat that would look at it.
        QTRY_COMPARE_WITH_TIMEOUT(commandStatus(running), QStringLiteral("failed"), 30000);
        qInfo(
            "claude ran %lld ms after the command was sent, its processes were gone %lld ms after the kill; "
            "the new start had both lists open after %lld ms and failed the command after %lld ms",
            started, gone - started, opened - restarted, clock.elapsed() - restarted);
        QCOMPARE(sql1("select result->>'error' from public.device_commands where id = $1", {running}),
                 interrupted);
        for (const QString &id : {pending, ping})
            QTRY_COMPARE_WITH_TIMEOUT(commandStatus(id), QStringLiteral("done"), waitMs);
        checkNothingLostOrDoubled(commands, research);
        QCOMPARE(claudeRuns().count(prompt(running)), 1);
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The locked keyring's fixture runs this program on its own bus to store a session there.
    if (argc == 2 && QByteArray(argv[1]) == "--store-session") {
        kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
        try {
            QCoro::waitFor(store.write(QStringLiteral("kb_supabase_session"), storedSessionText));
        } catch (const std::exception &error) {
            qCritical("storing the session failed: %s", error.what());
            return 1;
        }
        return 0;
    }
    TestEndToEndFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_faults.moc"
