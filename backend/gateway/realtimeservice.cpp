#include "gateway/realtimeservice.h"

#include "gateway/postgrest.h"
#include "gateway/sessions.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <libpq-fe.h>

namespace kb::gateway {
namespace {

constexpr int reconnectIntervalMs = 500;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray refJson(const QString &ref) {
    return ref.isNull() ? QByteArray("null") : toJsonBytes(Json(ref.toStdString()));
}

QString refText(const Json &value) {
    if (value.is_string())
        return toQString(value.get<std::string>());
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    return {};
}

QString channelName(const QString &topic) {
    return topic.mid(int(qstrlen("realtime:")));
}

// Stable across restarts, so a client that rejoins a restarted gateway sees the same ids.
qint64 bindingId(const QString &event, const QString &schema, const QString &table, const QString &filter) {
    const QByteArray digest = sha256((event + '|' + schema + '|' + table + '|' + filter).toUtf8());
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | quint8(digest[i]);
    return qint64(value & 0x7fffffff);
}

QString tokenRefusal(const CallerCheck &check) {
    switch (check.problem) {
    case CallerCheck::roleRefused:
        return QStringLiteral("InvalidJWTToken: The role in the JWT is not allowed");
    case CallerCheck::expired:
        return QStringLiteral("InvalidJWTToken: Token has expired %1 seconds ago").arg(check.expiredSeconds);
    case CallerCheck::badSignature:
        return QStringLiteral("InvalidJWTToken: Failed to validate JWT signature");
    case CallerCheck::wrongAudience:
        return QStringLiteral("InvalidJWTToken: The JWT is not meant for this service");
    case CallerCheck::sessionEnded:
        return QStringLiteral("InvalidJWTToken: The session of this token has ended");
    case CallerCheck::lookupFailed:
        return QStringLiteral("Unknown Error on Channel");
    default:
        return QStringLiteral("MalformedJWT: The token provided is not a valid JWT");
    }
}

} // namespace

RealtimeService::RealtimeService(const GatewayConfig &config, SessionRegistry &sessions, QObject *parent)
    : QObject(parent), _config(config), _sessions(sessions), _db(config.conninfo), _listener(config.conninfo),
      _catalog(_db, config.catalogMissMs),
      _server(new QWebSocketServer(QStringLiteral("kb-gateway"), QWebSocketServer::NonSecureMode, this)),
      _reconnectTimer(new QTimer(this)), _sweepTimer(new QTimer(this)), _pruneTimer(new QTimer(this)) {
    _server->setMaxPendingConnections(1 << 20);
    connect(_server, &QWebSocketServer::newConnection, this, &RealtimeService::onNewConnection);
    _reconnectTimer->setInterval(reconnectIntervalMs);
    connect(_reconnectTimer, &QTimer::timeout, this, &RealtimeService::connectListener);
    _sweepTimer->setInterval(1000);
    connect(_sweepTimer, &QTimer::timeout, this, &RealtimeService::sweep);
    _pruneTimer->setInterval(std::clamp(_config.outboxRetention * 1000 / 2, 1000, 60000));
    connect(_pruneTimer, &QTimer::timeout, this, &RealtimeService::prune);
    // Logout and refresh-token reuse end sessions on the request threads; their channels close here.
    connect(&_sessions, &SessionRegistry::sessionsEnded, this, [this](const QList<QByteArray> &ids) {
        closeSessions(ids, QStringLiteral("Session has ended"));
    });
}

RealtimeService::~RealtimeService() {
    delete _notifier;
}

void RealtimeService::start() {
    _catalog.reload();
    const PgResult start = _db.exec("SELECT coalesce(max(id), 0) FROM kb_realtime.outbox");
    _outboxReady = start.ok();
    if (!_outboxReady) {
        qWarning("realtime: no outbox table (kb_realtime.outbox); change events are off");
    } else {
        _startId = start.value(0, 0).toLongLong();
        connectListener();
        _pruneTimer->start();
    }
    _sweepTimer->start();
}

HttpResponse RealtimeService::checkUpgrade(const HttpRequest &request) const {
    if (request.path != "/realtime/v1/websocket")
        return HttpResponse::json(404, "{\"message\":\"no Route matched with those values\"}");
    if (auto refusal = checkApiKey(request, _config.apiKey))
        return *refusal;
    const QString vsn = queryValue(request.query, "vsn");
    if (!vsn.isEmpty() && vsn != "1.0.0" && vsn != "2.0.0")
        return HttpResponse::json(400, "{\"error\":\"Unsupported serializer version\"}");
    // Counted here, on the request thread, so a burst of handshakes cannot overshoot the cap.
    if (_sockets.fetch_add(1) >= _config.realtimeMaxSockets) {
        _sockets.fetch_sub(1);
        return HttpResponse::json(503, "{\"error\":\"Too many connections\"}");
    }
    return HttpResponse::empty(0);
}

void RealtimeService::accept(QTcpSocket *socket) {
    // Each connection holds a place under the socket cap from its upgrade check until its websocket is
    // deleted, or until its handshake ends without one. The websocket server does not take over the
    // connection handed to it (a websocket deleted leaves it behind, and signal connections made to it
    // here do not last), so the places are kept by this service, and the connection is deleted by it.
    socket->setParent(nullptr);
    // A frame that leaves in two pieces (a header, then its payload) must not wait for the client to
    // acknowledge the first: a client that only listens acknowledges late (delayed ACK), which held one
    // change in a hundred back by 40 ms.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _handshaking.append(Handshake{socket, socket->peerAddress(), socket->peerPort(), nowMs()});
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        for (qsizetype i = 0; i < _handshaking.size(); ++i) {
            if (_handshaking[i].socket == socket) {
                dropHandshake(i);
                return;
            }
        }
    });
    _server->handleConnection(socket);
}

void RealtimeService::dropHandshake(qsizetype index) {
    const Handshake handshake = _handshaking.takeAt(index);
    _sockets.fetch_sub(1);
    if (handshake.socket)
        handshake.socket->deleteLater();
}

void RealtimeService::onNewConnection() {
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        const auto handshake =
            std::find_if(_handshaking.begin(), _handshaking.end(), [&](const Handshake &h) {
                return h.port == socket->peerPort() && h.peer == socket->peerAddress();
            });
        if (handshake != _handshaking.end()) {
            QPointer<QTcpSocket> connection = handshake->socket;
            _handshaking.erase(handshake);
            connect(socket, &QObject::destroyed, this, [this, connection] {
                _sockets.fetch_sub(1);
                if (connection)
                    connection->deleteLater();
            });
        } else {
            qWarning("realtime: a websocket whose connection is not known; closed");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Past these the socket is closed with 1009 (message too big).
        socket->setMaxAllowedIncomingFrameSize(quint64(_config.realtimeMaxMessageBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(_config.realtimeMaxMessageBytes));
        socket->setReadBufferSize(_config.realtimeMaxMessageBytes + 64 * 1024);
        Client client;
        client.lastSeenMs = nowMs();
        const QString vsn =
            queryValue(parseQuery(socket->requestUrl().query(QUrl::FullyEncoded).toUtf8()), "vsn");
        client.protocol = vsn == "2.0.0" ? Protocol::v2 : Protocol::v1;
        _clients.insert(socket, client);
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { onMessage(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            _clients.remove(socket);
            socket->deleteLater();
        });
    }
}

void RealtimeService::send(QWebSocket *socket, const Client &client, const QString &joinRef,
                           const QString &ref, const QString &topic, const char *event,
                           const QByteArray &payload) {
    // A subscriber that stops reading must not make the gateway hold its messages without end.
    if (socket->bytesToWrite() > _config.realtimeMaxSendBufferBytes) {
        if (!socket->property("kbClosing").toBool()) {
            qWarning("realtime: closing a socket that does not read what it is sent");
            socket->setProperty("kbClosing", true);
            // Not from inside a fan-out that is still walking the subscribers.
            QMetaObject::invokeMethod(
                socket, [socket] { socket->abort(); }, Qt::QueuedConnection);
        }
        return;
    }
    const QByteArray topicJson = toJsonBytes(Json(topic.toStdString()));
    QByteArray message;
    if (client.protocol == Protocol::v2) {
        message = '[' + refJson(joinRef) + ',' + refJson(ref) + ',' + topicJson + ",\"" + event + "\"," +
                  payload + ']';
    } else {
        message = "{\"topic\":" + topicJson + ",\"event\":\"" + event + "\",\"payload\":" + payload +
                  ",\"ref\":" + refJson(ref) + '}';
    }
    socket->sendTextMessage(QString::fromUtf8(message));
}

void RealtimeService::reply(QWebSocket *socket, const Client &client, const Frame &frame, const char *status,
                            const Json &response) {
    send(socket, client, frame.joinRef, frame.ref, frame.topic, "phx_reply",
         toJsonBytes(Json{{"status", status}, {"response", response}}));
}

void RealtimeService::onMessage(QWebSocket *socket, const QString &text) {
    auto found = _clients.find(socket);
    if (found == _clients.end())
        return;
    Client &client = found.value();
    client.lastSeenMs = nowMs();
    Frame frame;
    try {
        const Json message = parseJson(text.toUtf8());
        if (client.protocol == Protocol::v2 && message.is_array() && message.size() == 5) {
            // [join_ref, ref, topic, event, payload]
            if (!message[2].is_string() || !message[3].is_string())
                return;
            frame.joinRef = refText(message[0]);
            frame.ref = refText(message[1]);
            frame.topic = toQString(message[2].get<std::string>());
            frame.event = message[3].get<std::string>();
            frame.payload = message[4];
        } else if (message.is_object()) {
            const auto topic = message.find("topic");
            const auto event = message.find("event");
            if (topic == message.end() || !topic->is_string() || event == message.end() ||
                !event->is_string())
                return;
            frame.topic = toQString(topic->get<std::string>());
            frame.event = event->get<std::string>();
            frame.ref = refText(message.value("ref", Json()));
            frame.joinRef = refText(message.value("join_ref", Json()));
            frame.payload = message.value("payload", Json::object());
        } else {
            return; // not a frame: nothing to answer to
        }
    } catch (const std::exception &) {
        return;
    }
    try {
        handleFrame(socket, client, frame);
    } catch (const std::exception &error) {
        // One bad frame ends nothing but its own answer.
        qWarning("realtime: frame %s on %s failed: %s", frame.event.c_str(), qPrintable(frame.topic),
                 error.what());
        if (_clients.contains(socket))
            reply(socket, client, frame, "error", Json{{"reason", "Unknown Error on Channel"}});
    }
}

void RealtimeService::handleFrame(QWebSocket *socket, Client &client, const Frame &frame) {
    if (frame.topic == "phoenix" && frame.event == "heartbeat") {
        reply(socket, client, frame, "ok", Json::object());
        return;
    }
    if (frame.event == "phx_join") {
        join(socket, client, frame);
        return;
    }
    auto channel = client.channels.find(frame.topic);
    if (channel == client.channels.end()) {
        reply(socket, client, frame, "error", Json{{"reason", "unmatched topic"}});
        return;
    }
    if (frame.event == "phx_leave") {
        reply(socket, client, frame, "ok", Json::object());
        closeChannel(socket, client, frame.topic, {});
    } else if (frame.event == "access_token") {
        updateToken(socket, client, channel.value(), frame.payload);
    } else {
        reply(socket, client, frame, "error", Json{{"reason", "unhandled event: " + frame.event}});
    }
}

void RealtimeService::join(QWebSocket *socket, Client &client, const Frame &frame) {
    const QString &topic = frame.topic;
    auto replyError = [&](const QString &reason) {
        reply(socket, client, frame, "error", Json{{"reason", reason.toStdString()}});
    };
    if (!topic.startsWith("realtime:") || topic.size() == int(qstrlen("realtime:"))) {
        replyError(QStringLiteral("TopicNameRequired: You must provide a topic name"));
        return;
    }
    // A second join of the same topic replaces the first, which is closed.
    if (client.channels.contains(topic))
        closeChannel(socket, client, topic, {});
    if (client.channels.size() >= _config.realtimeMaxChannels) {
        replyError(QStringLiteral("ChannelRateLimitReached: Too many channels"));
        return;
    }

    const Json &payload = frame.payload;
    const Json tokenValue = payload.is_object() ? payload.value("access_token", Json()) : Json();
    const QByteArray token =
        tokenValue.is_string() ? QByteArray::fromStdString(tokenValue.get<std::string>()) : QByteArray();
    CallerCheck check = callerFromToken(token, _config.apiKey, _config.jwtSecret, nowSeconds());
    checkSession(check, _sessions, _db);
    if (!check.caller) {
        replyError(tokenRefusal(check));
        return;
    }

    const Json config = payload.is_object() ? payload.value("config", Json::object()) : Json::object();
    const Json changes = config.is_object() ? config.value("postgres_changes", Json::array()) : Json::array();
    const qsizetype asked = changes.is_array() ? qsizetype(changes.size()) : 0;
    if (asked > _config.realtimeMaxBindings) {
        replyError(QStringLiteral("Too many postgres_changes bindings on one channel (at most %1)")
                       .arg(_config.realtimeMaxBindings));
        return;
    }
    // Every binding of every channel is matched against each change, so a socket's total is capped too,
    // not only each channel's (a channel joined again was closed above and counts no more).
    qsizetype held = 0;
    for (const Channel &other : std::as_const(client.channels))
        held += other.bindings.size();
    if (held + asked > _config.realtimeMaxSocketBindings) {
        replyError(QStringLiteral("Too many postgres_changes bindings on one socket (at most %1)")
                       .arg(_config.realtimeMaxSocketBindings));
        return;
    }
    Channel channel;
    channel.topic = topic;
    channel.joinRef = frame.joinRef.isEmpty() ? frame.ref : frame.joinRef;
    channel.caller = *check.caller;
    channel.token = token;
    Json echoed = Json::array();
    if (changes.is_array()) {
        for (const Json &item : changes) {
            if (!item.is_object())
                continue;
            Binding binding;
            auto text = [&](const char *key, const char *fallback) {
                const Json value = item.value(key, Json());
                return value.is_string() ? toQString(value.get<std::string>())
                                         : QString::fromLatin1(fallback);
            };
            binding.event = text("event", "*");
            binding.schema = text("schema", "public");
            binding.table = text("table", "*");
            binding.hasFilter = item.contains("filter") && item["filter"].is_string();
            binding.filter = text("filter", "");
            binding.id = bindingId(binding.event, binding.schema, binding.table, binding.filter);

            const bool eventOk = QStringList{"*", "INSERT", "UPDATE", "DELETE"}.contains(binding.event);
            const bool schemaOk = binding.schema == "public" || binding.schema == "*";
            const auto table = binding.table == "*" ? nullptr : _catalog.table(binding.table);
            const bool tableOk = binding.table == "*" || table;
            bool filterOk = !binding.hasFilter || binding.filter.isEmpty();
            if (binding.hasFilter && !binding.filter.isEmpty() && table) {
                const qsizetype eq = binding.filter.indexOf('=');
                binding.filterColumn = binding.filter.left(eq);
                binding.filterExpression = binding.filter.mid(eq + 1);
                const QString op = binding.filterExpression.section('.', 0, 0);
                SqlBuilder probe;
                filterOk = eq > 0 && QStringList{"eq", "neq", "lt", "lte", "gt", "gte", "in"}.contains(op) &&
                           !buildFilter(binding.filterColumn, binding.filterExpression, *table, probe);
            }
            binding.valid = eventOk && schemaOk && tableOk && filterOk;
            channel.bindings.append(binding);

            Json echo;
            echo["id"] = binding.id;
            echo["event"] = binding.event.toStdString();
            echo["schema"] = binding.schema.toStdString();
            echo["table"] = binding.table.toStdString();
            if (binding.hasFilter)
                echo["filter"] = binding.filter.toStdString();
            echoed.push_back(echo);
        }
    }
    const Channel &joined = client.channels.insert(topic, channel).value();
    // The reply of a join carries the new join's ref as its join_ref (vsn 2.0.0).
    send(socket, client, joined.joinRef, frame.ref, topic, "phx_reply",
         toJsonBytes(Json{{"status", "ok"}, {"response", Json{{"postgres_changes", echoed}}}}));
    sendSubscribed(socket, client, joined);
}

void RealtimeService::sendSubscribed(QWebSocket *socket, const Client &client, const Channel &channel) {
    if (channel.bindings.isEmpty())
        return;
    QStringList invalid;
    for (const Binding &binding : channel.bindings) {
        if (!binding.valid) {
            invalid.append(QStringLiteral("[event: %1, schema: %2, table: %3, filters: [%4]]")
                               .arg(binding.event, binding.schema, binding.table, binding.filter));
        }
    }
    Json payload;
    payload["extension"] = "postgres_changes";
    if (invalid.isEmpty()) {
        payload["status"] = "ok";
        payload["message"] = "Subscribed to PostgreSQL";
    } else {
        payload["status"] = "error";
        payload["message"] =
            ("Unable to subscribe to changes with given parameters. Please check Realtime is "
             "enabled for the given connect parameters: " +
             invalid.join(", "))
                .toStdString();
    }
    payload["channel"] = channelName(channel.topic).toStdString();
    send(socket, client, channel.joinRef, {}, channel.topic, "system", toJsonBytes(payload));
}

void RealtimeService::updateToken(QWebSocket *socket, Client &client, Channel &channel, const Json &payload) {
    const Json tokenValue = payload.is_object() ? payload.value("access_token", Json()) : Json();
    if (!tokenValue.is_string())
        return;
    const QByteArray token = QByteArray::fromStdString(tokenValue.get<std::string>());
    if (token == channel.token || token.startsWith("sb_"))
        return;
    CallerCheck check = callerFromToken(token, _config.apiKey, _config.jwtSecret, nowSeconds());
    checkSession(check, _sessions, _db);
    if (!check.caller) {
        closeChannel(socket, client, channel.topic, tokenRefusal(check).section(": ", 1));
        return;
    }
    channel.caller = *check.caller;
    channel.token = token;
    sendSubscribed(socket, client, channel);
}

void RealtimeService::closeChannel(QWebSocket *socket, Client &client, const QString &topic,
                                   const QString &message) {
    const auto channel = client.channels.constFind(topic);
    if (channel == client.channels.constEnd())
        return;
    if (!message.isEmpty()) {
        Json payload;
        payload["extension"] = "system";
        payload["status"] = "error";
        payload["message"] = message.toStdString();
        payload["channel"] = channelName(topic).toStdString();
        send(socket, client, channel->joinRef, {}, topic, "system", toJsonBytes(payload));
    }
    send(socket, client, channel->joinRef, channel->joinRef, topic, "phx_close", "{}");
    client.channels.remove(topic);
}

void RealtimeService::closeSessions(const QList<QByteArray> &sessionIds, const QString &message) {
    const QList<QWebSocket *> sockets = _clients.keys();
    for (QWebSocket *socket : sockets) {
        Client &client = _clients[socket];
        const QStringList topics = client.channels.keys();
        for (const QString &topic : topics) {
            const QByteArray &session = client.channels[topic].caller.sessionId;
            if (!session.isEmpty() && sessionIds.contains(session))
                closeChannel(socket, client, topic, message);
        }
    }
}

void RealtimeService::sweep() {
    const qint64 now = nowMs();
    // The websocket server gives a handshake ten seconds; one still here long after is not coming.
    for (qsizetype i = _handshaking.size() - 1; i >= 0; --i) {
        if (now - _handshaking[i].sinceMs > 30000)
            dropHandshake(i);
    }
    const QList<QWebSocket *> sockets = _clients.keys();
    QList<QByteArray> sessionIds;
    for (QWebSocket *socket : sockets) {
        Client &client = _clients[socket];
        if (now - client.lastSeenMs > qint64(_config.realtimeIdleTimeout) * 1000) {
            socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("idle"));
            continue;
        }
        const QStringList topics = client.channels.keys();
        for (const QString &topic : topics) {
            const Channel &channel = client.channels[topic];
            if (channel.caller.expiresAt > 0 && channel.caller.expiresAt <= now / 1000) {
                closeChannel(socket, client, topic,
                             QStringLiteral("Token has expired %1 seconds ago")
                                 .arg(now / 1000 - channel.caller.expiresAt));
            } else if (!channel.caller.sessionId.isEmpty() &&
                       !sessionIds.contains(channel.caller.sessionId)) {
                sessionIds.append(channel.caller.sessionId);
            }
        }
    }
    // Sessions deleted behind the gateway's back (in the database itself) end their channels too.
    if (!sessionIds.isEmpty() && now - _lastSessionCheckMs >= std::max(1000, _config.sessionCacheMs)) {
        _lastSessionCheckMs = now;
        closeSessions(_sessions.endedAmong(_db, sessionIds), QStringLiteral("Session has ended"));
    }
}

void RealtimeService::connectListener() {
    _listener.close();
    if (!_listener.ensureConnected() || !_listener.exec("LISTEN kb_realtime").ok()) {
        _listener.close();
        if (!_reconnectTimer->isActive())
            _reconnectTimer->start();
        return;
    }
    _reconnectTimer->stop();
    delete _notifier;
    _notifier = new QSocketNotifier(PQsocket(_listener.handle()), QSocketNotifier::Read);
    connect(_notifier, &QSocketNotifier::activated, this, &RealtimeService::onListenerReadable);
    // Whatever was committed while we were not listening.
    catchUp();
}

void RealtimeService::listenerLost() {
    qWarning("realtime: lost the database notification connection; reconnecting");
    delete _notifier;
    _notifier = nullptr;
    _listener.close();
    // The database went away for the other connection too; reopen it rather than fail on it once.
    _db.close();
    _reconnectTimer->start();
}

void RealtimeService::onListenerReadable() {
    PGconn *conn = _listener.handle();
    if (!conn || !PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) {
        listenerLost();
        return;
    }
    QList<qint64> ids;
    while (PGnotify *notify = PQnotifies(conn)) {
        ids.append(QByteArray(notify->extra).toLongLong());
        PQfreemem(notify);
    }
    for (qint64 id : ids)
        processChange(id);
}

void RealtimeService::catchUp() {
    const PgResult missed = _db.exec("SELECT id FROM kb_realtime.outbox WHERE id > $1 ORDER BY id",
                                     {QByteArray::number(_startId)});
    for (int row = 0; row < missed.rows(); ++row)
        processChange(missed.value(row, 0).toLongLong());
}

void RealtimeService::processChange(qint64 id) {
    if (id <= _startId || _handled.count(id))
        return;
    const PgResult found =
        _db.exec("SELECT schema_name, table_name, op, old_row::text, new_row::text,"
                 "       to_char(committed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
                 "  FROM kb_realtime.outbox WHERE id = $1",
                 {QByteArray::number(id)});
    if (!found.ok() || found.rows() == 0)
        return;
    _handled.insert(id);
    Change change;
    change.id = id;
    change.schema = found.text(0, 0);
    change.table = found.text(0, 1);
    change.op = found.text(0, 2);
    change.oldRow = found.value(0, 3);
    change.newRow = found.value(0, 4);
    change.committedAt = found.value(0, 5);
    try {
        deliver(change);
    } catch (const std::exception &error) {
        qWarning("realtime: change %lld could not be delivered: %s", id, error.what());
    }
}

void RealtimeService::deliver(const Change &change) {
    const auto table = _catalog.table(change.table);
    if (!table || change.schema != "public" || !table->hasColumn("id"))
        return;
    Json columns = Json::array();
    for (const QString &column : table->columns)
        columns.push_back(
            Json{{"name", column.toStdString()}, {"type", table->typeNames.value(column).toStdString()}});

    // old_record carries the primary key only, as the hosted service sends it for tables with RLS.
    QByteArray oldRecord;
    if (change.op != "INSERT") {
        Json old;
        try {
            const Json row = parseJson(change.oldRow);
            for (const QString &key : table->primaryKey)
                old[key.toStdString()] = row.value(key.toStdString(), Json());
        } catch (const std::exception &) {
        }
        oldRecord = toJsonBytes(old.is_null() ? Json::object() : old);
    }

    // Subscribers with the same claims see the same row: one visibility query per distinct caller, with
    // one column for each distinct filter among that caller's bindings.
    struct Subscriber {
        QWebSocket *socket;
        QString topic;
        QList<const Binding *> bindings;
    };
    QHash<QByteArray, QList<Subscriber>> byCaller;
    QHash<QByteArray, Caller> callers;
    for (auto client = _clients.cbegin(); client != _clients.cend(); ++client) {
        for (const Channel &channel : client->channels) {
            Subscriber subscriber{client.key(), channel.topic, {}};
            for (const Binding &binding : channel.bindings) {
                if (binding.valid && (binding.event == "*" || binding.event == change.op) &&
                    (binding.table == "*" || binding.table == change.table))
                    subscriber.bindings.append(&binding);
            }
            if (subscriber.bindings.isEmpty())
                continue;
            byCaller[channel.caller.claims].append(subscriber);
            callers.insert(channel.caller.claims, channel.caller);
        }
    }

    for (auto group = byCaller.cbegin(); group != byCaller.cend(); ++group) {
        const Caller &caller = callers[group.key()];
        SqlBuilder builder;
        QByteArray source;
        const QByteArray target = "public." + quoteIdent(change.table);
        if (change.op == "DELETE") {
            // The row is gone: its old values are checked against the table's read policies for this role.
            const PgResult policies = _db.exec(
                "SELECT c.relrowsecurity, coalesce(string_agg('(' || coalesce(p.qual, 'true') || ')', ' OR ')"
                "         FILTER (WHERE p.permissive = 'PERMISSIVE'), 'false'),"
                "       coalesce(string_agg('(' || coalesce(p.qual, 'true') || ')', ' AND ')"
                "         FILTER (WHERE p.permissive = 'RESTRICTIVE'), 'true')"
                "  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                "  LEFT JOIN pg_policies p ON p.schemaname = n.nspname AND p.tablename = c.relname"
                "       AND p.cmd IN ('SELECT', 'ALL') AND p.roles && ARRAY[$2::name, 'public'::name]"
                " WHERE n.nspname = 'public' AND c.relname = $1 GROUP BY c.relrowsecurity",
                {change.table.toUtf8(), caller.role});
            if (!policies.ok() || policies.rows() == 0)
                continue;
            const QByteArray visible = policies.value(0, 0) == "t" ? "(" + policies.value(0, 1) + ") AND (" +
                                                                         policies.value(0, 2) + ")"
                                                                   : QByteArray("true");
            builder.params.append(change.oldRow);
            source = "SELECT has_table_privilege(" + builder.bind(change.table) + "::text, 'SELECT') AND (" +
                     visible + "), NULL::text";
            // Policy expressions name the table's columns unqualified; _t is the only relation in scope.
            builder.sql = " FROM json_populate_record(NULL::" + target + ", $1::json) AS _t";
        } else {
            // The row as the change left it, as the hosted service sends it from its log: a status that
            // lasted only until the next change must still reach the subscribers, in order. The caller
            // sees it while the row itself is visible to the caller now.
            try {
                builder.params.append(jsonText(parseJson(change.newRow).value("id", Json())).toUtf8());
            } catch (const std::exception &) {
                return;
            }
            builder.params.append(change.newRow);
            source = "SELECT true, to_json(_t)::text";
            builder.sql = " FROM json_populate_record(NULL::" + target +
                          ", $2::json) AS _t WHERE EXISTS (SELECT 1 FROM " + target +
                          " AS _live WHERE _live.id = $1)";
        }
        QStringList filters; // distinct filters of the group, each one result column
        QByteArray filterColumns;
        bool filtersOk = true;
        for (const Subscriber &subscriber : group.value()) {
            for (const Binding *binding : subscriber.bindings) {
                if (binding->filter.isEmpty() || filters.contains(binding->filter))
                    continue;
                SqlBuilder condition;
                condition.params = builder.params;
                if (buildFilter(binding->filterColumn, binding->filterExpression, *table, condition)) {
                    filtersOk = false;
                    break;
                }
                builder.params = condition.params;
                filters.append(binding->filter);
                filterColumns += ", coalesce((" + condition.sql.mid(int(qstrlen(" WHERE "))) + "), false)";
            }
        }
        if (!filtersOk)
            continue;
        const QByteArray sql = source + filterColumns + builder.sql;
        const PgResult result = runAs(_db, caller, sql.constData(), builder.params);
        if (!result.ok()) {
            qWarning("realtime: visibility check failed: %s", result.message().constData());
            continue;
        }
        if (result.rows() == 0 || result.value(0, 0) != "t")
            continue;
        const QByteArray record = change.op == "DELETE" ? QByteArray() : result.value(0, 1);
        const QByteArray data =
            "{\"schema\":\"public\",\"table\":" + toJsonBytes(Json(change.table.toStdString())) +
            ",\"commit_timestamp\":\"" + change.committedAt + "\",\"type\":\"" + change.op.toUtf8() +
            "\",\"columns\":" + toJsonBytes(columns) + (record.isEmpty() ? "" : ",\"record\":" + record) +
            (oldRecord.isEmpty() ? "" : ",\"old_record\":" + oldRecord) + ",\"errors\":null}";
        for (const Subscriber &subscriber : group.value()) {
            QList<qint64> ids;
            for (const Binding *binding : subscriber.bindings) {
                const bool matches = binding->filter.isEmpty() ||
                                     result.value(0, int(filters.indexOf(binding->filter)) + 2) == "t";
                if (matches && !ids.contains(binding->id))
                    ids.append(binding->id);
            }
            const auto client = _clients.constFind(subscriber.socket);
            if (ids.isEmpty() || client == _clients.constEnd())
                continue;
            QByteArray idList;
            for (qint64 id : ids)
                idList += (idList.isEmpty() ? "" : ",") + QByteArray::number(id);
            send(subscriber.socket, *client, {}, {}, subscriber.topic, "postgres_changes",
                 "{\"ids\":[" + idList + "],\"data\":" + data + "}");
        }
    }
}

void RealtimeService::prune() {
    _db.exec("DELETE FROM kb_realtime.outbox WHERE committed_at < now() - make_interval(secs => $1)",
             {QByteArray::number(_config.outboxRetention)});
    const PgResult oldest = _db.exec("SELECT min(id) FROM kb_realtime.outbox");
    if (!oldest.ok())
        return;
    if (oldest.isNull(0, 0))
        _handled.clear();
    else
        _handled.erase(_handled.begin(), _handled.lower_bound(oldest.value(0, 0).toLongLong()));
}

} // namespace kb::gateway
