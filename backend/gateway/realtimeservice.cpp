#include "gateway/realtimeservice.h"

#include "gateway/postgrest.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <libpq-fe.h>

namespace kb::gateway {
namespace {

constexpr int reconnectIntervalMs = 500;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray frame(const QString &topic, const char *event, const Json &payload, const Json &ref) {
    Json message;
    message["topic"] = topic.toStdString();
    message["event"] = event;
    message["payload"] = payload;
    message["ref"] = ref;
    return toJsonBytes(message);
}

Json refJson(const QString &ref) {
    return ref.isNull() ? Json(nullptr) : Json(ref.toStdString());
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
    if (check.roleRefused)
        return QStringLiteral("InvalidJWTToken: The role in the JWT is not allowed");
    switch (check.jwt.status) {
    case JwtCheck::expired:
        return QStringLiteral("InvalidJWTToken: Token has expired %1 seconds ago")
            .arg(check.jwt.expiredSeconds);
    case JwtCheck::badSignature:
        return QStringLiteral("InvalidJWTToken: Failed to validate JWT signature");
    default:
        return QStringLiteral("MalformedJWT: The token provided is not a valid JWT");
    }
}

} // namespace

RealtimeService::RealtimeService(const GatewayConfig &config, PgConnection &db, Catalog &catalog,
                                 QObject *parent)
    : QObject(parent), _config(config), _db(db), _catalog(catalog),
      _server(new QWebSocketServer(QStringLiteral("kb-gateway"), QWebSocketServer::NonSecureMode, this)),
      _listener(config.conninfo) {
    connect(_server, &QWebSocketServer::newConnection, this, &RealtimeService::onNewConnection);
    _reconnectTimer.setInterval(reconnectIntervalMs);
    connect(&_reconnectTimer, &QTimer::timeout, this, &RealtimeService::connectListener);
    _sweepTimer.setInterval(1000);
    connect(&_sweepTimer, &QTimer::timeout, this, &RealtimeService::sweep);
    _pruneTimer.setInterval(std::clamp(_config.outboxRetention * 1000 / 2, 1000, 60000));
    connect(&_pruneTimer, &QTimer::timeout, this, &RealtimeService::prune);
}

RealtimeService::~RealtimeService() {
    delete _notifier;
}

void RealtimeService::start() {
    const PgResult start = _db.exec("SELECT coalesce(max(id), 0) FROM kb_realtime.outbox");
    _outboxReady = start.ok();
    if (!_outboxReady) {
        qWarning("realtime: no outbox table (kb_realtime.outbox); change events are off");
    } else {
        _startId = start.value(0, 0).toLongLong();
        connectListener();
        _pruneTimer.start();
    }
    _sweepTimer.start();
}

HttpResponse RealtimeService::checkUpgrade(const HttpRequest &request) const {
    if (request.path != "/realtime/v1/websocket")
        return HttpResponse::json(404, "{\"message\":\"no Route matched with those values\"}");
    if (auto refusal = checkApiKey(request, _config.apiKey))
        return *refusal;
    const QString vsn = queryValue(request.query, "vsn");
    if (!vsn.isEmpty() && vsn != "1.0.0")
        return HttpResponse::json(400, "{\"error\":\"Only the 1.0.0 serializer is supported\"}");
    return HttpResponse::empty(0);
}

void RealtimeService::accept(QTcpSocket *socket) {
    socket->setParent(nullptr);
    _server->handleConnection(socket);
}

void RealtimeService::onNewConnection() {
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        _clients.insert(socket, Client{{}, nowMs()});
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &text) { onMessage(socket, text); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            _clients.remove(socket);
            socket->deleteLater();
        });
    }
}

void RealtimeService::onMessage(QWebSocket *socket, const QString &text) {
    auto found = _clients.find(socket);
    if (found == _clients.end())
        return;
    Client &client = found.value();
    client.lastSeenMs = nowMs();
    Json message;
    try {
        message = parseJson(text.toUtf8());
    } catch (const std::exception &) {
        return; // not a frame: nothing to answer to
    }
    if (!message.is_object() || !message.value("topic", Json()).is_string() ||
        !message.value("event", Json()).is_string())
        return;
    const QString topic = toQString(message["topic"].get<std::string>());
    const std::string event = message["event"].get<std::string>();
    const Json refValue = message.value("ref", Json());
    const QString ref = refValue.is_string()
                            ? toQString(refValue.get<std::string>())
                            : (refValue.is_number() ? QString::number(refValue.get<qint64>()) : QString());
    const Json payload = message.value("payload", Json::object());
    auto reply = [&](const char *status, const Json &response) {
        socket->sendTextMessage(QString::fromUtf8(
            frame(topic, "phx_reply", Json{{"status", status}, {"response", response}}, refJson(ref))));
    };

    if (topic == "phoenix" && event == "heartbeat") {
        reply("ok", Json::object());
        return;
    }
    if (event == "phx_join") {
        join(socket, client, topic, ref, payload);
        return;
    }
    auto channel = client.channels.find(topic);
    if (channel == client.channels.end()) {
        reply("error", Json{{"reason", "unmatched topic"}});
        return;
    }
    if (event == "phx_leave") {
        reply("ok", Json::object());
        closeChannel(socket, client, topic, {});
    } else if (event == "access_token") {
        updateToken(socket, client, channel.value(), payload);
    } else {
        reply("error", Json{{"reason", "unhandled event: " + event}});
    }
}

void RealtimeService::join(QWebSocket *socket, Client &client, const QString &topic, const QString &ref,
                           const Json &payload) {
    auto replyError = [&](const QString &reason) {
        socket->sendTextMessage(QString::fromUtf8(frame(
            topic, "phx_reply",
            Json{{"status", "error"}, {"response", Json{{"reason", reason.toStdString()}}}}, refJson(ref))));
    };
    if (!topic.startsWith("realtime:") || topic.size() == int(qstrlen("realtime:"))) {
        replyError(QStringLiteral("TopicNameRequired: You must provide a topic name"));
        return;
    }
    // A second join of the same topic replaces the first, which is closed.
    if (client.channels.contains(topic))
        closeChannel(socket, client, topic, {});

    const Json tokenValue = payload.is_object() ? payload.value("access_token", Json()) : Json();
    const QByteArray token =
        tokenValue.is_string() ? QByteArray::fromStdString(tokenValue.get<std::string>()) : QByteArray();
    const CallerCheck check = callerFromToken(token, _config.apiKey, _config.jwtSecret, nowSeconds());
    if (!check.caller) {
        replyError(tokenRefusal(check));
        return;
    }

    Channel channel;
    channel.topic = topic;
    channel.joinRef = ref;
    channel.caller = *check.caller;
    channel.token = token;
    Json echoed = Json::array();
    const Json config = payload.is_object() ? payload.value("config", Json::object()) : Json::object();
    const Json changes = config.is_object() ? config.value("postgres_changes", Json::array()) : Json::array();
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
            const TableInfo *table = binding.table == "*" ? nullptr : _catalog.table(binding.table);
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
    client.channels.insert(topic, channel);
    socket->sendTextMessage(QString::fromUtf8(
        frame(topic, "phx_reply", Json{{"status", "ok"}, {"response", Json{{"postgres_changes", echoed}}}},
              refJson(ref))));
    sendSubscribed(socket, channel);
}

void RealtimeService::sendSubscribed(QWebSocket *socket, const Channel &channel) {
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
    socket->sendTextMessage(QString::fromUtf8(frame(channel.topic, "system", payload, nullptr)));
}

void RealtimeService::updateToken(QWebSocket *socket, Client &client, Channel &channel, const Json &payload) {
    const Json tokenValue = payload.is_object() ? payload.value("access_token", Json()) : Json();
    if (!tokenValue.is_string())
        return;
    const QByteArray token = QByteArray::fromStdString(tokenValue.get<std::string>());
    if (token == channel.token || token.startsWith("sb_"))
        return;
    const CallerCheck check = callerFromToken(token, _config.apiKey, _config.jwtSecret, nowSeconds());
    if (!check.caller) {
        closeChannel(socket, client, channel.topic, tokenRefusal(check).section(": ", 1));
        return;
    }
    channel.caller = *check.caller;
    channel.token = token;
    sendSubscribed(socket, channel);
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
        socket->sendTextMessage(QString::fromUtf8(frame(topic, "system", payload, nullptr)));
    }
    socket->sendTextMessage(
        QString::fromUtf8(frame(topic, "phx_close", Json::object(), refJson(channel->joinRef))));
    client.channels.remove(topic);
}

void RealtimeService::sweep() {
    const qint64 now = nowMs();
    const QList<QWebSocket *> sockets = _clients.keys();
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
            }
        }
    }
}

void RealtimeService::connectListener() {
    _listener.close();
    if (!_listener.ensureConnected() || !_listener.exec("LISTEN kb_realtime").ok()) {
        _listener.close();
        if (!_reconnectTimer.isActive())
            _reconnectTimer.start();
        return;
    }
    _reconnectTimer.stop();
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
    _reconnectTimer.start();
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
    deliver(change);
}

void RealtimeService::deliver(const Change &change) {
    const TableInfo *table = _catalog.table(change.table);
    if (!table || change.schema != "public")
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

    const QList<QWebSocket *> sockets = _clients.keys();
    for (QWebSocket *socket : sockets) {
        for (const Channel &channel : _clients[socket].channels) {
            QByteArray record;
            const std::optional<QList<qint64>> ids = matchingIds(change, channel, &record);
            if (!ids || ids->isEmpty())
                continue;
            QByteArray idList;
            for (qint64 id : *ids)
                idList += (idList.isEmpty() ? "" : ",") + QByteArray::number(id);
            Json head;
            head["topic"] = channel.topic.toStdString();
            const QByteArray data =
                "{\"schema\":\"public\",\"table\":" + toJsonBytes(Json(change.table.toStdString())) +
                ",\"commit_timestamp\":\"" + change.committedAt + "\",\"type\":\"" + change.op.toUtf8() +
                "\",\"columns\":" + toJsonBytes(columns) + (record.isEmpty() ? "" : ",\"record\":" + record) +
                (oldRecord.isEmpty() ? "" : ",\"old_record\":" + oldRecord) + ",\"errors\":null}";
            const QByteArray message = "{\"topic\":" + toJsonBytes(head["topic"]) +
                                       ",\"event\":\"postgres_changes\",\"payload\":{\"ids\":[" + idList +
                                       "],\"data\":" + data + "},\"ref\":null}";
            socket->sendTextMessage(QString::fromUtf8(message));
        }
    }
}

std::optional<QList<qint64>> RealtimeService::matchingIds(const Change &change, const Channel &channel,
                                                          QByteArray *record) {
    QList<const Binding *> candidates;
    for (const Binding &binding : channel.bindings) {
        if (binding.valid && (binding.event == "*" || binding.event == change.op) &&
            (binding.table == "*" || binding.table == change.table))
            candidates.append(&binding);
    }
    if (candidates.isEmpty())
        return std::nullopt;
    const TableInfo *table = _catalog.table(change.table);
    if (!table || !table->hasColumn("id"))
        return std::nullopt;

    // One statement per subscriber: the row as its role may see it, and whether each filter holds.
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
            {change.table.toUtf8(), channel.caller.role});
        if (!policies.ok() || policies.rows() == 0)
            return std::nullopt;
        const QByteArray visible = policies.value(0, 0) == "t"
                                       ? "(" + policies.value(0, 1) + ") AND (" + policies.value(0, 2) + ")"
                                       : QByteArray("true");
        builder.params.append(change.oldRow);
        source = "SELECT has_table_privilege(" + builder.bind(change.table) + "::text, 'SELECT') AND (" +
                 visible + "), NULL::text";
        builder.sql = " FROM json_populate_record(NULL::" + target + ", $1::json) AS _t";
        // Policy expressions name the table's columns unqualified; _t is the only relation in scope.
    } else {
        builder.params.append(QByteArray()); // $1: the id, set below
        try {
            const Json row = parseJson(change.newRow);
            builder.params[0] = jsonText(row.value("id", Json())).toUtf8();
        } catch (const std::exception &) {
            return std::nullopt;
        }
        source = "SELECT true, to_json(_t)::text";
        builder.sql = " FROM " + target + " AS _t WHERE _t.id = $1";
    }
    QByteArray filterColumns;
    for (const Binding *binding : candidates) {
        if (binding->filter.isEmpty()) {
            filterColumns += ", true";
            continue;
        }
        SqlBuilder condition;
        condition.params = builder.params;
        if (buildFilter(binding->filterColumn, binding->filterExpression, *table, condition))
            return std::nullopt;
        builder.params = condition.params;
        filterColumns += ", coalesce((" + condition.sql.mid(int(qstrlen(" WHERE "))) + "), false)";
    }
    const QByteArray sql = source + filterColumns + builder.sql;
    const PgResult result = runAs(_db, channel.caller, sql.constData(), builder.params);
    if (!result.ok()) {
        qWarning("realtime: visibility check failed: %s", result.message().constData());
        return std::nullopt;
    }
    if (result.rows() == 0 || result.value(0, 0) != "t")
        return std::nullopt;
    QList<qint64> ids;
    for (qsizetype i = 0; i < candidates.size(); ++i) {
        if (result.value(0, int(i) + 2) == "t" && !ids.contains(candidates[i]->id))
            ids.append(candidates[i]->id);
    }
    if (change.op != "DELETE")
        *record = result.value(0, 1);
    return ids;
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
