#pragma once

// /realtime/v1/websocket: Phoenix v1 JSON channels with postgres_changes bindings. Changes come from the
// database outbox (LISTEN kb_realtime carries only an outbox id); INSERT and UPDATE rows are re-read
// under each subscriber's role and claims, so row-level security decides who hears of a change.

#include "gateway/caller.h"
#include "gateway/catalog.h"
#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/pg.h"

#include <QHash>
#include <QObject>
#include <QTimer>
#include <set>

class QSocketNotifier;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace kb::gateway {

class RealtimeService : public QObject {
    Q_OBJECT
public:
    RealtimeService(const GatewayConfig &config, PgConnection &db, Catalog &catalog,
                    QObject *parent = nullptr);
    ~RealtimeService() override;

    void start();
    // Status 0 accepts the upgrade; anything else is the refusal to send.
    HttpResponse checkUpgrade(const HttpRequest &request) const;
    void accept(QTcpSocket *socket);

private:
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
        QHash<QString, Channel> channels;
        qint64 lastSeenMs = 0;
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
    void onMessage(QWebSocket *socket, const QString &text);
    void join(QWebSocket *socket, Client &client, const QString &topic, const QString &ref,
              const Json &payload);
    void updateToken(QWebSocket *socket, Client &client, Channel &channel, const Json &payload);
    void closeChannel(QWebSocket *socket, Client &client, const QString &topic, const QString &message);
    void sendSubscribed(QWebSocket *socket, const Channel &channel);
    void sweep();

    void connectListener();
    void onListenerReadable();
    void listenerLost();
    void catchUp();
    void processChange(qint64 id);
    void deliver(const Change &change);
    std::optional<QList<qint64>> matchingIds(const Change &change, const Channel &channel,
                                             QByteArray *record);
    void prune();

    const GatewayConfig &_config;
    PgConnection &_db;
    Catalog &_catalog;
    QWebSocketServer *_server;
    QHash<QWebSocket *, Client> _clients;

    PgConnection _listener;
    QSocketNotifier *_notifier = nullptr;
    QTimer _reconnectTimer;
    QTimer _sweepTimer;
    QTimer _pruneTimer;
    bool _outboxReady = false;
    qint64 _startId = 0;       // changes before start-up are not replayed
    std::set<qint64> _handled; // ids already delivered, within the retention window
};

} // namespace kb::gateway
