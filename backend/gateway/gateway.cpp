#include "gateway/gateway.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>

namespace kb::gateway {

namespace {

// What one worker thread needs to answer requests: its own database connection and the services on it.
struct WorkerServices {
    WorkerServices(const GatewayConfig &config, const QString &baseUrl)
        : db(config.conninfo), catalog(db), auth(config, db), rest(config, db, catalog), site(config) {
        auth.setBaseUrl(baseUrl);
    }
    PgConnection db;
    Catalog catalog;
    AuthService auth;
    RestService rest;
    SiteService site;
};

HttpResponse route(WorkerServices &services, const HttpRequest &request) {
    const QString &path = request.path;
    if (path.startsWith("/auth/v1/"))
        return services.auth.handle(request, path.mid(int(qstrlen("/auth/v1"))));
    if (path.startsWith("/rest/v1/")) {
        const QString table = path.mid(int(qstrlen("/rest/v1/")));
        if (!table.isEmpty() && !table.contains('/'))
            return services.rest.handle(request, table);
    }
    if (path == "/health")
        return HttpResponse::json(200, "{\"status\":\"ok\"}");
    if (auto page = services.site.handle(request))
        return *page;
    return HttpResponse::json(404, "{\"message\":\"no Route matched with those values\"}");
}

} // namespace

Gateway::Gateway(GatewayConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)), _db(_config.conninfo), _catalog(_db),
      _http(_config.maxBodyBytes), _realtime(_config, _db, _catalog) {
    connect(&_http, &HttpListener::upgradeAccepted, this,
            [this](QTcpSocket *socket) { _realtime.accept(socket); });
}

HttpServer::Handler Gateway::makeHandler(const QString &baseUrl) const {
    auto services = std::make_shared<WorkerServices>(_config, baseUrl);
    return [services](const HttpRequest &request) { return route(*services, request); };
}

bool Gateway::start(QString *error) {
    if (_config.apiKey.isEmpty() || _config.jwtSecret.size() < 32) {
        *error =
            QStringLiteral("KB_BACKEND_KEY must be set and KB_JWT_SECRET must have at least 32 characters");
        return false;
    }
    if (!_db.ensureConnected()) {
        *error =
            QStringLiteral("cannot connect to the database: %1").arg(QString::fromUtf8(_db.errorMessage()));
        return false;
    }
    if (!applySqlFiles(error))
        return false;
    _catalog.reload();
    // The base URL (token issuer) names the port, which is known once bound: the handlers come after.
    const bool listening = _http.listen(
        _config.port, _config.workers,
        [this] { return makeHandler(QStringLiteral("http://127.0.0.1:%1").arg(_http.port())); },
        [this](const HttpRequest &request) { return _realtime.checkUpgrade(request); });
    if (!listening) {
        *error =
            QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(_config.port).arg(_http.errorString());
        return false;
    }
    _realtime.start();
    return true;
}

bool Gateway::applySqlFiles(QString *error) {
    // Each file once, in name order, each in its own transaction; the record of applied files lives in a
    // schema of its own that the request roles cannot see.
    const PgResult setup =
        _db.execScript("CREATE SCHEMA IF NOT EXISTS kb_gateway;"
                       "REVOKE ALL ON SCHEMA kb_gateway FROM public;"
                       "CREATE TABLE IF NOT EXISTS kb_gateway.applied_files ("
                       "  name text PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())");
    if (!setup.ok()) {
        *error = QString::fromUtf8(setup.message());
        return false;
    }
    const QStringList files = QDir(_config.sqlDir).entryList({"*.sql"}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const PgResult applied =
            _db.exec("SELECT 1 FROM kb_gateway.applied_files WHERE name = $1", {name.toUtf8()});
        if (!applied.ok()) {
            *error = QString::fromUtf8(applied.message());
            return false;
        }
        if (applied.rows() > 0)
            continue;
        QFile file(QDir(_config.sqlDir).filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1").arg(file.fileName());
            return false;
        }
        PgTransaction transaction(_db);
        const PgResult result = _db.execScript(file.readAll());
        if (!result.ok()) {
            *error = QStringLiteral("%1: %2").arg(name, QString::fromUtf8(result.message()));
            if (!result.detail().isEmpty())
                *error += " (" + QString::fromUtf8(result.detail()) + ")";
            return false;
        }
        _db.exec("INSERT INTO kb_gateway.applied_files (name) VALUES ($1)", {name.toUtf8()});
        const PgResult committed = transaction.commit();
        if (!committed.ok()) {
            *error = QStringLiteral("%1: %2").arg(name, QString::fromUtf8(committed.message()));
            return false;
        }
        qInfo("applied %s", qPrintable(name));
    }
    return true;
}

} // namespace kb::gateway
