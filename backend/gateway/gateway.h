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
    HttpResponse route(const HttpRequest &request);

    GatewayConfig _config;
    PgConnection _db;
    Catalog _catalog;
    HttpServer _http;
    AuthService _auth;
    RestService _rest;
    SiteService _site;
    RealtimeService _realtime;
};

} // namespace kb::gateway
