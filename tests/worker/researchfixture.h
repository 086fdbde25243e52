#pragma once

// A private local backend with the research worker running, a signed-in user, and the client's side of a
// research request over REST: create it, decide the plan, read it back as the client's records.

#include "app/data/models.h"
#include "support/localbackend.h"

#include <QTest>
#include <functional>

namespace kb::test {

struct ResearchFixture {
    explicit ResearchFixture(LocalBackend::Options options) : backend(std::move(options)) {}

    LocalBackend backend;
    TestSession user;

    bool start() {
        if (!backend.isReady())
            return false;
        user = backend.signInAs(QStringLiteral("researcher@example.com"));
        return true;
    }

    QString sql1(const QString &statement, const QStringList &params = {}) {
        const auto rows = backend.runSql(statement, params);
        return rows.isEmpty() || rows[0].isEmpty() ? QString() : rows[0][0];
    }

    QString newKb(const QString &name = QStringLiteral("Notes")) {
        return sql1("insert into public.kbs (owner_id, name) values ($1, $2) returning id",
                    {user.userId, name});
    }

    QString newNode(const QString &kb, const QString &label, const QString &parent = QString(), int ord = 0) {
        return sql1("insert into public.kb_nodes (owner_id, kb_id, parent_id, type, label, ord) "
                    "values ($1, $2, $3, 'class', $4, $5) returning id",
                    {user.userId, kb, parent, label, QString::number(ord)});
    }

    // Inserts a request the way the client does (its own row, through REST); yields its id.
    QString createRequest(const Json &row) {
        const HttpResult reply =
            backend.request("POST", QStringLiteral("/rest/v1/research_requests"), toJsonBytes(row),
                            user.accessToken, {{"Prefer", "return=representation"}});
        if (reply.status != 201)
            qWarning("creating a request answered %d: %s", reply.status, reply.body.constData());
        return reply.status == 201 ? toQString(reply.json()[0]["id"].get<std::string>()) : QString();
    }

    // The client's decision: only while the request awaits approval.
    bool decide(const QString &id, bool approve) {
        const Json body = Json{{"status", approve ? "approved" : "rejected"}};
        const HttpResult reply = backend.request(
            "PATCH",
            QStringLiteral("/rest/v1/research_requests?id=eq.%1&status=eq.awaiting_approval").arg(id),
            toJsonBytes(body), user.accessToken);
        return reply.status == 204 || reply.status == 200;
    }

    // The request as the client reads it (a row that the client's records reject fails the test).
    ResearchRequest read(const QString &id) {
        const HttpResult reply =
            backend.request("GET", QStringLiteral("/rest/v1/research_requests?select=*&id=eq.%1").arg(id), {},
                            user.accessToken);
        return ResearchRequest::fromJson(reply.json().at(0));
    }

    QList<KbNode> nodes(const QString &kb) {
        const HttpResult reply = backend.request(
            "GET", QStringLiteral("/rest/v1/kb_nodes?select=*&kb_id=eq.%1&order=ord.desc").arg(kb), {},
            user.accessToken);
        QList<KbNode> nodes;
        for (const Json &row : reply.json())
            nodes << KbNode::fromJson(row);
        return nodes;
    }

    QString status(const QString &id) {
        return sql1(
            "select coalesce(status, '<gone>') from (select 1) one left join public.research_requests r "
            "on r.id = $1",
            {id});
    }

    bool waitStatus(const QString &id, const QString &wanted, int timeoutMs = 15000) {
        return QTest::qWaitFor([&] { return status(id) == wanted; }, timeoutMs);
    }

    int done(const QString &id) {
        return sql1("select coalesce((progress->>'done')::int, -1) from public.research_requests where id = "
                    "$1",
                    {id})
            .toInt();
    }

    // Every version of the request's progress document the worker wrote, oldest first, from the realtime
    // outbox: what a live list would have seen.
    QList<Json> progressHistory(const QString &id) {
        QList<Json> history;
        const auto rows = backend.runSql(
            "select coalesce(new_row->>'status', '') || ' ' || coalesce((new_row->'progress')::text, 'null')"
            "  from kb_realtime.outbox where table_name = 'research_requests' and op = 'UPDATE'"
            "   and new_row->>'id' = $1 order by id",
            {id});
        for (const QStringList &row : rows) {
            const qsizetype space = row[0].indexOf(u' ');
            Json entry = Json{{"status", toStdString(row[0].left(space))},
                              {"progress", parseJson(row[0].mid(space + 1).toUtf8())}};
            history << entry;
        }
        return history;
    }
};

} // namespace kb::test
