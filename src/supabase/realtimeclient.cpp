#include "supabase/realtimeclient.h"

#include "supabase/realtimechannel.h"
#include "supabase/realtimeframe.h"

#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>

namespace kb::supabase {

std::chrono::milliseconds defaultRealtimeBackoff(int tries) {
    using namespace std::chrono_literals;
    static const std::chrono::milliseconds steps[] = {1s, 2s, 5s, 10s};
    const int index = std::clamp(tries, 1, 4) - 1;
    return steps[index];
}

RealtimeClient::RealtimeClient(RealtimeOptions options, QObject *parent)
    : QObject(parent), _options(std::move(options)) {
    _heartbeat.setInterval(_options.heartbeatInterval);
    connect(&_heartbeat, &QTimer::timeout, this, &RealtimeClient::_sendHeartbeat);
    _reconnect.setSingleShot(true);
    connect(&_reconnect, &QTimer::timeout, this, &RealtimeClient::ensureConnected);
}

RealtimeClient::~RealtimeClient() {
    _closedOnPurpose = true;
    if (_socket) {
        _socket->disconnect(this);
        _socket->abort();
    }
}

QUrl RealtimeClient::endpoint() const {
    QUrl url = _options.baseUrl;
    url.setScheme(url.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("apikey"), _options.apiKey);
    query.addQueryItem(QStringLiteral("vsn"), QStringLiteral("1.0.0"));
    url.setQuery(query);
    return url;
}

RealtimeChannel *RealtimeClient::channel(const QString &name) {
    auto *channel = new RealtimeChannel(this, QStringLiteral("realtime:") + name);
    _channels.append(channel);
    return channel;
}

void RealtimeClient::removeChannel(RealtimeChannel *channel) {
    if (!channel || !_channels.removeOne(channel))
        return;
    // The channel's own signals are of no interest once its owner dropped it.
    channel->disconnect();
    channel->_timeout.stop();
    channel->_rejoin.stop();
    if (_open && (channel->_state == RealtimeChannel::State::joined ||
                  channel->_state == RealtimeChannel::State::joining)) {
        push(Json{{"topic", channel->_topic.toStdString()},
                  {"event", "phx_leave"},
                  {"payload", Json::object()},
                  {"ref", makeRef().toStdString()},
                  {"join_ref", channel->_joinRef.toStdString()}});
    }
    channel->_state = RealtimeChannel::State::closed;
    channel->deleteLater();
    if (_channels.isEmpty())
        disconnectSocket();
}

void RealtimeClient::setAccessToken(const QString &token) {
    for (RealtimeChannel *channel : std::as_const(_channels))
        channel->_pushToken(token);
}

bool RealtimeClient::isConnected() const {
    return _open;
}

void RealtimeClient::disconnectSocket() {
    _closedOnPurpose = true;
    _reconnect.stop();
    _heartbeat.stop();
    _pendingHeartbeatRef.clear();
    const bool wasOpen = _open;
    _open = false;
    _opening = false;
    if (_socket) {
        // A closing socket must not take new frames; the next subscribe opens a fresh one.
        _socket->disconnect(this);
        _socket->close();
        _socket->deleteLater();
        _socket = nullptr;
    }
    const auto channels = _channels;
    for (RealtimeChannel *channel : channels)
        channel->_onSocketLost();
    if (wasOpen)
        emit disconnected();
}

QString RealtimeClient::makeRef() {
    return QString::number(++_ref);
}

void RealtimeClient::push(const Json &frame) {
    if (_socket && _open)
        _socket->sendTextMessage(QString::fromUtf8(toJsonBytes(frame)));
}

QString RealtimeClient::currentToken() const {
    return _options.accessToken ? _options.accessToken() : QString();
}

std::chrono::milliseconds RealtimeClient::backoffFor(int tries) const {
    return _options.backoff ? _options.backoff(tries) : defaultRealtimeBackoff(tries);
}

void RealtimeClient::ensureConnected() {
    _closedOnPurpose = false;
    if (_open || _opening)
        return;
    _reconnect.stop();
    if (!_socket) {
        _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        // Handlers go in before open() so no early frame is lost.
        connect(_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::_onMessage);
        connect(_socket, &QWebSocket::connected, this, &RealtimeClient::_onConnected);
        connect(_socket, &QWebSocket::disconnected, this, &RealtimeClient::_onDisconnected);
    }
    QNetworkRequest request(endpoint());
    request.setRawHeader("apikey", _options.apiKey.toUtf8());
    if (_options.headers) {
        for (const auto &[name, value] : _options.headers())
            request.setRawHeader(name, value);
    }
    _opening = true;
    _socket->open(request);
}

void RealtimeClient::_onConnected() {
    _opening = false;
    _open = true;
    _reconnectTries = 0;
    _pendingHeartbeatRef.clear();
    _heartbeat.start();
    emit connected();
    const auto channels = _channels;
    for (RealtimeChannel *channel : channels)
        channel->_onSocketOpen();
}

void RealtimeClient::_onDisconnected() {
    const bool wasOpen = _open;
    _opening = false;
    _open = false;
    _heartbeat.stop();
    _pendingHeartbeatRef.clear();
    const auto channels = _channels;
    for (RealtimeChannel *channel : channels)
        channel->_onSocketLost();
    if (wasOpen)
        emit disconnected();
    if (!_closedOnPurpose && _anyChannelWantsSocket())
        _scheduleReconnect();
}

void RealtimeClient::_scheduleReconnect() {
    if (_reconnect.isActive())
        return;
    _reconnect.start(backoffFor(++_reconnectTries));
}

bool RealtimeClient::_anyChannelWantsSocket() const {
    return std::any_of(_channels.begin(), _channels.end(),
                       [](const RealtimeChannel *channel) { return channel->_wantsSocket(); });
}

void RealtimeClient::_sendHeartbeat() {
    if (!_open)
        return;
    if (!_pendingHeartbeatRef.isEmpty()) {
        // The last heartbeat went unanswered: the connection is dead even if TCP has not noticed.
        _socket->abort();
        return;
    }
    _pendingHeartbeatRef = makeRef();
    push(Json{{"topic", "phoenix"},
              {"event", "heartbeat"},
              {"payload", Json::object()},
              {"ref", _pendingHeartbeatRef.toStdString()}});
}

void RealtimeClient::_onMessage(const QString &text) {
    const std::optional<RealtimeFrame> frame = readRealtimeFrame(text);
    if (!frame)
        return; // not a Phoenix frame; nothing can be routed
    const QString &topic = frame->topic;
    const QString &event = frame->event;
    const std::optional<QString> &ref = frame->ref;
    const Json &payload = frame->payload;

    if (topic == QLatin1String("phoenix")) {
        if (event == QLatin1String("phx_reply") && ref && *ref == _pendingHeartbeatRef)
            _pendingHeartbeatRef.clear();
        return;
    }
    const auto channels = _channels;
    for (RealtimeChannel *channel : channels) {
        if (channel->_topic == topic)
            channel->_onFrame(event, payload, ref);
    }
}

} // namespace kb::supabase
