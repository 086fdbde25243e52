#pragma once

// A private local backend for integration tests: PostgreSQL and the gateway in a temporary folder on
// free loopback ports, started by scripts/local-backend and stopped (by pid) when the object goes.
//
//   kb::test::LocalBackend backend;            // blocks until both are ready
//   QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
//   const auto alice = backend.signInAs("alice@example.com");   // a real session, no browser
//   backend.runSql("update public.kbs set name = $1", {"x"});   // as the database superuser
//
// All calls block (they spin a local event loop), so they work from QtTest slots and next to
// QCoro::waitFor. Needs a QCoreApplication.

#include "json/json.h"
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <stdexcept>

class QNetworkAccessManager;

namespace kb::test {

struct TestSession {
    QByteArray accessToken;
    QByteArray refreshToken;
    QString userId;
    QString email;
    kb::Json json; // the token endpoint's answer, as a client would store it
};

struct HttpResult {
    int status = 0;                        // 0: no answer (connection refused, time-out)
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
    kb::Json json() const { return kb::parseJson(body); }
};

class LocalBackend {
public:
    struct Options {
        int jwtExpirySeconds = 0;            // 0: the configured default
        QHash<QString, QString> environment; // more KB_… settings for the gateway and the worker
                                             // (KB_GATEWAY_PORT: any free port unless given)
        bool researchWorker = false;         // start the research worker too (KB_WORKER_… settings)
        // Another build of the gateway (a benchmark's reference); empty: KB_TEST_GATEWAY_BIN, or this
        // build's.
        QString gatewayBinary;
    };

    LocalBackend();
    explicit LocalBackend(Options options);
    ~LocalBackend();
    LocalBackend(const LocalBackend &) = delete;
    LocalBackend &operator=(const LocalBackend &) = delete;

    bool isReady() const { return _ready; }
    QString errorString() const { return _error; }

    QUrl url() const { return _url; }
    QByteArray key() const { return _key; }
    QUrl siteUrl() const { return _siteUrl; }
    QString stateDir() const { return _dir ? _dir->path() : QString(); }
    QString gatewayLog() const;
    // The secret this instance signs its access tokens with (tests forge tokens with it).
    QByteArray jwtSecret() const;
    // The gateway's process id (to watch its memory, or to signal it).
    qint64 gatewayPid() const;

    // Signs in through the authorize/sign-in page/token exchange over HTTP; creates the user first time.
    // Throws std::runtime_error when a step fails.
    TestSession signInAs(const QString &email);

    // One statement as the database superuser with $1… bound to params (nullptr QString = NULL).
    // Returns the rows as texts (NULL as a null QString). Throws std::runtime_error on an SQL error.
    QList<QStringList> runSql(const QString &sql, const QStringList &params = {});
    // Several statements without parameters (set-up scripts). Throws std::runtime_error on an error.
    void runSqlScript(const QString &sql);

    // A plain HTTP request to the gateway (path and query relative to url()), with apikey set unless
    // headers name one. token, when given, goes into Authorization: Bearer.
    HttpResult request(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                       const QByteArray &token = {}, const QHash<QByteArray, QByteArray> &headers = {});

    // Resilience helpers: the gateway comes back on the same port; PostgreSQL keeps its data.
    bool restartGateway();
    bool stopGateway();
    bool startGateway();
    bool restartPostgres();
    void stop();

    // The research worker (with Options::researchWorker): stop it cleanly, kill it as a crash would, start
    // it again; its log; a libpq connection string as its role, kb_research_worker.
    bool stopWorker();
    bool killWorker();
    bool startWorker();
    QString workerLog() const;
    QByteArray workerConninfo() const;

    // libpq connection string for the database superuser (benchmarks, direct listeners).
    QByteArray conninfo() const;

private:
    bool runScript(const QStringList &arguments, const QHash<QString, QString> &extraEnvironment,
                   QByteArray *out);

    Options _options;
    std::unique_ptr<QNetworkAccessManager> _network;
    std::unique_ptr<QTemporaryDir> _dir;
    bool _ready = false;
    QString _error;
    QUrl _url;
    QByteArray _key;
    QUrl _siteUrl;
    QByteArray _fixedSecret; // set when another build of the gateway runs
};

} // namespace kb::test
