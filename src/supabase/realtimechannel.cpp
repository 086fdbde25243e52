#include "supabase/realtimechannel.h"

#include "supabase/realtimeclient.h"

namespace kb::supabase {

namespace {

std::string stringField(const Json &object, const char *key) {
    if (!object.is_object())
        return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool matches(const QString &wanted, const std::string &actual) {
    return wanted == QLatin1String("*") || wanted.toStdString() == actual;
}

} // namespace

QString realtimeStatusName(RealtimeStatus status) {
    switch (status) {
    case RealtimeStatus::subscribed:
        return QStringLiteral("subscribed");
    case RealtimeStatus::channelError:
        return QStringLiteral("channelError");
    case RealtimeStatus::timedOut:
        return QStringLiteral("timedOut");
    case RealtimeStatus::closed:
        return QStringLiteral("closed");
    }
    return {};
}

RealtimeChannel::RealtimeChannel(RealtimeClient *client, QString topic)
    : QObject(client), _client(client), _topic(std::move(topic)) {
    _timeout.setSingleShot(true);
    connect(&_timeout, &QTimer::timeout, this, &RealtimeChannel::_onTimeout);
    _rejoin.setSingleShot(true);
    connect(&_rejoin, &QTimer::timeout, this, [this] {
        if (_state != State::errored)
            return;
        if (_client->isConnected()) {
            _state = State::joining;
            _sendJoin();
        } else {
            _client->ensureConnected();
        }
    });
}

int RealtimeChannel::onPostgresChanges(PostgresChangesBinding binding) {
    _bindings.append(std::move(binding));
    return int(_bindings.size()) - 1;
}

void RealtimeChannel::subscribe() {
    if (_state == State::joining || _state == State::joined)
        return;
    _rejoin.stop();
    _rejoinTries = 0;
    _state = State::joining;
    if (_client->isConnected())
        _sendJoin();
    else
        _client->ensureConnected();
}

void RealtimeChannel::unsubscribe() {
    _rejoin.stop();
    if ((_state == State::joined || _state == State::joining) && _client->isConnected()) {
        _leaveRef = _client->makeRef();
        _client->push(Json{{"topic", _topic.toStdString()},
                           {"event", "phx_leave"},
                           {"payload", Json::object()},
                           {"ref", _leaveRef.toStdString()},
                           {"join_ref", _joinRef.toStdString()}});
        _state = State::leaving;
        _timeout.start(_client->options().pushTimeout);
        return;
    }
    if (_state != State::closed)
        _close(QString());
}

void RealtimeChannel::_sendJoin() {
    Json changes = Json::array();
    for (const PostgresChangesBinding &binding : std::as_const(_bindings)) {
        Json item{{"event", binding.event.toStdString()},
                  {"schema", binding.schema.toStdString()},
                  {"table", binding.table.toStdString()}};
        if (!binding.filter.isEmpty())
            item["filter"] = binding.filter.toStdString();
        changes.push_back(std::move(item));
    }
    Json payload{{"config",
                  {{"broadcast", {{"ack", false}, {"self", false}}},
                   {"presence", {{"key", ""}, {"enabled", false}}},
                   {"postgres_changes", std::move(changes)},
                   {"private", false}}}};
    _sentToken = _client->currentToken();
    if (!_sentToken.isEmpty())
        payload["access_token"] = _sentToken.toStdString();
    _joinRef = _client->makeRef();
    _awaitingSystem = false;
    _serverIds.clear();
    _client->push(Json{{"topic", _topic.toStdString()},
                       {"event", "phx_join"},
                       {"payload", std::move(payload)},
                       {"ref", _joinRef.toStdString()},
                       {"join_ref", _joinRef.toStdString()}});
    _timeout.start(_client->options().pushTimeout);
}

void RealtimeChannel::_onFrame(const QString &event, const Json &payload, const std::optional<QString> &ref) {
    const bool ofCurrentJoin = !_joinRef.isEmpty() && (!ref || *ref == _joinRef);
    if (event == QLatin1String("phx_reply")) {
        if (ref && _state == State::joining && !_awaitingSystem && *ref == _joinRef)
            _onJoinReply(payload);
        else if (ref && _state == State::leaving && *ref == _leaveRef)
            _close(QString());
    } else if (event == QLatin1String("phx_close")) {
        // A close for an earlier join (replaced by a rejoin) is not about this one.
        if (ofCurrentJoin || _state == State::leaving)
            _close(_closeReason);
    } else if (event == QLatin1String("phx_error")) {
        if (ofCurrentJoin && (_state == State::joined || _state == State::joining))
            _fail(RealtimeStatus::channelError, QStringLiteral("channel crashed"));
    } else if (event == QLatin1String("system")) {
        _onSystem(payload);
    } else if (event == QLatin1String("postgres_changes")) {
        _onChange(payload);
    }
}

void RealtimeChannel::_onJoinReply(const Json &payload) {
    const Json response = payload.is_object() && payload.contains("response") ? payload["response"] : Json();
    if (stringField(payload, "status") != "ok") {
        std::string reason = stringField(response, "reason");
        if (reason.empty())
            reason = toJsonBytes(response).toStdString();
        _fail(RealtimeStatus::channelError, toQString(reason));
        return;
    }
    // The server echoes every binding with its id, in the order they were sent.
    const Json echoed = response.is_object() && response.contains("postgres_changes")
                            ? response["postgres_changes"]
                            : Json::array();
    bool same = echoed.is_array() && echoed.size() == size_t(_bindings.size());
    for (qsizetype i = 0; same && i < _bindings.size(); ++i) {
        const Json &item = echoed[size_t(i)];
        const PostgresChangesBinding &binding = _bindings[i];
        same = stringField(item, "event") == binding.event.toStdString() &&
               stringField(item, "schema") == binding.schema.toStdString() &&
               stringField(item, "table") == binding.table.toStdString() &&
               stringField(item, "filter") == binding.filter.toStdString() && item.contains("id") &&
               item["id"].is_number_integer();
        if (same)
            _serverIds.append(item["id"].get<qint64>());
    }
    if (!same) {
        _timeout.stop();
        emit statusChanged(
            RealtimeStatus::channelError,
            QStringLiteral("mismatch between server and client bindings for postgres changes"));
        unsubscribe();
        return;
    }
    if (!_bindings.isEmpty()) {
        // The change feed is set up after the reply; changes are only certain to arrive once the
        // server says so, and a live list re-read before that could miss some.
        _awaitingSystem = true;
        _timeout.start(_client->options().pushTimeout);
        return;
    }
    _timeout.stop();
    _state = State::joined;
    _rejoinTries = 0;
    emit statusChanged(RealtimeStatus::subscribed, QString());
}

void RealtimeChannel::_onSystem(const Json &payload) {
    const std::string status = stringField(payload, "status");
    const std::string extension = stringField(payload, "extension");
    const QString message = toQString(stringField(payload, "message"));
    if (extension == "system") {
        // A shutdown notice: phx_close follows and carries it as the reason.
        if (status != "ok")
            _closeReason = message;
        return;
    }
    if (status == "ok") {
        if (_state == State::joining && _awaitingSystem) {
            _timeout.stop();
            _awaitingSystem = false;
            _state = State::joined;
            _rejoinTries = 0;
            emit statusChanged(RealtimeStatus::subscribed, QString());
        }
        return;
    }
    // The join stands but the change feed failed: nothing would ever arrive on it.
    if (_state == State::joined || _state == State::joining)
        _fail(RealtimeStatus::channelError,
              message.isEmpty() ? QStringLiteral("change feed failed") : message);
}

void RealtimeChannel::_onChange(const Json &payload) {
    if (_state != State::joined && _state != State::joining)
        return;
    if (!payload.is_object() || !payload.contains("data") || !payload["data"].is_object())
        return;
    const Json &data = payload["data"];
    const Json ids = payload.contains("ids") ? payload["ids"] : Json::array();
    if (!ids.is_array())
        return;
    const std::string type = stringField(data, "type");
    // Route by the server's binding ids and by table, so a change is never handed to the wrong binding.
    for (qsizetype i = 0; i < _bindings.size() && i < _serverIds.size(); ++i) {
        const bool listed = std::any_of(ids.begin(), ids.end(), [&](const Json &id) {
            return id.is_number_integer() && id.get<qint64>() == _serverIds[i];
        });
        const PostgresChangesBinding &binding = _bindings[i];
        if (listed && matches(binding.event, type) && matches(binding.schema, stringField(data, "schema")) &&
            matches(binding.table, stringField(data, "table"))) {
            emit change(int(i), data);
        }
    }
}

void RealtimeChannel::_onSocketOpen() {
    if (_state == State::joining || _state == State::errored) {
        _rejoin.stop();
        _state = State::joining;
        _sendJoin();
    }
}

void RealtimeChannel::_onSocketLost() {
    _timeout.stop();
    if (_state == State::leaving) {
        _close(QString());
    } else if (_state == State::joining || _state == State::joined) {
        _joinRef.clear();
        _state = State::errored;
        // The client reconnects the socket and every errored channel rejoins when it opens.
        emit statusChanged(RealtimeStatus::channelError, QStringLiteral("connection lost"));
    }
}

void RealtimeChannel::_onTimeout() {
    if (_state == State::leaving)
        _close(QString());
    else if (_state == State::joining)
        _fail(RealtimeStatus::timedOut, QStringLiteral("no answer from the realtime service"));
}

void RealtimeChannel::_fail(RealtimeStatus status, const QString &error) {
    _timeout.stop();
    if (_client->isConnected() && !_joinRef.isEmpty()) {
        // Drop the half-made join on the server before trying again.
        _client->push(Json{{"topic", _topic.toStdString()},
                           {"event", "phx_leave"},
                           {"payload", Json::object()},
                           {"ref", _client->makeRef().toStdString()},
                           {"join_ref", _joinRef.toStdString()}});
    }
    _joinRef.clear();
    _awaitingSystem = false;
    _state = State::errored;
    _scheduleRejoin();
    emit statusChanged(status, error);
}

void RealtimeChannel::_close(QString error) {
    _timeout.stop();
    _rejoin.stop();
    _joinRef.clear();
    _closeReason.clear();
    _awaitingSystem = false;
    _state = State::closed;
    emit statusChanged(RealtimeStatus::closed, error);
}

void RealtimeChannel::_scheduleRejoin() {
    if (_client->channels().contains(this))
        _rejoin.start(_client->backoffFor(++_rejoinTries));
}

void RealtimeChannel::_pushToken(const QString &token) {
    if (_state != State::joined || token.isEmpty() || token == _sentToken)
        return;
    _sentToken = token;
    _client->push(Json{{"topic", _topic.toStdString()},
                       {"event", "access_token"},
                       {"payload", {{"access_token", token.toStdString()}}},
                       {"ref", _client->makeRef().toStdString()},
                       {"join_ref", _joinRef.toStdString()}});
}

bool RealtimeChannel::_wantsSocket() const {
    return _state != State::closed;
}

} // namespace kb::supabase
