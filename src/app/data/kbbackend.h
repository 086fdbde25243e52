#pragma once

// The data layer as the screens see it. Operations raise errors carrying the service's message; a row
// that fails to parse fails the whole read with RowParseError. Views are tested against fakes of this
// interface.

#include "app/core/connectionhealth.h"
#include "app/core/stream.h"
#include "app/data/liverows.h"
#include "app/data/models.h"

#include "json/json.h"
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

class KbBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Knowledge bases, newest first.
    virtual QCoro::Task<QList<Kb>> listKbs() = 0;
    // Inserts a knowledge base with the name as given and returns it as the backend stored it.
    virtual QCoro::Task<Kb> createKb(QString name) = 0;
    // The nodes of one knowledge base in the delivered order (ord descending); childrenIndex builds the tree.
    virtual QCoro::Task<QList<KbNode>> loadNodes(QString kbId) = 0;

    // Agents, newest first.
    virtual QCoro::Task<QList<Agent>> listAgents() = 0;
    // The device id is sent only when given; a url agent has none.
    virtual QCoro::Task<> createAgent(Json config, std::optional<QString> deviceId, QString kind,
                                      QString name) = 0;
    // Deleting an agent that no longer exists is not an error.
    virtual QCoro::Task<> deleteAgent(QString agentId) = 0;

    // Devices, newest first.
    virtual QCoro::Task<QList<Device>> listDevices() = 0;
    // Live list of the device's commands, newest first; each value is the whole list with the one row's
    // change that led to it, if any (liveRowsOf<DeviceCommand> reads it; a plain QList<DeviceCommand> is a
    // whole list too). It never fails or ends: failures reconnect and show in connectionHealth() under
    // "device_commands(list)".
    virtual std::unique_ptr<Stream> watchCommands(QString deviceId) = 0;
    // The backend gives the new command its initial status.
    virtual QCoro::Task<> sendCommand(QString deviceId, QString kind, Json payload) = 0;

    // Live list of the signed-in user's research requests, newest first; values as watchCommands'
    // (liveRowsOf<ResearchRequest>). Reconnects like watchCommands, under "research_requests".
    virtual std::unique_ptr<Stream> watchResearch() = 0;
    // The agent and device ids are sent only for runner "device", the anchor node only when given.
    virtual QCoro::Task<> startResearch(std::optional<QString> agentId, std::optional<QString> anchorNode,
                                        std::optional<QString> deviceId, QString kbId, QString mode,
                                        QString runner, QString topic) = 0;
    // Approves or rejects the plan, only while the request still awaits approval; otherwise changes nothing.
    virtual QCoro::Task<> decidePlan(QString requestId, bool approve) = 0;

    // The signed-in user's e-mail address, empty when unknown. Never fails.
    virtual QString userEmail() const = 0;

    // Shared by both live lists, so one reconnecting note covers them.
    virtual ConnectionHealth *connectionHealth() = 0;
};

} // namespace kb
