#include "app/device/supabasecommandstore.h"

#include "app/device/devicecommandhandler.h"
#include "app/device/processholder.h"

#include <QDateTime>
#include <QSet>

namespace kb {

namespace {

Json interruptedValues() {
    Json values = Json::object();
    values["status"] = "failed";
    values["result"] = resultObject("error", toStdString(commandInterruptedText));
    values["updated_at"] = toStdString(utcNowText());
    return values;
}

QStringList idsOf(const Json &rows) {
    QStringList ids;
    if (rows.is_array()) {
        for (const Json &row : rows)
            ids << jsonText(row.value("id", Json()));
    }
    return ids;
}

} // namespace

SupabaseCommandStore::SupabaseCommandStore(supabase::PostgrestClient rest, std::chrono::milliseconds lease,
                                           std::function<QCoro::Task<>()> refreshSession)
    : _rest(std::move(rest)), _lease(lease), _refreshSession(std::move(refreshSession)),
      _holder(thisProcessHolder()) {}

QString utcNowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString SupabaseCommandStore::_leaseEnd() const {
    return QDateTime::currentDateTimeUtc().addMSecs(_lease.count()).toString(Qt::ISODateWithMs);
}

QCoro::Task<bool> SupabaseCommandStore::claim(QString id) {
    Json values = Json::object();
    values["status"] = "running";
    values["updated_at"] = toStdString(utcNowText());
    values["lease_expires_at"] = toStdString(_leaseEnd());
    values["lease_holder"] = toStdString(_holder);
    // The condition on the status makes the claim win for one party only.
    const Json rows = co_await _rest.from(QStringLiteral("device_commands"))
                          .update(std::move(values))
                          .eq(QStringLiteral("id"), id)
                          .eq(QStringLiteral("status"), QStringLiteral("pending"))
                          .select(QStringLiteral("id"))
                          .execute();
    co_return rows.is_array() && !rows.empty();
}

QCoro::Task<> SupabaseCommandStore::release(QString id) {
    Json values = Json::object();
    values["status"] = "pending";
    values["updated_at"] = toStdString(utcNowText());
    // The lease stays as it was: it means nothing on a pending command, and the next claim sets it.
    values["lease_holder"] = nullptr;
    co_await _rest.from(QStringLiteral("device_commands"))
        .update(std::move(values))
        .eq(QStringLiteral("id"), id)
        .eq(QStringLiteral("status"), QStringLiteral("running"))
        .eq(QStringLiteral("lease_holder"), _holder)
        .execute();
}

QCoro::Task<QString> SupabaseCommandStore::_statusOf(QString id) {
    const Json row = co_await _rest.from(QStringLiteral("device_commands"))
                         .select(QStringLiteral("status"))
                         .eq(QStringLiteral("id"), id)
                         .maybeSingle()
                         .execute();
    co_return row.is_object() ? jsonText(row.value("status", Json())) : QString();
}

QCoro::Task<> SupabaseCommandStore::finish(QString id, bool ok, Json result) {
    Json values = Json::object();
    values["status"] = ok ? "done" : "failed";
    values["result"] = std::move(result);
    values["updated_at"] = toStdString(utcNowText());
    std::optional<supabase::PostgrestError> refused;
    try {
        co_await _rest.from(QStringLiteral("device_commands"))
            .update(std::move(values))
            .eq(QStringLiteral("id"), id)
            .execute();
        co_return;
    } catch (const supabase::ConnectionClosedError &) {
        // The frame that ran the command has closed its connections: nothing more can be written
        // through them. The command's lease runs out, and another copy or the next start ends it.
        throw CommandWriteRefused("the connection to the backend was closed");
    } catch (const supabase::PostgrestError &error) {
        // Time-outs, rate limits and failures on the backend's side pass; the caller tries again.
        const int status = error.status();
        if (status != 400 && status != 401 && status != 403 && status != 404 && status != 409 &&
            status != 422)
            throw;
        refused = error;
    }
    // Unauthorized or forbidden also comes from an expired token or from rights that change back: the
    // result stays to be written unless the row is gone or was ended by someone else meanwhile.
    QString reason = QString::fromUtf8(refused->what());
    if (refused->status() == 401 || refused->status() == 403) {
        if (_refreshSession)
            co_await _refreshSession();
        const QString status = co_await _statusOf(id);
        if (status == QStringLiteral("running"))
            throw *refused;
        reason = status.isEmpty() ? QStringLiteral("the command is gone")
                                  : QStringLiteral("the command is already ") + status;
    }
    throw CommandWriteRefused(reason.toStdString());
}

QCoro::Task<> SupabaseCommandStore::renewLeases(QStringList ids) {
    if (ids.isEmpty())
        co_return;
    Json values = Json::object();
    values["lease_expires_at"] = toStdString(_leaseEnd());
    Json list = Json::array();
    for (const QString &id : ids)
        list.push_back(toStdString(id));
    co_await _rest.from(QStringLiteral("device_commands"))
        .update(std::move(values))
        .in(QStringLiteral("id"), std::move(list))
        .eq(QStringLiteral("status"), QStringLiteral("running"))
        .eq(QStringLiteral("lease_holder"), _holder)
        .execute();
}

QCoro::Task<AbandonedCommands> SupabaseCommandStore::failAbandoned(QString deviceId) {
    AbandonedCommands ended;
    // The condition on the lease is checked in the same statement as the change, so a renewal that
    // comes first keeps the command running.
    const Json expired = co_await _rest.from(QStringLiteral("device_commands"))
                             .update(interruptedValues())
                             .eq(QStringLiteral("device_id"), deviceId)
                             .eq(QStringLiteral("status"), QStringLiteral("running"))
                             .lt(QStringLiteral("lease_expires_at"), utcNowText())
                             .select(QStringLiteral("id"))
                             .execute();
    ended.expired = idsOf(expired);

    const Json running = co_await _rest.from(QStringLiteral("device_commands"))
                             .select(QStringLiteral("id,lease_holder"))
                             .eq(QStringLiteral("device_id"), deviceId)
                             .eq(QStringLiteral("status"), QStringLiteral("running"))
                             .execute();
    QSet<QString> holders;
    if (running.is_array()) {
        for (const Json &row : running) {
            const Json holder = row.value("lease_holder", Json());
            if (holder.is_string() && jsonText(holder) != _holder)
                holders.insert(jsonText(holder));
        }
    }
    for (const QString &holder : std::as_const(holders)) {
        if (!holderHasEnded(holder))
            continue;
        // A holder that has ended cannot renew or finish anything any more; the condition on it keeps a
        // row that changed hands meanwhile out of it.
        const Json orphaned = co_await _rest.from(QStringLiteral("device_commands"))
                                  .update(interruptedValues())
                                  .eq(QStringLiteral("device_id"), deviceId)
                                  .eq(QStringLiteral("status"), QStringLiteral("running"))
                                  .eq(QStringLiteral("lease_holder"), holder)
                                  .select(QStringLiteral("id"))
                                  .execute();
        ended.orphaned << idsOf(orphaned);
    }
    co_return ended;
}

QCoro::Task<QList<Agent>> SupabaseCommandStore::listAgents() {
    const Json rows = co_await _rest.from(QStringLiteral("agents")).select().execute();
    QList<Agent> agents;
    if (rows.is_array()) {
        for (const Json &row : rows)
            agents.append(Agent::fromJson(row));
    }
    co_return agents;
}

} // namespace kb
