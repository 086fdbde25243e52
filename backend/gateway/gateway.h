#pragma once

// The local backend's single process: one HTTP server on loopback routing to auth, REST, realtime and
// the site pages, over one database connection for requests and one for notifications.

#include "gateway/authservice.h"
#include "gateway/catalog.h"
#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/pg.h"
#include "gateway/realtimeservice.h"
#include "gateway/restservice.h"
#include "gateway/siteservice.h"

#include <QObject>

namespace kb::gateway {

class Gateway : public QObject {
    Q_OBJECT
public:
    explicit Gateway(GatewayConfig config, QObject *parent = nullptr);

    // Connects, applies the SQL files a fresh database lacks, and listens. False with a message on failure.
    bool start(QString *error);
    quint16 port() const { return _http.port(); }

private:
    bool applySqlFiles(QString *error);
    HttpServer::Handler makeHandler(const QString &baseUrl) const;

    GatewayConfig _config;
    PgConnection _db; // schema set-up and realtime, on this thread
    Catalog _catalog;
    HttpListener _http;
    RealtimeService _realtime;
};

} // namespace kb::gateway
