#pragma once

#include "app/device/commandstore.h"
#include "supabase/postgrestquery.h"

#include <QStringList>
#include <chrono>
#include <functional>

namespace kb {

// The UTC time now as ISO-8601 text ending in Z.
QString utcNowText();

// The running commands of a device that their copy of the program left behind, ended as interrupted.
struct AbandonedCommands {
    QStringList expired;  // their lease ran out
    QStringList orphaned; // the process that held them has ended
};

// The command store on the backend's device_commands and agents tables. A claimed command holds a lease
// of `lease` from the claim, which the device renews while it runs the command, and names its holder
// (thisProcessHolder()).
class SupabaseCommandStore : public CommandStore {
public:
    // `refreshSession` (optional) renews the session after the backend turned a result down as
    // unauthorized or forbidden, which an expired token also causes.
    explicit SupabaseCommandStore(supabase::PostgrestClient rest,
                                  std::chrono::milliseconds lease = std::chrono::minutes(5),
                                  std::function<QCoro::Task<>()> refreshSession = {});

    QCoro::Task<bool> claim(QString id) override;
    QCoro::Task<> release(QString id) override;
    QCoro::Task<> finish(QString id, bool ok, Json result) override;
    QCoro::Task<QList<Agent>> listAgents() override;

    // Extends the lease of these commands while this process still holds them.
    QCoro::Task<> renewLeases(QStringList ids);
    // Ends the device's running commands whose lease has run out, or whose holder has certainly ended
    // (holderHasEnded), as failed with commandInterruptedText.
    QCoro::Task<AbandonedCommands> failAbandoned(QString deviceId);

    QString holder() const { return _holder; }

private:
    QString _leaseEnd() const;
    // The row's status as this client sees it; empty when there is no such row.
    QCoro::Task<QString> _statusOf(QString id);

    supabase::PostgrestClient _rest;
    std::chrono::milliseconds _lease;
    std::function<QCoro::Task<>()> _refreshSession;
    QString _holder;
};

} // namespace kb
