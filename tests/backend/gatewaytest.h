#pragma once

// Helpers shared by the gateway tests: hand-made JWTs and a blocking Phoenix v1 client.

#include "support/localbackend.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QWebSocket>
#include <functional>

namespace kb::test {

// The development JWT secret from backend/config/local.env (the tests forge tokens with it).
QByteArray developmentJwtSecret();
QByteArray signHs256(const kb::Json &claims, const QByteArray &secret);
// Claims decoded from a token's middle part (no check).
kb::Json jwtClaims(const QByteArray &token);

// public.gw_notes: a table of the tests' own with the contract's shape (owner column defaulting to
// auth.uid(), row-level security by owner, changes written to the realtime outbox).
void createNotesTable(LocalBackend &backend);

class PhoenixClient : public QObject {
    Q_OBJECT
public:
    explicit PhoenixClient(LocalBackend &backend, QObject *parent = nullptr);
    // Heartbeats go out every second unless switched off (to let the server see an idle socket).
    void setHeartbeat(bool on);

    bool open(const QByteArray &apiKey = {});
    bool isOpen() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void close() { _socket.close(); }
    // Sends a frame; returns its ref.
    QString send(const QString &topic, const QString &event, const kb::Json &payload,
                 const QString &joinRef = {});
    // Joins with postgres_changes bindings (array of {event, schema, table[, filter]}); returns the join
    // reply.
    kb::Json join(const QString &topic, const kb::Json &bindings, const QByteArray &accessToken);
    // Waits for the first unread frame matching the predicate; consumes it. Null JSON on time-out.
    kb::Json waitFor(const std::function<bool(const kb::Json &)> &match, int timeoutMs = 5000);
    kb::Json waitForEvent(const QString &topic, const QString &event, int timeoutMs = 5000);
    kb::Json waitForReply(const QString &ref, int timeoutMs = 5000);
    // Every frame received so far and not yet consumed.
    QList<kb::Json> pending() const { return _frames; }
    void drain(int ms);
    QWebSocket &socket() { return _socket; }

private:
    LocalBackend &_backend;
    QWebSocket _socket;
    QList<kb::Json> _frames;
    int _ref = 0;
    QTimer _heartbeat;
};

} // namespace kb::test
