#pragma once

// A scripted backend on 127.0.0.1 for the view benchmarks, so that their live lists run the program's
// whole path: the REST read of a table answered with a prepared text, and a realtime socket speaking the
// Phoenix channel protocol that joins every channel and sends the changes a benchmark writes, framed as
// the gateway frames them. SupabaseBackend is built on the real backend client over both.

#include "app/data/supabasebackend.h"
#include "supabase/realtimeclient.h"

#include "json/json.h"
#include <QHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdio>
#include <memory>
#include <vector>

namespace kb::bench {

// Answers every GET /rest/v1/<table> with the text set for that table (an empty list otherwise).
class ScriptedRest : public QObject {
public:
    ScriptedRest() {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            std::fprintf(stderr, "the REST stand-in could not listen\n");
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        });
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
    void setRows(const QString &table, QByteArray text) { _rows.insert(table, std::move(text)); }
    int reads = 0;

private:
    void _read(QTcpSocket *socket) {
        QByteArray &pending = _pending[socket];
        pending += socket->readAll();
        for (qsizetype end = pending.indexOf("\r\n\r\n"); end >= 0; end = pending.indexOf("\r\n\r\n")) {
            const QByteArray request = pending.left(end);
            pending.remove(0, end + 4);
            const QByteArray path = request.split(' ').value(1);
            const QByteArray table = path.mid(qsizetype(qstrlen("/rest/v1/"))).split('?').value(0);
            const QByteArray body = _rows.value(QString::fromUtf8(table), QByteArrayLiteral("[]"));
            ++reads;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    QTcpServer _server;
    QHash<QString, QByteArray> _rows;
    QHash<QTcpSocket *, QByteArray> _pending;
};

// Joins every channel, answers heartbeats and sends the changes it is given to the channels whose
// bindings take them.
class ScriptedRealtime : public QObject {
public:
    ScriptedRealtime() : _server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode) {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            std::fprintf(stderr, "the realtime stand-in could not listen\n");
        connect(&_server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *socket = _server.nextPendingConnection()) {
                _peer = socket;
                connect(socket, &QWebSocket::textMessageReceived, this,
                        [this](const QString &text) { _onFrame(parseJson(text.toUtf8())); });
            }
        });
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
    int joined() const { return int(_joins.size()); }

    // Sends an INSERT, UPDATE or DELETE of a row of the table (for a DELETE, `row` is the old record).
    void sendChange(const std::string &table, const std::string &type, const Json &row) {
        for (const Join &join : _joins) {
            Json ids = Json::array();
            for (const auto &[id, binding] : join.bindings) {
                if (binding.value("table", "") == table &&
                    (binding.value("event", "") == "*" || binding.value("event", "") == type))
                    ids.push_back(id);
            }
            if (ids.empty())
                continue;
            Json data{{"schema", "public"},
                      {"table", table},
                      {"commit_timestamp", "2025-03-05T09:07:00.000000+00:00"},
                      {"type", type},
                      {"columns", Json::array()}};
            data[type == "DELETE" ? "old_record" : "record"] = row;
            data["errors"] = nullptr;
            _send({{"topic", join.topic},
                   {"event", "postgres_changes"},
                   {"payload", {{"ids", std::move(ids)}, {"data", std::move(data)}}},
                   {"ref", nullptr}});
        }
    }

private:
    struct Join {
        std::string topic;
        std::vector<std::pair<qint64, Json>> bindings;
    };

    void _send(const Json &frame) {
        if (_peer)
            _peer->sendTextMessage(QString::fromUtf8(toJsonBytes(frame)));
    }

    void _onFrame(const Json &frame) {
        const std::string topic = frame.value("topic", "");
        const std::string event = frame.value("event", "");
        const Json ref = frame.value("ref", Json());
        const auto reply = [&](Json response) {
            _send({{"topic", topic},
                   {"event", "phx_reply"},
                   {"payload", {{"status", "ok"}, {"response", std::move(response)}}},
                   {"ref", ref}});
        };
        if (topic == "phoenix" || event == "access_token") {
            if (event == "heartbeat")
                reply(Json::object());
            return;
        }
        if (event == "phx_leave") {
            std::erase_if(_joins, [&](const Join &join) { return join.topic == topic; });
            reply(Json::object());
            return;
        }
        if (event != "phx_join")
            return;
        Join join{topic, {}};
        Json echoed = Json::array();
        for (const Json &binding : frame["payload"]["config"]["postgres_changes"]) {
            Json item = binding;
            item["id"] = ++_bindingId;
            join.bindings.emplace_back(_bindingId, binding);
            echoed.push_back(std::move(item));
        }
        _joins.push_back(std::move(join));
        reply({{"postgres_changes", std::move(echoed)}});
        _send({{"topic", topic},
               {"event", "system"},
               {"payload", {{"extension", "postgres_changes"}, {"status", "ok"}, {"message", "subscribed"}}},
               {"ref", nullptr}});
    }

    QWebSocketServer _server;
    QPointer<QWebSocket> _peer;
    std::vector<Join> _joins;
    qint64 _bindingId = 0;
};

// The data layer of a signed-in user "u-1" over the two stand-ins.
struct LiveFeed {
    ScriptedRest rest;
    ScriptedRealtime realtime;
    QNetworkAccessManager network;
    std::unique_ptr<supabase::RealtimeClient> client;
    std::unique_ptr<SupabaseBackend> backend;

    LiveFeed() {
        supabase::RealtimeOptions options;
        options.baseUrl = realtime.baseUrl();
        options.apiKey = QStringLiteral("bench-key");
        options.accessToken = [] { return QStringLiteral("bench-token"); };
        client = std::make_unique<supabase::RealtimeClient>(options);
        supabase::RestConnection connection;
        connection.network = &network;
        connection.baseUrl = rest.baseUrl();
        BackendServices services{supabase::PostgrestClient(connection), client.get(), {}, {}, {}};
        services.userId = [] { return std::optional<QString>(QStringLiteral("u-1")); };
        backend = std::make_unique<SupabaseBackend>(std::move(services), LogFn());
    }
};

} // namespace kb::bench
