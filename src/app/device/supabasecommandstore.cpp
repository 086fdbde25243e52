#include "app/device/supabasecommandstore.h"

#include <QDateTime>

namespace kb {

QString utcNowText() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QCoro::Task<bool> SupabaseCommandStore::claim(QString id) {
    Json values = Json::object();
    values["status"] = "running";
    values["updated_at"] = toStdString(utcNowText());
    // The condition on the status makes the claim win for one party only.
    const Json rows = co_await _rest.from(QStringLiteral("device_commands"))
                          .update(std::move(values))
                          .eq(QStringLiteral("id"), id)
                          .eq(QStringLiteral("status"), QStringLiteral("pending"))
                          .select(QStringLiteral("id"))
                          .execute();
    co_return rows.is_array() && !rows.empty();
}

QCoro::Task<> SupabaseCommandStore::finish(QString id, bool ok, Json result) {
    Json values = Json::object();
    values["status"] = ok ? "done" : "failed";
    values["result"] = std::move(result);
    values["updated_at"] = toStdString(utcNowText());
    co_await _rest.from(QStringLiteral("device_commands"))
        .update(std::move(values))
        .eq(QStringLiteral("id"), id)
        .execute();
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
