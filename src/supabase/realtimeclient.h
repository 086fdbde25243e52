#pragma once

// One WebSocket to the backend's realtime service (Phoenix channels, protocol version 1.0.0 with JSON
// object frames). Channels are made and owned here; the socket opens when the first channel subscribes,
// sends a heartbeat, and reconnects with back-off while any channel still wants to be joined.

#include "json/json.h"
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <utility>

class QWebSocket;

namespace kb::supabase {

class RealtimeChannel;

struct RealtimeOptions {
    // Base address of the backend (http or https); the socket goes to <base>/realtime/v1/websocket.
    QUrl baseUrl;
    QString apiKey;
    // Extra handshake headers (the platform header, client info).
    std::function<QList<std::pair<QByteArray, QByteArray>>()> headers;
    // The user's current access token, empty without a session; read at every join.
    std::function<QString()> accessToken;
    std::chrono::milliseconds heartbeatInterval{25000};
    // How long a join or leave waits for its reply.
    std::chrono::milliseconds pushTimeout{10000};
    // Wait before reconnect try / rejoin try n (counted from 1).
    std::function<std::chrono::milliseconds(int tries)> backoff;
};

// The reconnect and rejoin waits of the hosted clients: 1, 2, 5, then 10 seconds.
std::chrono::milliseconds defaultRealtimeBackoff(int tries);

class RealtimeClient : public QObject {
    Q_OBJECT
public:
    explicit RealtimeClient(RealtimeOptions options, QObject *parent = nullptr);
    ~RealtimeClient() override;

    // A new channel on topic "realtime:<name>", owned by this client until removeChannel.
    RealtimeChannel *channel(const QString &name);
    // Leaves the channel (when joined) and deletes it. Closes the socket when it was the last one.
    void removeChannel(RealtimeChannel *channel);
    QList<RealtimeChannel *> channels() const { return _channels; }

    // Hands a new access token to every joined channel; later joins read the provider anyway.
    void setAccessToken(const QString &token);

    bool isConnected() const;
    // Closes the socket for good (no reconnect) until a channel subscribes again.
    void disconnectSocket();

    QUrl endpoint() const;

signals:
    void connected();
    void disconnected();

private:
    friend class RealtimeChannel;

    QString makeRef();
    void push(const Json &frame);
    void ensureConnected();
    QString currentToken() const;
    const RealtimeOptions &options() const { return _options; }
    std::chrono::milliseconds backoffFor(int tries) const;

    void _onConnected();
    void _onDisconnected();
    void _onMessage(const QString &text);
    void _sendHeartbeat();
    void _scheduleReconnect();
    bool _anyChannelWantsSocket() const;

    RealtimeOptions _options;
    QWebSocket *_socket = nullptr;
    QList<RealtimeChannel *> _channels;
    QTimer _heartbeat;
    QTimer _reconnect;
    QString _pendingHeartbeatRef;
    quint64 _ref = 0;
    int _reconnectTries = 0;
    bool _opening = false;
    bool _open = false;
    bool _closedOnPurpose = false;
};

} // namespace kb::supabase
