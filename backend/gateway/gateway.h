#pragma once

// The local backend's single process: one HTTP server on loopback routing to auth, REST, realtime and
// the site pages. Request threads each have their own database connection; realtime runs on a thread
// of its own; this thread accepts connections, applies the schema and prunes sign-in state.

#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/pg.h"
#include "gateway/sessions.h"

#include <QObject>
#include <QThread>
#include <QTimer>

namespace kb::gateway {

class RealtimeService;

class Gateway : public QObject {
    Q_OBJECT
public:
    explicit Gateway(GatewayConfig config, QObject *parent = nullptr);
    ~Gateway() override;

    // Connects, applies the SQL files a fresh database lacks, and listens. False with a message on failure.
    bool start(QString *error);
    quint16 port() const { return _http.port(); }

private:
    bool applySqlFiles(QString *error);
    HttpServer::Handler makeHandler(const QString &baseUrl);
    void pruneSignInState();

    GatewayConfig _config;
    PgConnection _db; // schema set-up and pruning, on this thread
    SessionRegistry _sessions;
    HttpListener _http;
    QThread _realtimeThread;
    RealtimeService *_realtime; // lives on _realtimeThread
    QTimer _pruneTimer;
};

} // namespace kb::gateway
