#include "worker/researchstore.h"

namespace kb::worker {
namespace {

using gateway::PgResult;

// A uuid[] parameter in PostgreSQL's array text form; ids are uuids made by the database.
QByteArray uuidArray(const QStringList &ids) {
    return "{" + ids.join(',').toUtf8() + "}";
}

QStringList firstColumn(const PgResult &result) {
    QStringList values;
    for (int row = 0; row < result.rows(); ++row)
        values << result.text(row, 0);
    return values;
}

constexpr const char *activeStatuses = "('planning', 'approved', 'researching')";

} // namespace

ResearchStore::ResearchStore(gateway::PgConnection &db, QString workerId, std::chrono::milliseconds lease)
    : _db(db), _workerId(workerId.toUtf8()), _leaseMs(QByteArray::number(qint64(lease.count()))) {}

QStringList ResearchStore::unclaimedActive(bool *ok) {
    static const QByteArray sql = QByteArray("SELECT r.id FROM public.research_requests r"
                                             "  LEFT JOIN kb_worker.research_jobs j ON j.request_id = r.id"
                                             " WHERE r.status IN ") +
                                  activeStatuses +
                                  " AND (j.request_id IS NULL OR j.lease_until < now() OR j.worker = $1)";
    const PgResult result = _db.exec(sql.constData(), {_workerId});
    *ok = result.ok();
    return firstColumn(result);
}

QStringList ResearchStore::claim(const QStringList &ids, bool *ok) {
    static const QByteArray sql =
        QByteArray("INSERT INTO kb_worker.research_jobs (request_id, worker, lease_until)"
                   " SELECT r.id, $1, now() + $2::bigint * interval '1 millisecond'"
                   "   FROM public.research_requests r WHERE r.id = ANY($3::uuid[]) AND r.status IN ") +
        activeStatuses +
        " ON CONFLICT (request_id) DO UPDATE SET worker = excluded.worker, lease_until = excluded.lease_until"
        "  WHERE kb_worker.research_jobs.worker = excluded.worker OR kb_worker.research_jobs.lease_until < "
        "now()"
        " RETURNING request_id";
    const PgResult result = _db.exec(sql.constData(), {_workerId, _leaseMs, uuidArray(ids)});
    *ok = result.ok();
    return firstColumn(result);
}

QSet<QString> ResearchStore::renew(const QStringList &ids, bool *ok) {
    const PgResult result = _db.exec(
        "UPDATE kb_worker.research_jobs SET lease_until = now() + $2::bigint * interval '1 millisecond'"
        " WHERE worker = $1 AND request_id = ANY($3::uuid[]) RETURNING request_id",
        {_workerId, _leaseMs, uuidArray(ids)});
    *ok = result.ok();
    const QStringList held = firstColumn(result);
    return QSet<QString>(held.begin(), held.end());
}

void ResearchStore::releaseAll() {
    _db.exec("UPDATE kb_worker.research_jobs SET lease_until = '-infinity' WHERE worker = $1", {_workerId});
}

QHash<QString, RequestFacts> ResearchStore::facts(const QStringList &ids, bool *ok) {
    const PgResult result = _db.exec(
        "SELECT json_build_object("
        "  'id', r.id, 'owner_id', r.owner_id, 'kb_id', r.kb_id, 'topic', r.topic, 'mode', r.mode,"
        "  'anchor_node', r.anchor_node, 'status', r.status, 'plan', r.plan, 'runner', r.runner,"
        "  'device_id', r.device_id, 'agent_id', r.agent_id, 'progress', r.progress,"
        "  'held', j.worker = $1, 'staged', j.staged, 'command_id', j.command_id,"
        "  'command_running_s', extract(epoch FROM now() - j.command_started_at),"
        "  'anchor', (SELECT json_build_object('id', n.id, 'label', n.label, 'type', n.type)"
        "               FROM public.kb_nodes n WHERE n.id = r.anchor_node AND n.kb_id = r.kb_id),"
        "  'device', (SELECT json_build_object('name', d.name, 'seen_s', extract(epoch FROM now() - "
        "d.last_seen))"
        "               FROM public.devices d WHERE d.id = r.device_id),"
        "  'agent', (SELECT json_build_object('name', a.name, 'kind', a.kind, 'device_id', a.device_id)"
        "              FROM public.agents a WHERE a.id = r.agent_id),"
        "  'command', (SELECT json_build_object('status', c.status, 'result', c.result)"
        "                FROM public.device_commands c WHERE c.id = j.command_id)"
        ")::text"
        " FROM public.research_requests r JOIN kb_worker.research_jobs j ON j.request_id = r.id"
        " WHERE r.id = ANY($2::uuid[])",
        {_workerId, uuidArray(ids)});
    *ok = result.ok();
    QHash<QString, RequestFacts> facts;
    for (int row = 0; row < result.rows(); ++row) {
        try {
            const RequestFacts one = RequestFacts::fromJson(parseJson(result.value(row, 0)));
            facts.insert(one.id, one);
        } catch (const JsonParseError &) {
            // The database builds this JSON; a row it cannot build is skipped and read again next time.
        }
    }
    return facts;
}

QSet<QString> ResearchStore::apply(const QList<StepWrite> &writes, QString *error) {
    if (writes.isEmpty())
        return {};
    Json items = Json::array();
    for (const StepWrite &write : writes)
        items.push_back(write.toJson());
    // Locks are taken in the order a deletion cascades (request, then job), so a user who deletes a
    // knowledge base or a request while the worker writes waits for the worker instead of deadlocking with
    // it: first the request rows, in id order; then one statement locks this worker's job rows, changes
    // the requests that still have the expected status, sends the agent tasks of those and moves their job
    // rows on (or removes them when the request ended). Both run in one transaction, in one round trip.
    QStringList ids;
    for (const StepWrite &write : writes)
        ids << write.requestId;
    const QList<PgResult> results = _db.pipeline(
        {{"SELECT id FROM public.research_requests WHERE id = ANY($1::uuid[]) ORDER BY id FOR UPDATE",
          {uuidArray(ids)}},
         {"WITH v AS ("
          "  SELECT * FROM json_to_recordset($2::json) AS v(id uuid, expected text, status text, progress "
          "json,"
          "    plan json, set_reason boolean, reason text, staged json, command_id uuid, payload json,"
          "    device_id uuid, owner_id uuid, clear_command boolean, command_started boolean, release "
          "boolean,"
          "    finish boolean)"
          "), held AS ("
          "  SELECT j.request_id FROM kb_worker.research_jobs j JOIN v ON v.id = j.request_id"
          "   WHERE j.worker = $1 FOR UPDATE OF j"
          "), changed AS ("
          "  UPDATE public.research_requests r"
          "     SET status = coalesce(v.status, r.status), progress = coalesce(v.progress, r.progress),"
          "         plan = coalesce(v.plan, r.plan),"
          "         reason = CASE WHEN v.set_reason THEN v.reason ELSE r.reason END"
          "    FROM v JOIN held ON held.request_id = v.id"
          "   WHERE r.id = v.id AND r.status = v.expected"
          "  RETURNING r.id"
          "), sent AS ("
          "  INSERT INTO public.device_commands (id, owner_id, device_id, kind, payload)"
          "  SELECT v.command_id, v.owner_id, v.device_id, 'agent_task', v.payload"
          "    FROM v JOIN changed ON changed.id = v.id WHERE v.payload IS NOT NULL"
          "), moved AS ("
          "  UPDATE kb_worker.research_jobs j"
          "     SET lease_until = CASE WHEN v.release THEN '-infinity'"
          "                            ELSE now() + $3::bigint * interval '1 millisecond' END,"
          "         staged = coalesce(v.staged, j.staged),"
          "         command_id = CASE WHEN v.payload IS NOT NULL THEN v.command_id"
          "                           WHEN v.clear_command THEN NULL ELSE j.command_id END,"
          "         command_started_at = CASE WHEN v.payload IS NOT NULL OR v.clear_command THEN NULL"
          "                                   WHEN v.command_started THEN coalesce(j.command_started_at, "
          "now())"
          "                                   ELSE j.command_started_at END"
          "    FROM v JOIN changed ON changed.id = v.id"
          "   WHERE j.request_id = v.id AND NOT coalesce(v.finish, false)"
          "), ended AS ("
          "  DELETE FROM kb_worker.research_jobs j USING v JOIN changed ON changed.id = v.id"
          "   WHERE j.request_id = v.id AND coalesce(v.finish, false)"
          ")"
          "SELECT id FROM changed",
          {_workerId, toJsonBytes(items), _leaseMs}}});
    const PgResult &result = results.value(1);
    if (!result.ok()) {
        *error = QString::fromUtf8(result.message());
        return {};
    }
    const QStringList changed = firstColumn(result);
    return QSet<QString>(changed.begin(), changed.end());
}

bool ResearchStore::writeTree(const TreeWrite &tree, QString *error) {
    gateway::PgTransaction transaction(_db);
    auto failed = [&](const PgResult &result) {
        *error = QString::fromUtf8(result.message());
        if (!result.detail().isEmpty())
            *error += QStringLiteral(" (%1)").arg(QString::fromUtf8(result.detail()));
        return false;
    };
    if (!transaction.begun())
        return failed(PgResult::failure(_db.errorMessage()));
    const QByteArray id = tree.requestId.toUtf8();
    // In the order a deletion cascades: the nodes first (their foreign keys share-lock the knowledge base and
    // the anchor), then the request, then the job. Top-level nodes of the research go after the siblings
    // already there.
    const PgResult inserted = _db.exec(
        "INSERT INTO public.kb_nodes (id, owner_id, kb_id, parent_id, type, label, scope, status, sections, "
        "ord)"
        " SELECT n.id, $2, $3, n.parent_id, n.type, n.label, n.scope, 'filled', n.sections,"
        "        n.ord + CASE WHEN n.top THEN (SELECT coalesce(max(k.ord) + 1, 0) FROM public.kb_nodes k"
        "                                        WHERE k.kb_id = $3 AND k.parent_id IS NOT DISTINCT FROM "
        "n.parent_id)"
        "                     ELSE 0 END"
        "   FROM json_to_recordset($1::json) AS n(id uuid, parent_id uuid, type text, label text, scope text,"
        "                                         sections json, ord integer, top boolean)",
        {toJsonBytes(tree.rows), tree.ownerId.toUtf8(), tree.kbId.toUtf8()});
    if (!inserted.ok())
        return failed(inserted);
    const PgResult ended =
        _db.exec("UPDATE public.research_requests SET status = 'done', progress = $2::json, reason = NULL"
                 " WHERE id = $1 AND status = 'researching' RETURNING id",
                 {id, toJsonBytes(tree.progress)});
    if (!ended.ok())
        return failed(ended);
    if (ended.rows() == 0) {
        *error = QStringLiteral("the request is no longer being researched");
        return false;
    }
    // Only while this worker still holds the claim; otherwise all of the above is rolled back.
    const PgResult removed = _db.exec(
        "DELETE FROM kb_worker.research_jobs WHERE request_id = $1 AND worker = $2 RETURNING request_id",
        {id, _workerId});
    if (!removed.ok())
        return failed(removed);
    if (removed.rows() == 0) {
        *error = QStringLiteral("the claim was lost");
        return false;
    }
    const PgResult committed = transaction.commit();
    return committed.ok() || failed(committed);
}

} // namespace kb::worker
