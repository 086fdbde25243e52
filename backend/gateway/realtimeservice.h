#pragma once

// /realtime/v1/websocket: Phoenix channels with postgres_changes bindings, in both serializations the
// hosted service speaks (vsn 1.0.0: one JSON object per frame; vsn 2.0.0: a JSON array
// [join_ref, ref, topic, event, payload]). Changes come from the database outbox (LISTEN kb_realtime
// carries only an outbox id); INSERT and UPDATE rows are re-read under each subscriber's role and
// claims, so row-level security decides who hears of a change.
//
// The service runs on a thread of its own with its own database connections: a change fanned out to
// many subscribers never holds up accepting connections or answering REST requests.

#include "gateway/caller.h"
#include "gateway/catalog.h"
#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/pg.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <set>

class QSocketNotifier;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace kb::gateway {

class SessionRegistry;

class RealtimeService : public QObject {
    Q_OBJECT
public:
    RealtimeService(const GatewayConfig &config, SessionRegistry &sessions, QObject *parent = nullptr);
    ~RealtimeService() override;

    // On the service's own thread: connects to the database and starts listening for changes.
    void start();
    // Any thread. Status 0 accepts the upgrade; anything else is the refusal to send.
    HttpResponse checkUpgrade(const HttpRequest &request) const;
    // On the service's thread: takes over a socket that still holds its handshake request.
    void accept(QTcpSocket *socket);

private:
    enum class Protocol { v1, v2 };
    struct Binding {
        qint64 id = 0;
        QString event;
        QString schema;
        QString table;
        QString filter;
        bool hasFilter = false;
        QString filterColumn;
        QString filterExpression; // op.value
        bool valid = false;
    };
    struct Channel {
        QString topic;
        QString joinRef;
        Caller caller;
        QByteArray token;
        QList<Binding> bindings;
    };
    struct Client {
        Protocol protocol = Protocol::v1;
        QHash<QString, Channel> channels;
        qint64 lastSeenMs = 0;
    };
    struct Frame {
        QString joinRef;
        QString ref;
        QString topic;
        std::string event;
        Json payload;
    };
    struct Change {
        qint64 id = 0;
        QString schema;
        QString table;
        QString op;
        QByteArray oldRow;
        QByteArray newRow;
        QByteArray committedAt;
    };

    void onNewConnection();
    // A handshake that ended without a websocket (its connection closed, or too old): its place under the
    // socket cap is given back and its connection deleted.
    void dropHandshake(qsizetype index);
    void onMessage(QWebSocket *socket, const QString &text);
    void handleFrame(QWebSocket *socket, Client &client, const Frame &frame);
    void join(QWebSocket *socket, Client &client, const Frame &frame);
    void updateToken(QWebSocket *socket, Client &client, Channel &channel, const Json &payload);
    void closeChannel(QWebSocket *socket, Client &client, const QString &topic, const QString &message);
    void sendSubscribed(QWebSocket *socket, const Client &client, const Channel &channel);
    void send(QWebSocket *socket, const Client &client, const QString &joinRef, const QString &ref,
              const QString &topic, const char *event, const QByteArray &payload);
    void reply(QWebSocket *socket, const Client &client, const Frame &frame, const char *status,
               const Json &response);
    void sweep();
    void closeSessions(const QList<QByteArray> &sessionIds, const QString &message);

    void connectListener();
    void onListenerReadable();
    void listenerLost();
    void catchUp();
    void processChange(qint64 id);
    void deliver(const Change &change);
    void prune();

    const GatewayConfig &_config;
    SessionRegistry &_sessions;
    PgConnection _db;       // change rows, visibility checks, session look-ups
    PgConnection _listener; // LISTEN kb_realtime
    Catalog _catalog;
    QWebSocketServer *_server;
    QHash<QWebSocket *, Client> _clients;
    mutable std::atomic<int> _sockets{0}; // open and being opened, counted across threads
    // Connections handed to the websocket server that no websocket has been made of yet.
    struct Handshake {
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 port = 0;
        qint64 sinceMs = 0;
    };
    QList<Handshake> _handshaking;

    QSocketNotifier *_notifier = nullptr;
    QTimer *_reconnectTimer;
    QTimer *_sweepTimer;
    QTimer *_pruneTimer;
    qint64 _lastSessionCheckMs = 0;
    bool _outboxReady = false;
    qint64 _startId = 0;       // changes before start-up are not replayed
    std::set<qint64> _handled; // ids already delivered, within the retention window
};

} // namespace kb::gateway
