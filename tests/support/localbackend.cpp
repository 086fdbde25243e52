#include "support/localbackend.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <csignal>
#include <libpq-fe.h>
#include <vector>

namespace kb::test {
namespace {

constexpr int requestTimeoutMs = 15000;
constexpr int scriptTimeoutMs = 120000;

QByteArray base64Url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

LocalBackend::LocalBackend() : LocalBackend(Options{}) {}

LocalBackend::LocalBackend(Options options) : _options(std::move(options)) {
    if (_options.gatewayBinary.isEmpty())
        _options.gatewayBinary = qEnvironmentVariable("KB_TEST_GATEWAY_BIN");
    if (!_options.gatewayBinary.isEmpty()) {
        // Another build may not read the secret from the state folder: it gets it in the environment.
        QByteArray random(32, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), 8);
        _fixedSecret = random.toHex();
    }
    // Short path: PostgreSQL's socket path must stay below ~100 characters.
    _dir = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kb-lb-XXXXXX"));
    if (!_dir->isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    QHash<QString, QString> environment = _options.environment;
    // Any free port unless the test needs the one a build points at.
    if (!environment.contains("KB_GATEWAY_PORT"))
        environment.insert("KB_GATEWAY_PORT", "0");
    QByteArray out;
    if (!runScript({"start", _dir->path()}, environment, &out))
        return;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("KB_BACKEND_URL="))
            _url = QUrl(QString::fromUtf8(line.mid(15)));
        else if (line.startsWith("KB_BACKEND_KEY="))
            _key = line.mid(15);
        else if (line.startsWith("KB_SITE_URL="))
            _siteUrl = QUrl(QString::fromUtf8(line.mid(12)));
    }
    _ready = _url.isValid() && !_key.isEmpty();
    if (!_ready)
        _error = QStringLiteral("unexpected output of scripts/local-backend: ") + QString::fromUtf8(out);
}

LocalBackend::~LocalBackend() {
    stop();
}

void LocalBackend::stop() {
    if (_dir && _dir->isValid() && QFile::exists(_dir->path() + "/pgdata")) {
        QByteArray out;
        runScript({"stop", _dir->path()}, {}, &out);
    }
    _ready = false;
}

bool LocalBackend::runScript(const QStringList &arguments, const QHash<QString, QString> &extraEnvironment,
                             QByteArray *out) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString &gateway = _options.gatewayBinary;
    environment.insert("KB_GATEWAY_BIN", gateway.isEmpty() ? QStringLiteral(KB_GATEWAY_BIN) : gateway);
    if (!gateway.isEmpty())
        environment.insert("KB_JWT_SECRET", QString::fromLatin1(_fixedSecret));
    environment.insert("KB_WORKER_BIN", QStringLiteral(KB_WORKER_BIN));
    environment.insert("KB_WORKER", _options.researchWorker ? "1" : "0");
    environment.insert("KB_PG_FAST", "1");
    // The instance ends with this process even when it dies without running the destructor.
    environment.insert("KB_OWNER_PID", QString::number(QCoreApplication::applicationPid()));
    if (_options.jwtExpirySeconds > 0)
        environment.insert("KB_JWT_EXPIRY", QString::number(_options.jwtExpirySeconds));
    for (auto it = _options.environment.begin(); it != _options.environment.end(); ++it)
        environment.insert(it.key(), it.value());
    for (auto it = extraEnvironment.begin(); it != extraEnvironment.end(); ++it)
        environment.insert(it.key(), it.value());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KB_SOURCE_DIR "/scripts/local-backend"), arguments);
    if (!process.waitForFinished(scriptTimeoutMs)) {
        process.kill();
        process.waitForFinished();
        _error = QStringLiteral("scripts/local-backend %1 timed out").arg(arguments.join(' '));
        return false;
    }
    *out = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        _error = QStringLiteral("scripts/local-backend %1 failed: %2")
                     .arg(arguments.join(' '), QString::fromUtf8(process.readAllStandardError()));
        return false;
    }
    return true;
}

QString LocalBackend::gatewayLog() const {
    return _dir ? QString::fromUtf8(readFile(_dir->path() + "/gateway.log")) : QString();
}

QByteArray LocalBackend::jwtSecret() const {
    if (!_fixedSecret.isEmpty())
        return _fixedSecret;
    return _dir ? readFile(_dir->path() + "/jwt-secret").trimmed() : QByteArray();
}

qint64 LocalBackend::gatewayPid() const {
    return _dir ? readFile(_dir->path() + "/gateway.pid").trimmed().toLongLong() : 0;
}

bool LocalBackend::stopGateway() {
    QByteArray out;
    return runScript({"stop-gateway", _dir->path()}, {}, &out);
}

bool LocalBackend::startGateway() {
    QByteArray out;
    return runScript({"start", _dir->path()}, {{"KB_GATEWAY_PORT", QString::number(_url.port())}}, &out);
}

bool LocalBackend::restartGateway() {
    return stopGateway() && startGateway();
}

bool LocalBackend::restartPostgres() {
    QByteArray out;
    return runScript({"restart-postgres", _dir->path()}, {}, &out);
}

bool LocalBackend::stopWorker() {
    QByteArray out;
    return runScript({"stop-worker", _dir->path()}, {}, &out);
}

bool LocalBackend::killWorker() {
    const pid_t pid = pid_t(readFile(_dir->path() + "/worker.pid").trimmed().toLongLong());
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0)
        return false;
    QElapsedTimer waited;
    waited.start();
    while (QFile::exists(QStringLiteral("/proc/%1").arg(pid)) && waited.elapsed() < 10000)
        QThread::msleep(20);
    return !QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

bool LocalBackend::startWorker() {
    QByteArray out;
    return runScript({"start", _dir->path()}, {{"KB_GATEWAY_PORT", QString::number(_url.port())}}, &out);
}

QString LocalBackend::workerLog() const {
    return _dir ? QString::fromUtf8(readFile(_dir->path() + "/worker.log")) : QString();
}

QByteArray LocalBackend::workerConninfo() const {
    const QByteArray port = readFile(_dir->path() + "/pg.port").trimmed();
    return "host=127.0.0.1 port=" + port +
           " dbname=postgres user=kb_research_worker passfile=" + _dir->path().toUtf8() +
           "/worker-pgpass connect_timeout=10";
}

QByteArray LocalBackend::conninfo() const {
    const QByteArray port = readFile(_dir->path() + "/pg.port").trimmed();
    return "host=127.0.0.1 port=" + port +
           " dbname=postgres user=postgres passfile=" + _dir->path().toUtf8() + "/pgpass connect_timeout=10";
}

QList<QStringList> LocalBackend::runSql(const QString &sql, const QStringList &params) {
    PGconn *conn = PQconnectdb(conninfo().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("runSql: cannot connect: " + message);
    }
    std::vector<QByteArray> storage;
    std::vector<const char *> values;
    for (const QString &param : params)
        storage.push_back(param.isNull() ? QByteArray() : param.toUtf8());
    for (qsizetype i = 0; i < params.size(); ++i)
        values.push_back(params[i].isNull() ? nullptr : storage[size_t(i)].constData());
    PGresult *result = PQexecParams(conn, sql.toUtf8().constData(), int(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        PQfinish(conn);
        throw std::runtime_error("runSql: " + message);
    }
    QList<QStringList> rows;
    for (int row = 0; row < PQntuples(result); ++row) {
        QStringList fields;
        for (int column = 0; column < PQnfields(result); ++column) {
            fields.append(PQgetisnull(result, row, column)
                              ? QString()
                              : QString::fromUtf8(PQgetvalue(result, row, column)));
        }
        rows.append(fields);
    }
    PQclear(result);
    PQfinish(conn);
    return rows;
}

void LocalBackend::runSqlScript(const QString &sql) {
    PGconn *conn = PQconnectdb(conninfo().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("runSqlScript: cannot connect: " + message);
    }
    PGresult *result = PQexec(conn, sql.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("runSqlScript: " + message);
}

HttpResult LocalBackend::request(const QByteArray &method, const QString &pathAndQuery,
                                 const QByteArray &body, const QByteArray &token,
                                 const QHash<QByteArray, QByteArray> &headers) {
    if (!_network) {
        _network = std::make_unique<QNetworkAccessManager>();
        _network->setCookieJar(new QNetworkCookieJar(_network.get())); // as a browser, for the sign-in page
    }
    QNetworkRequest request(QUrl(_url.toString() + pathAndQuery));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(requestTimeoutMs);
    if (!headers.contains("apikey"))
        request.setRawHeader("apikey", _key);
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token);
    if (!body.isEmpty() && !headers.contains("Content-Type"))
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (!it.value().isNull())
            request.setRawHeader(it.key(), it.value());
    }
    QNetworkReply *reply = _network->sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(requestTimeoutMs + 1000, &loop, &QEventLoop::quit);
    loop.exec();
    HttpResult result;
    if (reply->isFinished()) {
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto &[name, value] : reply->rawHeaderPairs())
            result.headers.insert(name.toLower(), value);
        result.body = reply->readAll();
    }
    reply->abort();
    delete reply;
    return result;
}

TestSession LocalBackend::signInAs(const QString &email) {
    QByteArray random(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), 8);
    const QByteArray verifier = base64Url(random);
    const QByteArray challenge = base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
    auto fail = [](const QString &step, const HttpResult &reply) {
        throw std::runtime_error(QStringLiteral("signInAs: %1 answered %2: %3")
                                     .arg(step)
                                     .arg(reply.status)
                                     .arg(QString::fromUtf8(reply.body.left(500)))
                                     .toStdString());
    };

    // The desktop app's callback is where the code goes; nothing listens there, the code is read from
    // the redirect.
    const HttpResult authorize = request(
        "GET",
        "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2F127.0.0.1%3A53682%2Fauth%2Fcallback"
        "&code_challenge=" +
            QString::fromLatin1(challenge) + "&code_challenge_method=s256");
    if (authorize.status != 302)
        fail("authorize", authorize);
    const HttpResult page = request("GET", QString::fromUtf8(authorize.headers.value("location")));
    // As a browser does: every hidden field of the form goes back, with the page's cookie (the request
    // manager's cookie jar keeps it).
    static const QRegularExpression hiddenField(
        QStringLiteral("type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\""));
    QUrlQuery form;
    for (const QRegularExpressionMatch &field : hiddenField.globalMatch(QString::fromUtf8(page.body)))
        form.addQueryItem(field.captured(1), field.captured(2));
    if (page.status != 200 || !form.hasQueryItem("flow"))
        fail("sign-in page", page);
    form.addQueryItem("email", QString::fromLatin1(QUrl::toPercentEncoding(email)));
    const HttpResult submitted =
        request("POST", "/auth/v1/signin", form.toString(QUrl::FullyEncoded).toUtf8(), {},
                {{"Content-Type", "application/x-www-form-urlencoded"}});
    const QString code =
        QUrlQuery(QUrl(QString::fromUtf8(submitted.headers.value("location")))).queryItemValue("code");
    if (submitted.status != 302 || code.isEmpty())
        fail("sign-in form", submitted);

    kb::Json exchange;
    exchange["auth_code"] = code.toStdString();
    exchange["code_verifier"] = verifier.toStdString();
    const HttpResult token = request("POST", "/auth/v1/token?grant_type=pkce", kb::toJsonBytes(exchange), {},
                                     {{"X-Supabase-Api-Version", "2024-01-01"}});
    if (token.status != 200)
        fail("token exchange", token);
    TestSession session;
    session.json = token.json();
    session.accessToken = QByteArray::fromStdString(session.json["access_token"].get<std::string>());
    session.refreshToken = QByteArray::fromStdString(session.json["refresh_token"].get<std::string>());
    session.userId = kb::toQString(session.json["user"]["id"].get<std::string>());
    session.email = kb::toQString(session.json["user"]["email"].get<std::string>());
    return session;
}

} // namespace kb::test
