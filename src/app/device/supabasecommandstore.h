#pragma once

#include "app/device/commandstore.h"
#include "supabase/postgrestquery.h"

namespace kb {

// The UTC time now as ISO-8601 text ending in Z.
QString utcNowText();

// The command store on the backend's device_commands and agents tables.
class SupabaseCommandStore : public CommandStore {
public:
    explicit SupabaseCommandStore(supabase::PostgrestClient rest) : _rest(std::move(rest)) {}

    QCoro::Task<bool> claim(QString id) override;
    QCoro::Task<> finish(QString id, bool ok, Json result) override;
    QCoro::Task<QList<Agent>> listAgents() override;

private:
    supabase::PostgrestClient _rest;
};

} // namespace kb
