#pragma once

// Background load for soak tests and benchmarks: many realtime sockets joined to a channel, and many
// HTTP connections that send a request head one byte at a time and never finish it (reopened when the
// gateway drops them). Runs on the thread it lives on; start() and stop() are called on that thread.

#include "support/localbackend.h"

#include <QList>
#include <QObject>
#include <QTimer>

class QTcpSocket;
class QWebSocket;

namespace kb::test {

class SoakLoad : public QObject {
    Q_OBJECT
public:
    SoakLoad(const LocalBackend &backend, QByteArray accessToken, int sockets, int slowConnections,
             QObject *parent = nullptr);
    ~SoakLoad() override;

    // Opens every socket and joins its channel, then opens the slow connections. Blocks (spinning this
    // thread's loop) until all sockets are joined or timeoutMs passes; false with a reason on failure.
    bool start(int timeoutMs, QString *error);
    void stop();

    int joinedSockets() const { return _joined; }
    int openSlowConnections() const;
    int slowConnectionsDropped() const { return _dropped; } // by the gateway, each then reopened
    qint64 changesReceived() const { return _changes; }     // postgres_changes frames, all sockets

private:
    void openSlow(int index);
    void dripSlow();

    QUrl _url;
    QByteArray _key;
    QByteArray _token;
    int _socketCount;
    int _slowCount;
    QList<QWebSocket *> _sockets;
    QList<QTcpSocket *> _slow;
    QTimer _drip;
    int _joined = 0;
    int _dropped = 0;
    qint64 _changes = 0;
    bool _stopping = false;
};

} // namespace kb::test
