#include "app/data/supabasebackend.h"

#include "app/core/sessionfreshness.h"
#include "app/data/livelist.h"
#include "supabase/authclient.h"
#include "supabase/livequery.h"
#include "supabase/realtimeclient.h"
#include "supabase/supabaseclient.h"

namespace kb {

namespace {

// A REST answer read from its text straight into records, without a general JSON value in between.
template <typename Record> QCoro::Task<QList<Record>> readList(supabase::PostgrestQuery query) {
    const QByteArray text = co_await query.executeText();
    co_return readRows<Record>(std::string_view(text.constData(), std::size_t(text.size())));
}

} // namespace

// client must not be null. The functions made here hold a guarded pointer to its auth client, so
// they may be called after that client is gone; userId and userEmail then return nullopt.
BackendServices backendServicesOf(supabase::SupabaseClient *client, supabase::PostgrestClient rest,
                                  supabase::RealtimeClient *realtime) {
    QPointer<supabase::AuthClient> auth(client->auth());
    BackendServices services{std::move(rest), realtime, {}, {}, {}};
    services.userId = [auth]() -> std::optional<QString> {
        if (!auth || !auth->currentSession())
            return std::nullopt;
        return auth->currentSession()->userId();
    };
    services.userEmail = [auth]() -> std::optional<QString> {
        // The session is kept in a local because the reference to its user object below must stay
        // valid until the email has been copied out.
        const std::optional<supabase::Session> session = auth ? auth->currentSession() : std::nullopt;
        if (!session)
            return std::nullopt;
        const Json &user = session->user;
        auto email = user.find("email");
        // A user without an email, or with a null one, has no address rather than causing an
        // error.
        if (email == user.end() || !email->is_string())
            return std::nullopt;
        return toQString(email->get<std::string>());
    };
    services.ensureFreshSession = [auth]() -> QCoro::Task<> { return ensureFreshSession(auth.data()); };
    return services;
}

SupabaseBackend::SupabaseBackend(BackendServices services, LogFn log, QObject *parent, DelayFn delay)
    : KbBackend(parent), _services(std::move(services)), _log(std::move(log)), _delay(std::move(delay)) {}

QCoro::Task<QList<Kb>> SupabaseBackend::listKbs() {
    QList<Kb> kbs = co_await readList<Kb>(
        _services.rest.from(QStringLiteral("kbs")).select().order(QStringLiteral("created_at")));
    co_return kbs;
}

// The name is passed by value, as in the other calls here, so the coroutine owns it for as long as
// it is suspended.
QCoro::Task<Kb> SupabaseBackend::createKb(QString name) {
    Json row{{"name", name.toStdString()}};
    supabase::PostgrestQuery query = _services.rest.from(QStringLiteral("kbs"));
    // select() asks for the inserted row back, with the id that Kb::fromJson requires. single()
    // makes the answer one object; a list would read as an empty object and fail on its missing
    // id.
    query.insert(std::move(row)).select().single();
    row = co_await query.execute();
    co_return Kb::fromJson(row);
}

QCoro::Task<QList<KbNode>> SupabaseBackend::loadNodes(QString kbId) {
    supabase::PostgrestQuery query = _services.rest.from(QStringLiteral("kb_nodes"));
    query.select().eq(QStringLiteral("kb_id"), kbId).order(QStringLiteral("ord"));
    QList<KbNode> nodes = co_await readList<KbNode>(std::move(query));
    co_return nodes;
}

QCoro::Task<QList<Agent>> SupabaseBackend::listAgents() {
    QList<Agent> agents = co_await readList<Agent>(
        _services.rest.from(QStringLiteral("agents")).select().order(QStringLiteral("created_at")));
    co_return agents;
}

QCoro::Task<> SupabaseBackend::createAgent(Json config, std::optional<QString> deviceId, QString kind,
                                           QString name) {
    Json row{{"kind", kind.toStdString()}, {"name", name.toStdString()}, {"config", std::move(config)}};
    // A url agent belongs to no device: the key is left out rather than sent as null.
    if (deviceId)
        row["device_id"] = deviceId->toStdString();
    co_await _services.rest.from(QStringLiteral("agents")).insert(std::move(row)).execute();
}

QCoro::Task<> SupabaseBackend::deleteAgent(QString agentId) {
    // The filter on id limits the delete to a single agent; without it the request would not be
    // restricted to one row.
    co_await _services.rest.from(QStringLiteral("agents"))
        .remove()
        .eq(QStringLiteral("id"), agentId)
        .execute();
}

QCoro::Task<QList<Device>> SupabaseBackend::listDevices() {
    QList<Device> devices = co_await readList<Device>(
        _services.rest.from(QStringLiteral("devices")).select().order(QStringLiteral("created_at")));
    co_return devices;
}

QCoro::Task<> SupabaseBackend::sendCommand(QString deviceId, QString kind, Json payload) {
    // The status is the backend's default.
    Json row{
        {"device_id", deviceId.toStdString()}, {"kind", kind.toStdString()}, {"payload", std::move(payload)}};
    co_await _services.rest.from(QStringLiteral("device_commands")).insert(std::move(row)).execute();
}

QCoro::Task<> SupabaseBackend::startResearch(std::optional<QString> agentId,
                                             std::optional<QString> anchorNode,
                                             std::optional<QString> deviceId, QString kbId, QString mode,
                                             QString runner, QString topic) {
    // These three columns are sent for every request, whatever its runner.
    Json row{{"kb_id", kbId.toStdString()}, {"topic", topic.toStdString()}, {"mode", mode.toStdString()}};
    // Without an anchor the key is left out, not sent as null.
    if (anchorNode)
        row["anchor_node"] = anchorNode->toStdString();
    // A request without a runner is a cloud request; status and owner are the backend's defaults.
    if (runner == QLatin1String("device")) {
        // For a device request both id keys are sent, with null for a missing one: no agentId
        // gives "agent_id": null. For any other runner, a deviceId or agentId passed in is
        // ignored.
        row["runner"] = "device";
        row["device_id"] = deviceId ? Json(deviceId->toStdString()) : Json();
        row["agent_id"] = agentId ? Json(agentId->toStdString()) : Json();
    }
    co_await _services.rest.from(QStringLiteral("research_requests")).insert(std::move(row)).execute();
}

QCoro::Task<> SupabaseBackend::decidePlan(QString requestId, bool approve) {
    // Only a request still awaiting approval changes; a late second decision matches no row.
    const Json values{{"status", approve ? "approved" : "rejected"}};
    // Both filters must match, as PostgREST joins them with "and".
    co_await _services.rest.from(QStringLiteral("research_requests"))
        .update(values)
        .eq(QStringLiteral("id"), requestId)
        .eq(QStringLiteral("status"), QStringLiteral("awaiting_approval"))
        .execute();
}

// Gives an empty string both when no function was supplied and when there is no email.
QString SupabaseBackend::userEmail() const {
    if (!_services.userEmail)
        return {};
    return _services.userEmail().value_or(QString());
}

// Treats a missing function, no session and an empty id alike and throws, so that an empty owner
// id is not used as a filter.
QString SupabaseBackend::_uid() const {
    const std::optional<QString> id = _services.userId ? _services.userId() : std::nullopt;
    if (!id || id->isEmpty())
        throw std::runtime_error("Not signed in");
    return *id;
}

std::unique_ptr<Stream> SupabaseBackend::watchCommands(QString deviceId) {
    QPointer<SupabaseBackend> self(this);
    // The factory runs whenever the stream has to be opened, possibly after this object is gone,
    // hence the guarded pointer and the copied device id. It is no coroutine itself: the exception
    // leaves the call directly, and its captures are not needed once it has returned the task.
    StreamFactory create = [self, deviceId]() -> QCoro::Task<std::unique_ptr<Stream>> {
        if (!self)
            throw std::runtime_error("The data layer is gone");
        return self->_openCommands(deviceId);
    };
    return resilientStream(std::move(create), &_health, _log, QStringLiteral("device_commands(list)"),
                           _delay);
}

std::unique_ptr<Stream> SupabaseBackend::watchResearch() {
    QPointer<SupabaseBackend> self(this);
    // Takes no user id, because a reopened stream must follow the user signed in at that time;
    // _openResearch looks it up.
    StreamFactory create = [self]() -> QCoro::Task<std::unique_ptr<Stream>> {
        if (!self)
            throw std::runtime_error("The data layer is gone");
        return self->_openResearch();
    };
    return resilientStream(std::move(create), &_health, _log, QStringLiteral("research_requests"), _delay);
}

QCoro::Task<std::unique_ptr<Stream>> SupabaseBackend::_openCommands(QString deviceId) {
    return _openLiveList(
        QStringLiteral("device_commands"), QStringLiteral("device_id"), [deviceId] { return deviceId; },
        &liveListOf<DeviceCommand>);
}

QCoro::Task<std::unique_ptr<Stream>> SupabaseBackend::_openResearch() {
    // The user id is read anew at every open, after the refresh: the session may have changed.
    return _openLiveList(
        QStringLiteral("research_requests"), QStringLiteral("owner_id"), [this] { return _uid(); },
        &liveListOf<ResearchRequest>);
}

QCoro::Task<std::unique_ptr<Stream>> SupabaseBackend::_openLiveList(QString table, QString filterColumn,
                                                                    std::function<QString()> filterValue,
                                                                    LiveListFactory create) {
    QPointer<SupabaseBackend> self(this);
    if (_services.ensureFreshSession)
        co_await _services.ensureFreshSession();
    if (!self || !_services.realtime)
        throw std::runtime_error("The backend client is gone");
    supabase::LiveQuerySpec spec;
    spec.table = table;
    spec.filterColumn = filterColumn;
    spec.filterValue = filterValue();
    co_return create(_services.rest, _services.realtime, std::move(spec));
}

} // namespace kb
