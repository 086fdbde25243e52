#pragma once

// The data layer over the backend client: one REST query per operation, and the two live lists as live
// queries kept open by resilient streams that report into this object's connection health.

#include "app/core/connectionhealth.h"
#include "app/core/logfn.h"
#include "app/core/resilientstream.h"
#include "app/data/kbbackend.h"
#include "supabase/postgrestquery.h"

#include <QPointer>

namespace kb {

class LiveList;

namespace supabase {
class RealtimeClient;
class SupabaseClient;
struct LiveQuerySpec;
} // namespace supabase

// What the data layer uses of the backend client. The client itself is shared and outlives this object.
struct BackendServices {
    supabase::PostgrestClient rest;
    QPointer<supabase::RealtimeClient> realtime;
    // The signed-in user of the current auth session, if any.
    std::function<std::optional<QString>()> userId;
    std::function<std::optional<QString>()> userEmail;
    // Refreshes a session that is about to expire; never fails.
    std::function<QCoro::Task<>()> ensureFreshSession;
};

// The services of a signed-in frame: queries and realtime of the shared client, its current user, and
// ensureFreshSession on its auth service.
BackendServices backendServicesOf(supabase::SupabaseClient *client, supabase::PostgrestClient rest,
                                  supabase::RealtimeClient *realtime);

class SupabaseBackend : public KbBackend {
    Q_OBJECT
public:
    // delay replaces the resilient streams' timer wait in tests.
    SupabaseBackend(BackendServices services, LogFn log, QObject *parent = nullptr, DelayFn delay = {});

    QCoro::Task<QList<Kb>> listKbs() override;
    QCoro::Task<Kb> createKb(QString name) override;
    QCoro::Task<QList<KbNode>> loadNodes(QString kbId) override;
    QCoro::Task<QList<Agent>> listAgents() override;
    QCoro::Task<> createAgent(Json config, std::optional<QString> deviceId, QString kind,
                              QString name) override;
    QCoro::Task<> deleteAgent(QString agentId) override;
    QCoro::Task<QList<Device>> listDevices() override;
    std::unique_ptr<Stream> watchCommands(QString deviceId) override;
    QCoro::Task<> sendCommand(QString deviceId, QString kind, Json payload) override;
    std::unique_ptr<Stream> watchResearch() override;
    QCoro::Task<> startResearch(std::optional<QString> agentId, std::optional<QString> anchorNode,
                                std::optional<QString> deviceId, QString kbId, QString mode, QString runner,
                                QString topic) override;
    QCoro::Task<> decidePlan(QString requestId, bool approve) override;
    QString userEmail() const override;
    ConnectionHealth *connectionHealth() override { return &_health; }

    // The current user's id; throws without a session.
    QString _uid() const;

private:
    QCoro::Task<std::unique_ptr<Stream>> _openCommands(QString deviceId);
    QCoro::Task<std::unique_ptr<Stream>> _openResearch();
    // Opens a live list of one table filtered on one column, after making the session fresh.
    using LiveListFactory = std::unique_ptr<LiveList> (*)(supabase::PostgrestClient,
                                                          supabase::RealtimeClient *,
                                                          supabase::LiveQuerySpec);
    QCoro::Task<std::unique_ptr<Stream>> _openLiveList(QString table, QString filterColumn,
                                                       std::function<QString()> filterValue,
                                                       LiveListFactory create);

    BackendServices _services;
    LogFn _log;
    DelayFn _delay;
    ConnectionHealth _health;
};

} // namespace kb
