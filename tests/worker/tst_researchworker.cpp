// The research worker against a private local backend on real PostgreSQL: requests created and decided
// the way the client does it, read back through the client's records; bad input; the worker's own
// database role; a killed worker, two workers and a restarted database.

#include "researchfixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <libpq-fe.h>

using namespace kb;
using namespace kb::test;

namespace {

LocalBackend::Options workerOptions() {
    LocalBackend::Options options;
    options.researchWorker = true;
    options.environment = {
        {"KB_WORKER_STEP_MS", "100"}, {"KB_WORKER_LEASE_MS", "1500"}, {"KB_WORKER_CHECK_MS", "100"}};
    return options;
}

// The plan as an indented outline: label, type and headings, depth first in plan order.
QStringList planOutline(const QList<PlanNode> &plan) {
    const PlanNodeChildren children = planChildren(plan);
    QStringList lines;
    std::function<void(const std::optional<QString> &, int)> walk = [&](const std::optional<QString> &parent,
                                                                        int depth) {
        const auto found = children.find(parent);
        for (const PlanNode &node : found == children.end() ? QList<PlanNode>() : found->second) {
            lines << QString(depth * 2, u' ') + node.label + " (" + node.type + ") " +
                         node.headings.join(u'|');
            walk(node.key, depth + 1);
        }
    };
    walk(std::nullopt, 0);
    return lines;
}

// The knowledge base's tree in the same form: section headings in the order the node keeps them.
QStringList treeOutline(const QList<KbNode> &nodes) {
    const NodeChildren children = childrenIndex(nodes);
    QStringList lines;
    std::function<void(const std::optional<QString> &, int)> walk = [&](const std::optional<QString> &parent,
                                                                        int depth) {
        for (const KbNode *node : children.of(parent)) {
            QStringList headings;
            for (auto it = node->sections->begin(); it != node->sections->end(); ++it)
                headings << toQString(it.key());
            lines << QString(depth * 2, u' ') + node->label + " (" + node->type + ") " + headings.join(u'|');
            walk(node->id, depth + 1);
        }
    };
    walk(std::nullopt, 0);
    return lines;
}

// Runs statements as the worker's own role, each in a transaction that is rolled back.
struct WorkerSession {
    explicit WorkerSession(const QByteArray &conninfo) : conn(PQconnectdb(conninfo.constData())) {}
    ~WorkerSession() { PQfinish(conn); }
    // "ok <rows>" or "error <sqlstate>".
    QString run(const QString &sql) {
        PQclear(PQexec(conn, "begin"));
        PGresult *result = PQexec(conn, sql.toUtf8().constData());
        const ExecStatusType status = PQresultStatus(result);
        const QString outcome =
            status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
                ? QStringLiteral("ok %1").arg(
                      status == PGRES_TUPLES_OK ? PQntuples(result) : QString(PQcmdTuples(result)).toInt())
                : QStringLiteral("error %1").arg(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        PQclear(result);
        PQclear(PQexec(conn, "rollback"));
        return outcome;
    }
    PGconn *conn;
};

} // namespace

class TestResearchWorker : public QObject {
    Q_OBJECT

    std::unique_ptr<ResearchFixture> _f;

    QString startCloud(const QString &kb, const QString &topic = QStringLiteral("Tides")) {
        return _f->createRequest(
            Json{{"kb_id", toStdString(kb)}, {"topic", toStdString(topic)}, {"mode", "zero"}});
    }

    // Runs a cloud request in mode "zero" up to researching with at least `atLeast` nodes done.
    QString researchUnderWay(const QString &kb, int atLeast) {
        // Generous waits: on a loaded machine (ctest -j2 beside the wine tests) the worker's paced steps
        // can take several times their nominal length.
        const QString id = startCloud(kb);
        if (!_f->waitStatus(id, QStringLiteral("awaiting_approval"), 60000) || !_f->decide(id, true))
            return {};
        if (!QTest::qWaitFor(
                [&] { return _f->done(id) >= atLeast || _f->status(id) != QStringLiteral("researching"); },
                60000))
            return {};
        return id;
    }

private slots:
    void initTestCase() {
        _f = std::make_unique<ResearchFixture>(workerOptions());
        QVERIFY2(_f->start(), qPrintable(_f->backend.errorString()));
    }
    // The rights table runs with the worker stopped; every other test with it running.
    void init() {
        if (QByteArray(QTest::currentTestFunction()) != "workerRoleHasOnlyTheWorkersRights")
            QVERIFY(_f->backend.startWorker());
    }

    void cloudRequestRunsThroughItsLife() {
        const QString kb = _f->newKb();
        const QString id = startCloud(kb);
        QVERIFY(!id.isEmpty());
        QVERIFY2(_f->waitStatus(id, QStringLiteral("awaiting_approval")),
                 qPrintable(_f->backend.workerLog()));

        const ResearchRequest proposed = _f->read(id);
        QVERIFY(proposed.awaitingApproval());
        QCOMPARE(proposed.plan.size(), 7);
        QCOMPARE(proposed.progress->text,
                 QStringLiteral("The plan is ready: 7 nodes. Approve it to start the research."));
        QStringList planning;
        for (const Json &entry : _f->progressHistory(id))
            planning << toQString(entry["status"].get<std::string>() + "/" +
                                  entry["progress"]["step"].get<std::string>());
        QCOMPARE(planning, (QStringList{"planning/reading", "planning/outlining", "planning/headings",
                                        "awaiting_approval/plan_ready"}));
        QVERIFY(_f->nodes(kb).isEmpty());

        QVERIFY(_f->decide(id, true));
        QVERIFY2(_f->waitStatus(id, QStringLiteral("done")), qPrintable(_f->backend.workerLog()));
        // researching: done counts 0..7 one by one, each report with its own time and an expected end.
        QList<int> counts;
        for (const Json &entry : _f->progressHistory(id)) {
            if (entry["status"] != Json("researching"))
                continue;
            counts << entry["progress"]["done"].get<int>();
            QVERIFY(entry["progress"]["updated_at"].is_string());
            QVERIFY(entry["progress"]["eta_at"].is_string());
            QCOMPARE(toJsonBytes(entry["progress"]["total"]), QByteArray("7"));
        }
        QCOMPARE(counts, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        const ResearchRequest finished = _f->read(id);
        QCOMPARE(finished.progress->done, 7);
        QVERIFY(!finished.reason);

        // The tree is the plan: same shape, order, types, and sections under the planned headings.
        const QList<KbNode> nodes = _f->nodes(kb);
        QCOMPARE(treeOutline(nodes), planOutline(finished.plan));
        for (const KbNode &node : nodes) {
            QCOMPARE(node.status, QStringLiteral("filled"));
            for (auto it = node.sections->begin(); it != node.sections->end(); ++it)
                QVERIFY(toQString(it.value().get<std::string>()).startsWith(QStringLiteral("Demo content:")));
        }
        QCOMPARE(_f->sql1("select count(*) from kb_worker.research_jobs where request_id = $1", {id}),
                 QStringLiteral("0"));
    }

    void rejectedRequestStops() {
        const QString kb = _f->newKb();
        const QString id = startCloud(kb);
        QVERIFY(_f->waitStatus(id, QStringLiteral("awaiting_approval")));
        QVERIFY(_f->decide(id, false));
        QVERIFY(_f->waitStatus(id, QStringLiteral("rejected")));
        const qsizetype changes = _f->progressHistory(id).size();
        QTest::qWait(600);
        QCOMPARE(_f->status(id), QStringLiteral("rejected"));
        QCOMPARE(_f->progressHistory(id).size(), changes);
        QVERIFY(_f->nodes(kb).isEmpty());
        QVERIFY(!_f->decide(id, true) || _f->status(id) == QStringLiteral("rejected"));
    }

    // Mode "existing": the plan shows the anchor at its top, and the new nodes go under it after the
    // anchor's children that were already there.
    void existingModeHangsThePlanUnderTheAnchor() {
        const QString kb = _f->newKb();
        const QString anchor = _f->newNode(kb, QStringLiteral("Oceans"));
        _f->newNode(kb, QStringLiteral("Old A"), anchor, 0);
        _f->newNode(kb, QStringLiteral("Old B"), anchor, 4);
        const QString id = _f->createRequest(Json{{"kb_id", toStdString(kb)},
                                                  {"topic", "Tides"},
                                                  {"mode", "existing"},
                                                  {"anchor_node", toStdString(anchor)}});
        QVERIFY(_f->waitStatus(id, QStringLiteral("awaiting_approval")));
        const ResearchRequest proposed = _f->read(id);
        QCOMPARE(proposed.plan[0].key, anchor);
        QCOMPARE(proposed.plan[0].label, QStringLiteral("Oceans"));
        QCOMPARE(proposed.plan[1].parent, std::optional<QString>(anchor));

        QVERIFY(_f->decide(id, true));
        QVERIFY(_f->waitStatus(id, QStringLiteral("done")));
        QList<KbNode> fresh;
        for (const KbNode &node : _f->nodes(kb)) {
            if (!node.label.startsWith(QStringLiteral("Old ")))
                fresh << node;
        }
        QCOMPARE(treeOutline(fresh), planOutline(proposed.plan));
        const auto top =
            std::find_if(fresh.begin(), fresh.end(), [&](const KbNode &n) { return n.parentId == anchor; });
        QCOMPARE(top->label, QStringLiteral("Tides"));
        QCOMPARE(top->ord, 5);
    }

    // Each bad input ends the request with its reason (or, for a deleted knowledge base, takes the request
    // with it) and never leaves part of a tree behind.
    void badInputEndsTheRequest_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("outcome"); // the reason, or "<gone>"
        QTest::newRow("blank topic") << "blank topic"
                                     << "The topic is empty.";
        QTest::newRow("huge topic") << "huge topic"
                                    << "The topic is too long: 5000 characters, at most 2000.";
        QTest::newRow("no anchor") << "no anchor"
                                   << "The node to place the plan under no longer exists.";
        QTest::newRow("anchor deleted during research")
            << "anchor deleted during research"
            << "The node to place the plan under no longer exists.";
        QTest::newRow("knowledge base deleted during research") << "kb deleted during research"
                                                                << "<gone>";
        QTest::newRow("device deleted before pick-up")
            << "device deleted before pick-up"
            << "The desktop this research was sent to no longer exists.";
        QTest::newRow("device deleted while waiting for it")
            << "device deleted while waiting"
            << "The desktop this research was sent to no longer exists.";
    }
    void badInputEndsTheRequest() {
        QFETCH(QString, scenario);
        QFETCH(QString, outcome);
        const QString kb = _f->newKb();
        QString id;
        if (scenario == "blank topic") {
            id = startCloud(kb, QStringLiteral("  \t "));
        } else if (scenario == "huge topic") {
            id = startCloud(kb, QString(5000, u'x'));
        } else if (scenario == "no anchor") {
            id =
                _f->createRequest(Json{{"kb_id", toStdString(kb)}, {"topic", "Tides"}, {"mode", "existing"}});
        } else if (scenario == "anchor deleted during research") {
            const QString anchor = _f->newNode(kb, QStringLiteral("Oceans"));
            id = _f->createRequest(Json{{"kb_id", toStdString(kb)},
                                        {"topic", "Tides"},
                                        {"mode", "existing"},
                                        {"anchor_node", toStdString(anchor)}});
            QVERIFY(_f->waitStatus(id, QStringLiteral("awaiting_approval")));
            QVERIFY(_f->decide(id, true));
            QVERIFY(QTest::qWaitFor([&] { return _f->done(id) >= 2; }, 10000));
            _f->backend.runSql("delete from public.kb_nodes where id = $1", {anchor});
        } else if (scenario == "kb deleted during research") {
            id = researchUnderWay(kb, 2);
            _f->backend.runSql("delete from public.kbs where id = $1", {kb});
        } else {
            const QString device =
                _f->sql1("insert into public.devices (owner_id, name, platform) values ($1, 'Desk', "
                         "'windows') returning id",
                         {_f->user.userId});
            const QString agent =
                _f->sql1("insert into public.agents (owner_id, kind, name, device_id, config) values "
                         "($1, 'local', 'Scout', $2, '{\"folder\":\"/w\",\"agent\":\"scout\"}') returning id",
                         {_f->user.userId, device});
            if (scenario == "device deleted before pick-up")
                _f->backend.stopWorker();
            id = _f->createRequest(Json{{"kb_id", toStdString(kb)},
                                        {"topic", "Tides"},
                                        {"mode", "zero"},
                                        {"runner", "device"},
                                        {"device_id", toStdString(device)},
                                        {"agent_id", toStdString(agent)}});
            if (scenario == "device deleted while waiting") {
                // Never seen: the worker sends the task and waits for the desktop to come online.
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        return _f->sql1(
                                   "select progress->>'step' from public.research_requests where id = $1",
                                   {id}) == QStringLiteral("waiting_for_device");
                    },
                    10000));
            }
            _f->backend.runSql("delete from public.devices where id = $1", {device});
            if (scenario == "device deleted before pick-up")
                QVERIFY(_f->backend.startWorker());
        }
        QVERIFY(!id.isEmpty());
        if (outcome == "<gone>") {
            QVERIFY(_f->waitStatus(id, QStringLiteral("<gone>")));
            // The worker lets it go and carries on with other work.
            const QString other = startCloud(_f->newKb());
            QVERIFY(_f->waitStatus(other, QStringLiteral("awaiting_approval")));
        } else {
            QVERIFY2(_f->waitStatus(id, QStringLiteral("failed")), qPrintable(_f->status(id)));
            QCOMPARE(_f->read(id).reason.value_or(QString()), outcome);
            QCOMPARE(_f->read(id).progress->text, QStringLiteral("Stopped: ") + outcome);
        }
        QCOMPARE(
            _f->sql1("select count(*) from public.kb_nodes where kb_id = $1 and status = 'filled'", {kb}),
            QStringLiteral("0"));
        QCOMPARE(_f->sql1("select count(*) from kb_worker.research_jobs where request_id = $1", {id}),
                 QStringLiteral("0"));
    }

    // The worker's role may do its work and nothing else: a table of statements run as that role.
    void workerRoleHasOnlyTheWorkersRights_data() {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("outcome"); // "ok <rows>" or "error <sqlstate>"
        QTest::newRow("not a superuser")
            << "select 1 from pg_roles where rolname = current_user and not rolsuper "
               "and not rolbypassrls and not rolcreaterole"
            << "ok 1";
        QTest::newRow("reads requests") << "select topic from public.research_requests where id = :planning"
                                        << "ok 1";
        QTest::newRow("writes progress")
            << "update public.research_requests set progress = '{}' where id = :planning"
            << "ok 1";
        QTest::newRow("proposes a plan")
            << "update public.research_requests set status = 'awaiting_approval', plan = '{}' "
               "where id = :planning"
            << "ok 1";
        QTest::newRow("cannot approve")
            << "update public.research_requests set status = 'approved' where id = :planning"
            << "error 42501";
        // The status moves of a request's life, and no others.
        QTest::newRow("starts the research of an approved plan")
            << "update public.research_requests set status = 'researching' where id = :approved"
            << "ok 1";
        QTest::newRow("finishes a research")
            << "update public.research_requests set status = 'done' where id = :researchingRequest"
            << "ok 1";
        QTest::newRow("fails an active request with a reason")
            << "update public.research_requests set status = 'failed', reason = 'The anchor is gone.' "
               "where id = :approved"
            << "ok 1";
        QTest::newRow("cannot fail a request without a reason")
            << "update public.research_requests set status = 'failed', reason = ' ' where id = :planning"
            << "error 23514";
        QTest::newRow("cannot propose no plan")
            << "update public.research_requests set status = 'awaiting_approval' where id = :planning"
            << "error 23514";
        QTest::newRow("cannot skip the plan")
            << "update public.research_requests set status = 'researching' where id = :planning"
            << "error 42501";
        QTest::newRow("cannot skip the research")
            << "update public.research_requests set status = 'done' where id = :approved"
            << "error 42501";
        QTest::newRow("cannot take an approval back")
            << "update public.research_requests set status = 'awaiting_approval', plan = '{}' "
               "where id = :approved"
            << "error 42501";
        QTest::newRow("cannot go back to planning")
            << "update public.research_requests set status = 'planning' where id = :researchingRequest"
            << "error 42501";
        QTest::newRow("cannot touch a decided request")
            << "update public.research_requests set progress = '{}' where id = :rejected"
            << "ok 0";
        QTest::newRow("cannot change the topic")
            << "update public.research_requests set topic = 'x' where id = :planning"
            << "error 42501";
        QTest::newRow("cannot create requests")
            << "insert into public.research_requests (owner_id, kb_id, topic) values (:owner, :kb, 't')"
            << "error 42501";
        QTest::newRow("adds nodes where research runs")
            << "insert into public.kb_nodes (owner_id, kb_id, type, label) values (:owner, :researchingKb, "
               "'c', 'n')"
            << "ok 1";
        QTest::newRow("no nodes elsewhere")
            << "insert into public.kb_nodes (owner_id, kb_id, type, label) values (:owner, :kb, 'c', 'n')"
            << "error 42501";
        QTest::newRow("no nodes for another owner") << "insert into public.kb_nodes (owner_id, kb_id, type, "
                                                       "label) values (:other, :researchingKb, 'c', 'n')"
                                                    << "error 42501";
        QTest::newRow("cannot change nodes") << "update public.kb_nodes set label = 'x'"
                                             << "error 42501";
        QTest::newRow("cannot delete nodes") << "delete from public.kb_nodes"
                                             << "error 42501";
        QTest::newRow("no commands but agent tasks") << "insert into public.device_commands (owner_id, "
                                                        "device_id, kind) values (:owner, :device, 'ping')"
                                                     << "error 42501";
        QTest::newRow("agent tasks to the desktop of a request")
            << "insert into public.device_commands (owner_id, device_id, kind, payload) values (:owner, "
               ":device, "
               "'agent_task', '{}')"
            << "ok 1";
        QTest::newRow("cannot finish commands") << "update public.device_commands set status = 'done'"
                                                << "error 42501";
        QTest::newRow("reads no other commands") << "select id from public.device_commands"
                                                 << "ok 0";
        QTest::newRow("no sign-in data") << "select id from auth.users"
                                         << "error 42501";
        QTest::newRow("no knowledge bases of its own")
            << "insert into public.kbs (owner_id, name) values (:owner, 'x')"
            << "error 42501";
        QTest::newRow("no agent settings") << "select config from public.agents"
                                           << "error 42501";
    }
    void workerRoleHasOnlyTheWorkersRights() {
        QFETCH(QString, statement);
        QFETCH(QString, outcome);
        // Fixture rows the running worker must not move on while the table runs.
        QVERIFY(_f->backend.stopWorker());
        const QString owner = _f->user.userId;
        const QString kb = _f->newKb();
        const QString researchingKb = _f->newKb();
        const QString device =
            _f->sql1("insert into public.devices (owner_id, name, platform) values ($1, 'D', 'windows') "
                     "returning id",
                     {owner});
        auto request = [&](const QString &k, const QString &status,
                           const QString &runner = QStringLiteral("cloud")) {
            return _f->sql1(
                "insert into public.research_requests (owner_id, kb_id, topic, status, runner, device_id) "
                "values ($1, $2, 't', $3, $4, $5) returning id",
                {owner, k, status, runner, runner == QStringLiteral("device") ? device : QString()});
        };
        const QString planning = request(kb, QStringLiteral("planning"));
        const QString rejected = request(kb, QStringLiteral("rejected"));
        const QString approved = request(kb, QStringLiteral("approved"));
        const QString researching =
            request(researchingKb, QStringLiteral("researching"), QStringLiteral("device"));
        _f->sql1("insert into public.device_commands (owner_id, device_id, kind) values ($1, $2, 'ping')",
                 {owner, device});
        const QString other = _f->backend.signInAs(QStringLiteral("someone-else@example.com")).userId;
        const QMap<QString, QString> values{{":researchingKb", researchingKb},
                                            {":planning", planning},
                                            {":approved", approved},
                                            {":researchingRequest", researching},
                                            {":rejected", rejected},
                                            {":owner", owner},
                                            {":other", other},
                                            {":device", device},
                                            {":kb", kb}};
        for (auto it = values.keyValueBegin(); it != values.keyValueEnd(); ++it)
            statement.replace(it->first, "'" + it->second + "'");
        WorkerSession session(_f->backend.workerConninfo());
        QVERIFY2(PQstatus(session.conn) == CONNECTION_OK, PQerrorMessage(session.conn));
        QCOMPARE(session.run(statement), outcome);
        _f->backend.runSql("delete from public.kbs where id in ($1, $2)", {kb, researchingKb});
    }

    // A worker killed in the middle of a research: the next one takes over once the claim has run out and
    // goes on from the last count, so nothing is done twice and the tree is whole.
    void killedWorkerIsReplacedWithoutRepeatingWork() {
        const QString kb = _f->newKb();
        const QString id = researchUnderWay(kb, 2);
        QVERIFY(_f->backend.killWorker());
        const int frozen = _f->done(id);
        QVERIFY2(frozen >= 2 && frozen < 7, qPrintable(QString::number(frozen)));
        QTest::qWait(300);
        QCOMPARE(_f->done(id), frozen);
        QVERIFY(_f->backend.startWorker());
        QVERIFY(_f->waitStatus(id, QStringLiteral("done")));

        QList<int> counts;
        for (const Json &entry : _f->progressHistory(id)) {
            if (entry["status"] == Json("researching"))
                counts << entry["progress"]["done"].get<int>();
        }
        QCOMPARE(counts, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7}));
        QCOMPARE(
            _f->sql1("select count(distinct label) || '/' || count(*) from public.kb_nodes where kb_id = $1",
                     {kb}),
            QStringLiteral("7/7"));
        QCOMPARE(treeOutline(_f->nodes(kb)), planOutline(_f->read(id).plan));
    }

    // Two workers at once: every request is carried through by exactly one of them.
    void twoWorkersShareTheRequests() {
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KB_WORKER_CONNINFO", QString::fromUtf8(_f->backend.workerConninfo()));
        environment.insert("KB_WORKER_STEP_MS", "100");
        environment.insert("KB_WORKER_LEASE_MS", "1500");
        environment.insert("KB_OWNER_PID", QString::number(QCoreApplication::applicationPid()));
        second.setProcessEnvironment(environment);
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(KB_WORKER_BIN), {"--root", QStringLiteral(KB_SOURCE_DIR)});
        QVERIFY(second.waitForStarted());
        QVERIFY(QTest::qWaitFor(
            [&] { return second.state() == QProcess::Running && second.bytesAvailable() > 0; }, 10000));
        const qsizetype firstLogStart = _f->backend.workerLog().size();

        // One at a time, so that both workers race for each request (a batch would go to whichever of them
        // looks first).
        const QString kb = _f->newKb();
        QStringList ids;
        for (int n = 1; n <= 24; ++n) {
            ids << _f->sql1("insert into public.research_requests (owner_id, kb_id, topic) values ($1, $2, "
                            "$3) returning id",
                            {_f->user.userId, kb, QStringLiteral("Topic %1").arg(n)});
            QTest::qWait(25);
        }
        auto countIn = [&](const QString &status) {
            return _f->sql1("select count(*) from public.research_requests where kb_id = $1 and status = $2",
                            {kb, status});
        };
        QVERIFY(QTest::qWaitFor(
            [&] { return countIn(QStringLiteral("awaiting_approval")) == QStringLiteral("24"); }, 30000));
        for (const QString &id : ids) {
            QVERIFY(_f->decide(id, true));
            QTest::qWait(25);
        }
        QVERIFY(
            QTest::qWaitFor([&] { return countIn(QStringLiteral("done")) == QStringLiteral("24"); }, 60000));
        second.terminate();
        QVERIFY(second.waitForFinished(10000));

        const QString firstLog = _f->backend.workerLog().mid(firstLogStart);
        const QString secondLog = QString::fromUtf8(second.readAll());
        int byFirst = 0;
        int bySecond = 0;
        for (const QString &id : ids) {
            for (const QString &transition :
                 {QStringLiteral(" planning -> awaiting_approval"),
                  QStringLiteral(" approved -> researching"), QStringLiteral(" researching -> done")}) {
                const int inFirst = int(firstLog.count(id + transition));
                const int inSecond = int(secondLog.count(id + transition));
                QVERIFY2(inFirst + inSecond == 1, qPrintable(id + transition));
                byFirst += inFirst;
                bySecond += inSecond;
            }
            // No planning step was reported twice.
            QStringList steps;
            for (const Json &entry : _f->progressHistory(id))
                steps << toQString(entry["status"].get<std::string>() + "/" +
                                   entry["progress"]["step"].get<std::string>() + "/" +
                                   entry["progress"].value("done", Json(-1)).dump());
            QCOMPARE(steps.removeDuplicates(), 0);
        }
        qInfo("transitions by the first worker: %d, by the second: %d", byFirst, bySecond);
        QVERIFY2(byFirst > 0 && bySecond > 0,
                 qPrintable(QStringLiteral("%1 / %2").arg(byFirst).arg(bySecond)));
        QCOMPARE(_f->sql1("select count(*) from public.kb_nodes where kb_id = $1", {kb}),
                 QStringLiteral("168"));
    }

    // The database restarts in the middle of a research: the worker reconnects and finishes it.
    void databaseRestartIsSurvived() {
        const QString kb = _f->newKb();
        const QString id = researchUnderWay(kb, 1);
        QVERIFY(_f->backend.restartPostgres());
        QVERIFY2(_f->waitStatus(id, QStringLiteral("done"), 30000),
                 qPrintable(_f->backend.workerLog().right(2000)));
        QCOMPARE(_f->sql1("select count(*) from public.kb_nodes where kb_id = $1", {kb}),
                 QStringLiteral("7"));
        // New requests are noticed again after the restart.
        const QString later = startCloud(_f->newKb());
        QVERIFY(_f->waitStatus(later, QStringLiteral("awaiting_approval")));
    }
};

QTEST_GUILESS_MAIN(TestResearchWorker)
#include "tst_researchworker.moc"
