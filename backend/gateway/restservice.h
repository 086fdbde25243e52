#pragma once

// /rest/v1/<table>: the PostgREST subset the clients use, each request run as its caller.

#include "gateway/catalog.h"
#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/postgrest.h"

namespace kb::gateway {

class PgConnection;
class SessionRegistry;
class PgResult;
struct Caller;

class RestService {
public:
    RestService(const GatewayConfig &config, PgConnection &db, Catalog &catalog, SessionRegistry &sessions)
        : _config(config), _db(db), _catalog(catalog), _sessions(sessions) {}

    HttpResponse handle(const HttpRequest &request, const QString &tableName);

private:
    HttpResponse read(const HttpRequest &request, const Caller &caller, const TableInfo &table, bool single);
    HttpResponse insert(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                        bool single);
    HttpResponse update(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                        bool single);
    HttpResponse remove(const HttpRequest &request, const Caller &caller, const TableInfo &table,
                        bool single);
    // Runs "WITH _w AS (<statement> RETURNING …) SELECT count, json" or the bare statement (return=minimal).
    HttpResponse write(const Caller &caller, const QByteArray &statement, const PgParams &params,
                       const QByteArray &returning, bool representation, bool single, int successStatus,
                       int minimalStatus);

    const GatewayConfig &_config;
    PgConnection &_db;
    Catalog &_catalog;
    SessionRegistry &_sessions;
};

HttpResponse restError(const RestError &error);
HttpResponse databaseError(const PgResult &result, bool authenticated);

} // namespace kb::gateway
