#include "gateway/gateway.h"

#include "gateway/authservice.h"
#include "gateway/catalog.h"
#include "gateway/realtimeservice.h"
#include "gateway/restservice.h"
#include "gateway/siteservice.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>

namespace kb::gateway {

namespace {

// What one worker thread needs to answer requests: its own database connection and the services on it.
struct WorkerServices {
    WorkerServices(const GatewayConfig &config, SessionRegistry &sessions, const QString &baseUrl)
        : db(config.conninfo), catalog(db, config.catalogMissMs), auth(config, db, sessions),
          rest(config, db, catalog, sessions), site(config) {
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

// Nothing a request brings may end the process: a failure is logged and answered in the shape of the
// service that was asked.
HttpResponse guardedRoute(WorkerServices &services, const HttpRequest &request) {
    try {
        return route(services, request);
    } catch (const std::exception &error) {
        qWarning("gateway: %s %s failed: %s", request.method.constData(), qPrintable(request.path),
                 error.what());
    } catch (...) {
        qWarning("gateway: %s %s failed", request.method.constData(), qPrintable(request.path));
    }
    if (request.path.startsWith("/rest/v1/"))
        return restError({500, "XX000", QStringLiteral("Internal server error")});
    if (request.path.startsWith("/auth/v1/")) {
        HttpResponse response = HttpResponse::json(
            500, "{\"code\":500,\"error_code\":\"unexpected_failure\",\"msg\":\"Internal server error\"}");
        response.setHeader("x-sb-error-code", "unexpected_failure");
        return response;
    }
    return HttpResponse::json(500, "{\"message\":\"Internal server error\"}");
}

HttpLimits limitsOf(const GatewayConfig &config) {
    HttpLimits limits;
    limits.maxBodyBytes = config.maxBodyBytes;
    limits.headTimeoutMs = config.httpHeadTimeout * 1000;
    limits.bodyTimeoutMs = config.httpBodyTimeout * 1000;
    limits.idleTimeoutMs = config.httpIdleTimeout * 1000;
    limits.maxConnections = config.maxConnections;
    return limits;
}

} // namespace

Gateway::Gateway(GatewayConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)), _db(_config.conninfo), _sessions(_config.sessionCacheMs),
      _http(limitsOf(_config)), _realtime(new RealtimeService(_config, _sessions)) {
    _realtimeThread.setObjectName(QStringLiteral("realtime"));
    _realtime->moveToThread(&_realtimeThread);
    connect(&_realtimeThread, &QThread::finished, _realtime, &QObject::deleteLater);
    connect(&_http, &HttpListener::upgradeAccepted, _realtime,
            [this](QTcpSocket *socket) { _realtime->accept(socket); });
    connect(&_pruneTimer, &QTimer::timeout, this, &Gateway::pruneSignInState);
}

Gateway::~Gateway() {
    _realtimeThread.quit();
    _realtimeThread.wait();
}

HttpServer::Handler Gateway::makeHandler(const QString &baseUrl) {
    auto services = std::make_shared<WorkerServices>(_config, _sessions, baseUrl);
    return [services](const HttpRequest &request) { return guardedRoute(*services, request); };
}

bool Gateway::start(QString *error) {
    if (const QString problem = _config.problem(); !problem.isEmpty()) {
        *error = problem;
        return false;
    }
    if (!_db.ensureConnected()) {
        *error =
            QStringLiteral("cannot connect to the database: %1").arg(QString::fromUtf8(_db.errorMessage()));
        return false;
    }
    if (!applySqlFiles(error))
        return false;
    _realtimeThread.start();
    QMetaObject::invokeMethod(_realtime, &RealtimeService::start, Qt::BlockingQueuedConnection);
    // The base URL (token issuer) names the port, which is known once bound: the handlers come after.
    RealtimeService *realtime = _realtime;
    const bool listening = _http.listen(
        _config.port, _config.workers,
        [this] { return makeHandler(QStringLiteral("http://127.0.0.1:%1").arg(_http.port())); },
        [realtime](const HttpRequest &request) { return realtime->checkUpgrade(request); }, &_realtimeThread);
    if (!listening) {
        *error =
            QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(_config.port).arg(_http.errorString());
        return false;
    }
    pruneSignInState();
    _pruneTimer.start(_config.authPruneInterval * 1000);
    return true;
}

void Gateway::pruneSignInState() {
    // Sign-ins never finished (their page or code ran out long ago) and refresh tokens spent long ago.
    _db.exec("DELETE FROM auth.flow_state WHERE created_at < now() - make_interval(secs => $1)",
             {QByteArray::number(600 + _config.authCodeExpiry)});
    _db.exec(
        "DELETE FROM auth.refresh_tokens WHERE revoked AND revoked_at < now() - make_interval(secs => $1)",
        {QByteArray::number(std::max(_config.refreshTokenRetention, _config.refreshReuseInterval))});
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
