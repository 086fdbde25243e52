// The backend schema on a real PostgreSQL: defaults, row-level security between two users, the
// capability seed and the realtime outbox. Statements run the way the gateway runs them: one
// transaction per request, SET LOCAL ROLE and the JWT claims in request.jwt.claims.

#include "pgcluster.h"

#include "json/json.h"
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <libpq-fe.h>
#include <memory>
#include <poll.h>

using kb::Json;

namespace {

constexpr auto userA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr auto userB = "bbbbbbbb-0000-4000-8000-000000000002";

struct Outcome {
    QString sqlState; // empty on success
    QString message;
    Json rows = Json::array();
};

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ResultPtr exec(PGconn *conn, const QByteArray &sql, const QByteArrayList &params = {}) {
    std::vector<const char *> values;
    for (const QByteArray &p : params)
        values.push_back(p.constData());
    return ResultPtr(
        PQexecParams(conn, sql.constData(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
        &PQclear);
}

bool ok(const PGresult *r) {
    const auto status = PQresultStatus(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

} // namespace

class TstSqlSchema : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void profileMadeForEachUser();
    void insertFillsDefaults_data();
    void insertFillsDefaults();
    void updatedAtFollowsEveryChange_data();
    void updatedAtFollowsEveryChange();
    void usersSeeOnlyTheirOwnRows_data();
    void usersSeeOnlyTheirOwnRows();
    void rowsNameOnlyOwnRecords_data();
    void rowsNameOnlyOwnRecords();
    void nodeParentLiesInTheSameKnowledgeBase();
    void commandClaimSucceedsOnce();
    void commandLeaseReachesAnHourAtMost();
    void clientsWriteOnlyTheirColumns_data();
    void clientsWriteOnlyTheirColumns();
    void capabilitiesSeededAndReadable_data();
    void capabilitiesSeededAndReadable();
    void outboxRecordsAndNotifiesEachChange();
    void outboxClosedToClients_data();
    void outboxClosedToClients();

private:
    // Who writes: a client (role anon or authenticated, as the gateway runs requests) or the research
    // worker, stood in for by the superuser with the user's claims (nodes are the worker's to write).
    enum class Writer { client, worker };
    // Runs one statement (a query or a data-changing statement with RETURNING) for `user` (anon when
    // empty) in its own transaction and collects the rows as JSON objects in column order.
    Outcome as(const QString &user, QString sql, const QByteArrayList &params = {},
               Writer writer = Writer::client);
    Json adminRows(const QString &sql, const QByteArrayList &params = {});
    QString fill(QString sql) const;
    static QString ownerColumn(const QString &table) { return table == "profiles" ? "id" : "owner_id"; }

    kb::test::PgCluster _cluster;
    PGconn *_admin = nullptr;
    QHash<QString, QString> _ids; // fixture rows by placeholder name, e.g. ":devA"
};

void TstSqlSchema::initTestCase() {
    QVERIFY2(_cluster.start(), qPrintable(_cluster.error()));
    _admin = PQconnectdb(_cluster.conninfo().constData());
    QVERIFY2(PQstatus(_admin) == CONNECTION_OK, PQerrorMessage(_admin));
    exec(_admin, "set client_min_messages = warning");

    // The schema files, applied as the gateway applies them: in name order, each in one transaction, as
    // the superuser.
    const QStringList files = QDir(QStringLiteral(KB_SQL_DIR)).entryList({"*.sql"}, QDir::Files, QDir::Name);
    QVERIFY(files.contains("20_schema.sql"));
    for (const QString &name : files) {
        QFile file(QStringLiteral(KB_SQL_DIR) + "/" + name);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(name));
        const QByteArray sql = "begin;\n" + file.readAll() + "\ncommit;";
        const ResultPtr r(PQexec(_admin, sql.constData()), &PQclear);
        QVERIFY2(ok(r.get()), qPrintable(name + ": " + PQresultErrorMessage(r.get())));
    }

    // The gateway's part of sign-in: the auth row. Profiles come from the schema's trigger.
    QVERIFY(
        ok(exec(_admin,
                "insert into auth.users (id, email) values ($1, 'a@example.test'), ($2, 'b@example.test')",
                {userA, userB})
               .get()));

    // Each user owns one row of every kind; ":kbA2" is a second knowledge base of A's.
    for (const auto &[suffix, user] :
         {std::pair{QString("A"), QString(userA)}, std::pair{QString("B"), QString(userB)}}) {
        auto one = [&](const QString &sql, Writer writer = Writer::client) {
            const Outcome o = as(user, fill(sql), {}, writer);
            if (!o.sqlState.isEmpty() || o.rows.size() != 1)
                qFatal("fixture failed: %s: %s", qPrintable(sql), qPrintable(o.message));
            return kb::toQString(o.rows[0]["id"].get<std::string>());
        };
        _ids[":kb" + suffix] = one("insert into kbs (name) values ('Notes') returning *");
        _ids[":kb" + suffix + "2"] = one("insert into kbs (name) values ('Other') returning *");
        _ids[":node" + suffix] = one(
            QString("insert into kb_nodes (kb_id, type, label) values (:kb%1, 'class', 'Root') returning *")
                .arg(suffix),
            Writer::worker);
        _ids[":dev" + suffix] =
            one("insert into devices (name, platform) values ('host', 'windows') returning *");
        _ids[":dev" + suffix + "2"] =
            one("insert into devices (name, platform) values ('second', 'windows') returning *");
        _ids[":agent" + suffix] =
            one(QString("insert into agents (kind, name, device_id, config) values "
                        "('local', 'Scout', :dev%1, '{\"folder\":\"/w\",\"agent\":\"scout\"}') returning *")
                    .arg(suffix));
        _ids[":cmd" + suffix] =
            one(QString("insert into device_commands (device_id, kind) values (:dev%1, 'ping') returning *")
                    .arg(suffix));
        _ids[":research" + suffix] =
            one(QString("insert into research_requests (kb_id, topic) values (:kb%1, 'Tides') returning *")
                    .arg(suffix));
        _ids[":profile" + suffix] = user;
    }
}

void TstSqlSchema::cleanupTestCase() {
    if (_admin)
        PQfinish(_admin);
}

Outcome TstSqlSchema::as(const QString &user, QString sql, const QByteArrayList &params, Writer writer) {
    Outcome out;
    const QByteArray role = user.isEmpty() ? "anon" : "authenticated";
    Json claims = {{"role", role.toStdString()}};
    if (!user.isEmpty())
        claims = {{"sub", user.toStdString()}, {"email", "x@example.test"}, {"role", "authenticated"}};
    exec(_admin, "begin");
    if (writer == Writer::client)
        exec(_admin, "set local role " + role);
    exec(_admin, "select set_config('request.jwt.claims', $1, true)", {kb::toJsonBytes(claims)});
    const ResultPtr r = exec(
        _admin, "with q as (" + sql.toUtf8() + ") select coalesce(json_agg(q), '[]')::text from q", params);
    if (ok(r.get())) {
        out.rows = kb::parseJson(QByteArray(PQgetvalue(r.get(), 0, 0)));
        exec(_admin, "commit");
    } else {
        out.sqlState = QString::fromLatin1(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
        out.message = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
        exec(_admin, "rollback");
    }
    return out;
}

Json TstSqlSchema::adminRows(const QString &sql, const QByteArrayList &params) {
    const ResultPtr r = exec(
        _admin, "with q as (" + sql.toUtf8() + ") select coalesce(json_agg(q), '[]')::text from q", params);
    if (!ok(r.get()))
        qFatal("admin query failed: %s", PQresultErrorMessage(r.get()));
    return kb::parseJson(QByteArray(PQgetvalue(r.get(), 0, 0)));
}

// Replaces the fixture placeholders (":devA" …) by quoted ids, longest names first.
QString TstSqlSchema::fill(QString sql) const {
    QStringList names = _ids.keys();
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &name : names)
        sql.replace(name, "'" + _ids[name] + "'");
    return sql;
}

void TstSqlSchema::profileMadeForEachUser() {
    for (const char *user : {userA, userB}) {
        const Outcome seen = as(user, "select * from profiles");
        QCOMPARE(seen.rows.size(), std::size_t(1));
        QCOMPARE(seen.rows[0]["id"].get<std::string>(), std::string(user));
    }
    // The desktop's first start marks the profile; later starts find it marked and change nothing.
    const QString mark =
        "update profiles set desktop_installed_at = now() where id = $1 and desktop_installed_at is null "
        "returning id";
    QCOMPARE(as(userA, mark, {userA}).rows.size(), std::size_t(1));
    QCOMPARE(as(userA, mark, {userA}).rows.size(), std::size_t(0));
}

void TstSqlSchema::insertFillsDefaults_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QByteArray>("expected"); // columns that must hold these values

    QTest::newRow("kbs") << "kbs"
                         << "insert into kbs (name) values ('Fresh') returning *"
                         << QByteArray("{\"name\":\"Fresh\"}");
    QTest::newRow("kb_nodes")
        << "kb_nodes"
        << "insert into kb_nodes (kb_id, type, label) values (:kbA, 'class', 'Leaf') returning *"
        << QByteArray("{\"parent_id\":null,\"status\":\"approved\",\"sections\":{},\"ord\":0}");
    QTest::newRow("devices") << "devices"
                             << "insert into devices (name, platform) values ('box', 'windows') returning *"
                             << QByteArray("{\"last_seen\":null}");
    QTest::newRow("agents url") << "agents"
                                << "insert into agents (kind, name) values ('url', 'Web') returning *"
                                << QByteArray("{\"device_id\":null,\"config\":{}}");
    QTest::newRow("device_commands")
        << "device_commands"
        << "insert into device_commands (device_id, kind) values (:devA, 'sync_agents') returning *"
        << QByteArray("{\"status\":\"pending\",\"payload\":{},\"result\":null}");
    QTest::newRow("research_requests cloud")
        << "research_requests"
        << "insert into research_requests (kb_id, topic) values (:kbA, 'Moons') returning *"
        << QByteArray("{\"status\":\"planning\",\"mode\":\"zero\",\"runner\":\"cloud\",\"plan\":null,"
                      "\"progress\":null,"
                      "\"device_id\":null,\"agent_id\":null}");
    QTest::newRow("research_requests device")
        << "research_requests"
        << "insert into research_requests (kb_id, topic, mode, anchor_node, runner, device_id, agent_id) "
           "values (:kbA, 'Moons', 'existing', :nodeA, 'device', :devA, :agentA) returning *"
        << QByteArray("{\"status\":\"planning\",\"mode\":\"existing\",\"runner\":\"device\"}");
}

void TstSqlSchema::insertFillsDefaults() {
    QFETCH(QString, table);
    QFETCH(QString, insert);
    QFETCH(QByteArray, expected);

    const Outcome o = as(userA, fill(insert), {}, table == "kb_nodes" ? Writer::worker : Writer::client);
    QVERIFY2(o.sqlState.isEmpty(), qPrintable(o.message));
    QCOMPARE(o.rows.size(), std::size_t(1));
    const Json &row = o.rows[0];
    static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    QVERIFY(uuid.match(kb::toQString(row["id"].get<std::string>())).hasMatch());
    QCOMPARE(row["owner_id"].get<std::string>(), std::string(userA));
    QVERIFY(row["created_at"].is_string());
    QCOMPARE(row["updated_at"], row["created_at"]);
    const Json wanted = kb::parseJson(expected);
    for (const auto &[key, value] : wanted.items())
        QVERIFY2(row.at(key) == value, qPrintable(QString::fromStdString(key + " = " + row.at(key).dump())));
}

void TstSqlSchema::updatedAtFollowsEveryChange_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("id");
    for (const auto &[table, id] : {std::pair{"profiles", ":profileA"},
                                    {"kbs", ":kbA"},
                                    {"kb_nodes", ":nodeA"},
                                    {"devices", ":devA"},
                                    {"agents", ":agentA"},
                                    {"device_commands", ":cmdA"},
                                    {"research_requests", ":researchA"}})
        QTest::newRow(table) << table << id;
}

void TstSqlSchema::updatedAtFollowsEveryChange() {
    QFETCH(QString, table);
    QFETCH(QString, id);

    const Json before =
        adminRows(fill(QString("select created_at, updated_at from %1 where id = %2").arg(table, id)));
    QCOMPARE(before.size(), std::size_t(1));
    // A writer's own value is replaced: the database's clock decides.
    const Outcome o = as(userA,
                         fill(QString("update %1 set updated_at = '2001-01-01T00:00:00Z' where id = %2 "
                                      "returning created_at, updated_at, updated_at > created_at as moved")
                                  .arg(table, id)),
                         {}, table == "kb_nodes" ? Writer::worker : Writer::client);
    QVERIFY2(o.sqlState.isEmpty(), qPrintable(o.message));
    QCOMPARE(o.rows.size(), std::size_t(1));
    QCOMPARE(o.rows[0]["created_at"], before[0]["created_at"]);
    QCOMPARE(o.rows[0]["moved"], Json(true));
    QVERIFY(o.rows[0]["updated_at"] != before[0]["updated_at"]);
}

void TstSqlSchema::usersSeeOnlyTheirOwnRows_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("rowOfA");
    for (const auto &[table, id] : {std::pair{"profiles", ":profileA"},
                                    {"kbs", ":kbA"},
                                    {"kb_nodes", ":nodeA"},
                                    {"devices", ":devA"},
                                    {"agents", ":agentA"},
                                    {"device_commands", ":cmdA"},
                                    {"research_requests", ":researchA"}})
        QTest::newRow(table) << table << id;
}

void TstSqlSchema::usersSeeOnlyTheirOwnRows() {
    QFETCH(QString, table);
    QFETCH(QString, rowOfA);
    const QString owner = ownerColumn(table);

    // Unfiltered reads, as the client makes them, hold only the reader's rows.
    for (const char *user : {userA, userB}) {
        const Outcome all = as(user, QString("select %1 as owner from %2").arg(owner, table));
        QVERIFY2(all.sqlState.isEmpty(), qPrintable(all.message));
        QVERIFY(!all.rows.empty());
        for (const Json &row : all.rows)
            QCOMPARE(row["owner"].get<std::string>(), std::string(user));
    }
    QCOMPARE(as("", QString("select * from %1").arg(table)).rows.size(), std::size_t(0));

    // B can neither change nor delete A's row: those statements find nothing.
    const QString byId = fill(QString(" where id = %1 returning id").arg(rowOfA));
    QCOMPARE(as(userB, QString("update %1 set updated_at = now()").arg(table) + byId).rows.size(),
             std::size_t(0));
    if (table != "profiles")
        QCOMPARE(as(userB, QString("delete from %1").arg(table) + byId).rows.size(), std::size_t(0));
    QCOMPARE(adminRows(fill(QString("select id from %1 where id = %2").arg(table, rowOfA))).size(),
             std::size_t(1));

    // Nor hand a row of their own over to A.
    const QString rowOfB = QString(rowOfA).replace(QRegularExpression("A$"), "B");
    const Outcome handOver = as(
        userB,
        fill(QString("update %1 set %2 = '%3' where id = %4 returning id").arg(table, owner, userA, rowOfB)));
    QCOMPARE(handOver.sqlState, QString("42501"));
}

void TstSqlSchema::rowsNameOnlyOwnRecords_data() {
    QTest::addColumn<QString>("statement"); // run as B
    QTest::addColumn<QString>("sqlState");  // empty: accepted

    QTest::newRow("command to own device")
        << "insert into device_commands (device_id, kind) values (:devB, 'ping') returning id"
        << "";
    QTest::newRow("command to another user's device")
        << "insert into device_commands (device_id, kind) values (:devA, 'ping') returning id"
        << "42501";
    QTest::newRow("command moved to another user's device")
        << "update device_commands set device_id = :devA where id = :cmdB returning id"
        << "42501";
    QTest::newRow("command to a device that does not exist")
        << "insert into device_commands (device_id, kind) values (gen_random_uuid(), 'ping') returning id"
        << "42501";
    QTest::newRow("research in another user's knowledge base")
        << "insert into research_requests (kb_id, topic) values (:kbA, 'x') returning id"
        << "42501";
    QTest::newRow("research on another user's device")
        << "insert into research_requests (kb_id, topic, runner, device_id, agent_id) values (:kbB, 'x', "
           "'device', :devA, :agentB) "
           "returning id"
        << "42501";
    QTest::newRow("research with another user's agent")
        << "insert into research_requests (kb_id, topic, runner, device_id, agent_id) values (:kbB, 'x', "
           "'device', :devB, :agentA) "
           "returning id"
        << "42501";
    QTest::newRow("research moved into another user's knowledge base")
        << "update research_requests set kb_id = :kbA where id = :researchB returning id"
        << "42501";
    QTest::newRow("research anchored in another knowledge base")
        << "insert into research_requests (kb_id, topic, mode, anchor_node) values (:kbB2, 'x', 'existing', "
           ":nodeB) returning id"
        << "23503";
    QTest::newRow("agent on another user's device")
        << "insert into agents (kind, name, device_id) values ('local', 'x', :devA) returning id"
        << "42501";
    QTest::newRow("node in another user's knowledge base")
        << "insert into kb_nodes (kb_id, type, label) values (:kbA, 'class', 'x') returning id"
        << "42501";
}

void TstSqlSchema::rowsNameOnlyOwnRecords() {
    QFETCH(QString, statement);
    QFETCH(QString, sqlState);
    const Outcome o = as(userB, fill(statement));
    QVERIFY2(o.sqlState == sqlState, qPrintable(o.sqlState + " " + o.message));
}

void TstSqlSchema::nodeParentLiesInTheSameKnowledgeBase() {
    const Outcome o = as(userB,
                         fill("insert into kb_nodes (kb_id, parent_id, type, label) values (:kbB2, :nodeB, "
                              "'class', 'x') returning id"),
                         {}, Writer::worker);
    QCOMPARE(o.sqlState, QString("23503"));
}

void TstSqlSchema::commandClaimSucceedsOnce() {
    const Outcome sent =
        as(userA, fill("insert into device_commands (device_id, kind) values (:devA, 'ping') returning id"));
    QCOMPARE(sent.rows.size(), std::size_t(1));
    const QByteArray id = QByteArray::fromStdString(sent.rows[0]["id"].get<std::string>());
    const QString claim =
        "update device_commands set status = 'running' where id = $1 and status = 'pending' returning id";
    QCOMPARE(as(userA, claim, {id}).rows.size(), std::size_t(1));
    QCOMPARE(as(userA, claim, {id}).rows.size(), std::size_t(0));
    const QString finish =
        "update device_commands set status = $2, result = $3 where id = $1 returning result";
    const Outcome done = as(userA, finish, {id, "done", "{\"pong\":true}"});
    QCOMPARE(done.rows.size(), std::size_t(1));
    QCOMPARE(done.rows[0]["result"], Json({{"pong", true}}));
    // Past the client's transitions the status check is the backstop for everyone.
    QCOMPARE(as(userA, finish, {id, "finished", "{}"}, Writer::worker).sqlState, QString("23514"));
}

// However far ahead a client asks, a lease ends within an hour of the database's clock: a command that
// a desktop abandoned is always ended some time, whatever that desktop's clock said.
void TstSqlSchema::commandLeaseReachesAnHourAtMost() {
    adminRows(
        fill("update device_commands set status = 'running', result = null where id = :cmdA returning id"));
    for (const char *asked : {"infinity", "2999-01-01T00:00:00Z"}) {
        const Outcome o =
            as(userA,
               fill("update device_commands set lease_expires_at = $1 where id = :cmdA returning "
                    "lease_expires_at > now() + interval '59 minutes' and "
                    "lease_expires_at <= now() + interval '1 hour' as bounded"),
               {asked});
        QVERIFY2(o.sqlState.isEmpty(), qPrintable(o.message));
        QCOMPARE(o.rows.size(), std::size_t(1));
        QCOMPARE(o.rows[0]["bounded"], Json(true));
    }
}

void TstSqlSchema::clientsWriteOnlyTheirColumns_data() {
    QTest::addColumn<QString>("setup");     // run first as the superuser, to put A's rows in a state
    QTest::addColumn<QString>("statement"); // then run as A
    QTest::addColumn<QString>("sqlState");  // empty: accepted

    const QString research = "update research_requests set status = '%1' where id = :researchA";
    const QString command = "update device_commands set status = '%1', result = %2 where id = :cmdA";
    const QString pending = command.arg("pending", "null");
    const QString running = command.arg("running", "null");
    const QString done = command.arg("done", "'{\"pong\":true}'");

    QTest::newRow("node written") << ""
                                  << "insert into kb_nodes (kb_id, type, label) values (:kbA, 'c', 'x')"
                                  << "42501";
    QTest::newRow("node changed") << ""
                                  << "update kb_nodes set label = 'x' where id = :nodeA"
                                  << "42501";
    QTest::newRow("node deleted") << ""
                                  << "delete from kb_nodes where id = :nodeA"
                                  << "42501";

    QTest::newRow("research created with a status")
        << ""
        << "insert into research_requests (kb_id, topic, status) values (:kbA, 'x', 'approved')"
        << "42501";
    QTest::newRow("research created with a plan")
        << ""
        << "insert into research_requests (kb_id, topic, plan) values (:kbA, 'x', '{}')"
        << "42501";
    for (const char *column : {"plan = '{}'", "progress = '{}'", "reason = 'x'", "topic = 'x'"})
        QTest::addRow("research %s", column)
            << "" << QString("update research_requests set %1 where id = :researchA").arg(column) << "42501";
    QTest::newRow("research moved on by a client")
        << research.arg("planning")
        << "update research_requests set status = 'researching' where id = :researchA"
        << "42501";
    QTest::newRow("plan approved")
        << research.arg("awaiting_approval")
        << "update research_requests set status = 'approved' where id = :researchA "
           "and status = 'awaiting_approval'"
        << "";
    QTest::newRow("plan rejected")
        << research.arg("awaiting_approval")
        << "update research_requests set status = 'rejected' where id = :researchA "
           "and status = 'awaiting_approval'"
        << "";
    QTest::newRow("decision changed afterwards")
        << research.arg("approved")
        << "update research_requests set status = 'rejected' where id = :researchA"
        << "42501";
    QTest::newRow("decision on a request still planning")
        << research.arg("planning")
        << "update research_requests set status = 'approved' where id = :researchA "
           "and status = 'awaiting_approval'"
        << "";

    QTest::newRow("desktop research without an agent")
        << ""
        << "insert into research_requests (kb_id, topic, runner, device_id) values (:kbA, 'x', 'device', "
           ":devA)"
        << "42501";
    QTest::newRow("desktop research without a device")
        << ""
        << "insert into research_requests (kb_id, topic, runner, agent_id) values (:kbA, 'x', 'device', "
           ":agentA)"
        << "42501";
    QTest::newRow("desktop research with another desktop's agent")
        << ""
        << "insert into research_requests (kb_id, topic, runner, device_id, agent_id) "
           "values (:kbA, 'x', 'device', :devA2, :agentA)"
        << "42501";
    QTest::newRow("desktop research with the desktop's agent")
        << ""
        << "insert into research_requests (kb_id, topic, runner, device_id, agent_id) "
           "values (:kbA, 'x', 'device', :devA, :agentA)"
        << "";

    for (const auto &[column, value] :
         {std::pair{"status", "'done'"}, {"result", "'{}'"}, {"created_at", "now()"}})
        QTest::addRow("command sent with its %s", column)
            << ""
            << QString("insert into device_commands (device_id, kind, %1) values (:devA, 'ping', %2)")
                   .arg(column, value)
            << "42501";
    QTest::newRow("claim") << pending << "update device_commands set status = 'running' where id = :cmdA"
                           << "";
    QTest::newRow("claim with a result")
        << pending << "update device_commands set status = 'running', result = '{}' where id = :cmdA"
        << "42501";
    QTest::newRow("finished without a claim")
        << pending << "update device_commands set status = 'done', result = '{}' where id = :cmdA"
        << "42501";
    QTest::newRow("finish") << running
                            << "update device_commands set status = 'done', result = '{\"pong\":true}' "
                               "where id = :cmdA"
                            << "";
    // A claim won after the desktop stopped taking commands is handed back unrun; nothing else goes back.
    QTest::newRow("running handed back")
        << running << "update device_commands set status = 'pending' where id = :cmdA"
        << "";
    QTest::newRow("handed back with a result")
        << running << "update device_commands set status = 'pending', result = '{}' where id = :cmdA"
        << "42501";
    QTest::newRow("finished put back")
        << done << "update device_commands set status = 'pending' where id = :cmdA"
        << "42501";
    QTest::newRow("result while running")
        << running << "update device_commands set result = '{}' where id = :cmdA"
        << "42501";
    QTest::newRow("finish sent again")
        << done << "update device_commands set status = 'done', result = '{\"pong\":true}' where id = :cmdA"
        << "";
    QTest::newRow("finish changed afterwards")
        << done
        << "update device_commands set status = 'failed', result = '{\"error\":\"x\"}' where id = :cmdA"
        << "42501";
    QTest::newRow("done run again") << done
                                    << "update device_commands set status = 'running' where id = :cmdA"
                                    << "42501";
    QTest::newRow("payload changed") << pending
                                     << "update device_commands set payload = '{}' where id = :cmdA"
                                     << "42501";
    QTest::newRow("command moved to the other desktop")
        << pending << "update device_commands set device_id = :devA2 where id = :cmdA"
        << "42501";

    // The lease moves with the claim and the renewals only.
    const QString lease = "lease_expires_at = now() + interval '5 minutes'";
    QTest::newRow("claim with a lease")
        << pending
        << QString("update device_commands set status = 'running', %1 where id = :cmdA and status = "
                   "'pending'")
               .arg(lease)
        << "";
    QTest::newRow("lease renewed") << running
                                   << QString("update device_commands set %1 where id = :cmdA and status = "
                                              "'running'")
                                          .arg(lease)
                                   << "";
    QTest::newRow("lease on a waiting command")
        << pending << QString("update device_commands set %1 where id = :cmdA").arg(lease) << "42501";
    QTest::newRow("lease on a finished command")
        << done << QString("update device_commands set %1 where id = :cmdA").arg(lease) << "42501";
    QTest::newRow("lease moved with the finish")
        << running
        << QString("update device_commands set status = 'done', result = '{}', %1 where id = :cmdA")
               .arg(lease)
        << "42501";
    QTest::newRow("lease taken off a running command")
        << QString("update device_commands set status = 'running', result = null, %1 where id = :cmdA")
               .arg(lease)
        << "update device_commands set lease_expires_at = null where id = :cmdA"
        << "42501";
}

void TstSqlSchema::clientsWriteOnlyTheirColumns() {
    QFETCH(QString, setup);
    QFETCH(QString, statement);
    QFETCH(QString, sqlState);
    if (!setup.isEmpty())
        adminRows(fill(setup + " returning id"));
    const Outcome o = as(userA, fill(statement + " returning id"));
    QVERIFY2(o.sqlState == sqlState, qPrintable(o.sqlState + " " + o.message));
}

void TstSqlSchema::capabilitiesSeededAndReadable_data() {
    QTest::addColumn<QString>("user");
    QTest::newRow("signed in") << QString(userA);
    QTest::newRow("anonymous") << QString();
}

void TstSqlSchema::capabilitiesSeededAndReadable() {
    QFETCH(QString, user);
    const Outcome o = as(user, "select platform, capability, allowed from platform_capabilities");
    QVERIFY2(o.sqlState.isEmpty(), qPrintable(o.message));

    // The client's built-in table: key -> allowed on web, mobile, desktop.
    const QMap<QString, QList<bool>> builtIn = {
        {"kb.read", {true, true, true}},          {"kb.create", {true, true, true}},
        {"research.backend", {true, true, true}}, {"research.local", {false, true, true}},
        {"agents.manage", {false, true, true}},   {"agents.url", {false, true, true}},
        {"admin.panel", {true, false, false}}};
    const QStringList platforms = {"web", "mobile", "desktop"};
    QCOMPARE(o.rows.size(), std::size_t(builtIn.size() * platforms.size()));
    for (const Json &row : o.rows) {
        const QString key = kb::toQString(row["capability"].get<std::string>());
        const qsizetype platform = platforms.indexOf(kb::toQString(row["platform"].get<std::string>()));
        QVERIFY2(builtIn.contains(key) && platform >= 0, qPrintable(key));
        QCOMPARE(row["allowed"].get<bool>(), builtIn[key][platform]);
    }

    // Clients can only read the switches.
    QCOMPARE(as(user, "insert into platform_capabilities (platform, capability, allowed) values ('web', 'x', "
                      "true) returning id")
                 .sqlState,
             QString("42501"));
    QCOMPARE(as(user, "update platform_capabilities set allowed = true returning id").sqlState,
             QString("42501"));
}

void TstSqlSchema::outboxRecordsAndNotifiesEachChange() {
    PGconn *listener = PQconnectdb(_cluster.conninfo().constData());
    QVERIFY(PQstatus(listener) == CONNECTION_OK);
    const auto closeListener = qScopeGuard([listener] { PQfinish(listener); });
    QVERIFY(ok(exec(listener, "listen kb_realtime").get()));
    const qint64 before =
        adminRows("select coalesce(max(id), 0) as last from kb_realtime.outbox")[0]["last"].get<qint64>();

    // A config whose key order jsonb would change (it sorts by length, then bytes), written by a client:
    // the outbox is written for it although clients cannot touch the outbox themselves.
    const QByteArray config = "{\"Zebra section\":\"z\",\"a\":{\"later\":1,\"b\":2}}";
    const Outcome inserted =
        as(userA, "insert into agents (kind, name, config) values ('url', 'Ordered', $1) returning id",
           {config});
    QVERIFY2(inserted.sqlState.isEmpty(), qPrintable(inserted.message));
    const QByteArray id = QByteArray::fromStdString(inserted.rows[0]["id"].get<std::string>());
    QCOMPARE(as(userA, "update agents set name = 'Renamed' where id = $1 returning id", {id}).rows.size(),
             std::size_t(1));
    // A change that is rolled back leaves no trace and no notification.
    QCOMPARE(as(userA, "update agents set name = (1/0)::text where id = $1 returning id", {id}).sqlState,
             QString("22012"));
    QCOMPARE(as(userA, "delete from agents where id = $1 returning id", {id}).rows.size(), std::size_t(1));

    const Json entries =
        adminRows("select id, schema_name, table_name, op, old_row, new_row from kb_realtime.outbox "
                  "where id > $1 order by id",
                  {QByteArray::number(before)});
    QCOMPARE(entries.size(), std::size_t(3));
    const QStringList ops = {"INSERT", "UPDATE", "DELETE"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json &e = entries[i];
        QCOMPARE(kb::toQString(e["op"].get<std::string>()), ops[qsizetype(i)]);
        QCOMPARE(e["schema_name"].get<std::string>(), std::string("public"));
        QCOMPARE(e["table_name"].get<std::string>(), std::string("agents"));
        const Json &row = ops[qsizetype(i)] == "DELETE" ? e["old_row"] : e["new_row"];
        QCOMPARE(row["id"].get<std::string>(), id.toStdString());
        QCOMPARE(row["config"].dump(), kb::parseJson(config).dump()); // same keys, same order
    }
    QVERIFY(entries[0]["old_row"].is_null());
    QCOMPARE(entries[1]["old_row"]["name"].get<std::string>(), std::string("Ordered"));
    QCOMPARE(entries[1]["new_row"]["name"].get<std::string>(), std::string("Renamed"));
    QVERIFY(entries[2]["new_row"].is_null());

    // One notification per committed change, carrying only the outbox id.
    QStringList payloads;
    QDeadlineTimer deadline(5000);
    while (payloads.size() < 3 && !deadline.hasExpired()) {
        pollfd fd{PQsocket(listener), POLLIN, 0};
        ::poll(&fd, 1, int(deadline.remainingTime()));
        PQconsumeInput(listener);
        while (PGnotify *n = PQnotifies(listener)) {
            QCOMPARE(QByteArray(n->relname), QByteArray("kb_realtime"));
            payloads << QString::fromUtf8(n->extra);
            PQfreemem(n);
        }
    }
    QStringList expected;
    for (const Json &e : entries)
        expected << QString::number(e["id"].get<qint64>());
    QCOMPARE(payloads, expected);
}

void TstSqlSchema::outboxClosedToClients_data() {
    QTest::addColumn<QString>("user");
    QTest::newRow("signed in") << QString(userA);
    QTest::newRow("anonymous") << QString();
}

void TstSqlSchema::outboxClosedToClients() {
    QFETCH(QString, user);
    QCOMPARE(as(user, "select * from kb_realtime.outbox").sqlState, QString("42501"));
    QCOMPARE(
        as(user,
           "insert into kb_realtime.outbox (schema_name, table_name, op) values ('public', 'kbs', 'INSERT') "
           "returning id")
            .sqlState,
        QString("42501"));
}

QTEST_GUILESS_MAIN(TstSqlSchema)
#include "tst_sqlschema.moc"
