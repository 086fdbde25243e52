#pragma once

// Helpers shared by the gateway tests: hand-made JWTs and a blocking Phoenix v1 client.

#include "support/localbackend.h"

#include <QList>
#include <QObject>
#include <QTimer>
#include <QWebSocket>
#include <functional>

namespace kb::test {

QByteArray signHs256(const kb::Json &claims, const QByteArray &secret);
// Claims decoded from a token's middle part (no check).
kb::Json jwtClaims(const QByteArray &token);

// public.gw_notes: a table of the tests' own with the contract's shape (owner column defaulting to
// auth.uid(), row-level security by owner, changes written to the realtime outbox).
void createNotesTable(LocalBackend &backend);

// Sends raw bytes to the gateway on a fresh connection and collects what comes back until the gateway
// closes the connection or `timeoutMs` passes (then `timedOut` is set).
struct RawExchange {
    QByteArray received;
    bool closedByPeer = false;
    bool timedOut = false;
    int status() const; // of the first answer, 0 without one
};
RawExchange rawExchange(const LocalBackend &backend, const QByteArray &bytes, int timeoutMs = 5000);

// The gateway program the tests start by hand: this build's, or KB_TEST_GATEWAY_BIN.
QString gatewayProgram();

// Resident memory of a process (VmRSS) and its peak (VmHWM), in KiB; 0 when unknown.
qint64 residentKiB(qint64 pid);
qint64 peakResidentKiB(qint64 pid);
// Processor time (user and system) a process has used so far, in milliseconds; -1 when unknown.
qint64 processorMs(qint64 pid);
// Waits until the process uses (next to) no processor time for half a second; false if it never does
// within the time.
bool waitUntilIdle(qint64 pid, int timeoutMs);
// Under AddressSanitizer a process's resident memory is mostly the sanitizer's: its quarantine of freed
// blocks (256 MiB) and its shadow memory. A bound on the gateway's memory is checked only without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool residentMemoryIsTheGateways = false;
#else
inline constexpr bool residentMemoryIsTheGateways = true;
#endif

// Phoenix frames in the two serializations the hosted service speaks. Frames received are turned into
// the 1.0.0 object shape (topic, event, payload, ref, and join_ref when present) whatever the version.
class PhoenixClient : public QObject {
    Q_OBJECT
public:
    enum class Version { v1, v2 };
    explicit PhoenixClient(LocalBackend &backend, Version version = Version::v1, QObject *parent = nullptr);
    // The frames as they came, before the conversion (for checking the 2.0.0 array shape).
    QList<QByteArray> rawFrames() const { return _raw; }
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
    Version _version;
    QList<QByteArray> _raw;
    QWebSocket _socket;
    QList<kb::Json> _frames;
    int _ref = 0;
    QTimer _heartbeat;
};

} // namespace kb::test
