#pragma once

// The HTTP/1.1 subset the gateway speaks: requests with a Content-Length body, keep-alive, and the
// hand-off of WebSocket upgrades. Our own server (rather than Qt HttpServer 6.4) because it must
// answer custom statuses and headers, cap body sizes before reading them, and pass upgrades on.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QThread;

namespace kb::gateway {

using QueryItems = QList<QPair<QString, QString>>;

// Splits "a=1&b=x+y" into decoded pairs; '+' is a space, as form and URLSearchParams encodings write it.
QueryItems parseQuery(const QByteArray &encoded);
QString queryValue(const QueryItems &items, const QString &name);
bool hasQueryItem(const QueryItems &items, const QString &name);

struct HttpRequest {
    QByteArray method;
    QString path; // percent-decoded
    QByteArray rawQuery;
    QueryItems query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &lowerName) const { return headers.value(lowerName); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);
    static HttpResponse json(int status, const QByteArray &body);
    static HttpResponse html(int status, const QByteArray &body);
    static HttpResponse redirect(const QByteArray &location);
    static HttpResponse empty(int status);
};

QByteArray reasonPhrase(int status);

// Serves the connections handed to it, on the thread it lives in.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Decides on a WebSocket upgrade before the handshake: returns an error response to refuse it, or a
    // response with status 0 to accept (the socket is then handed to upgradeAccepted).
    using UpgradeCheck = std::function<HttpResponse(const HttpRequest &)>;

    HttpServer(qint64 maxBodyBytes, Handler handler, UpgradeCheck upgradeCheck, QThread *upgradeThread);

    void adopt(qintptr descriptor);

signals:
    // The socket still holds the untouched handshake request and already lives on the upgrade thread.
    void upgradeAccepted(QTcpSocket *socket);

private:
    void onReadyRead(QTcpSocket *socket);
    void send(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow = true);
    void drain(QTcpSocket *socket, qint64 bytes);

    qint64 _maxBodyBytes;
    Handler _handler;
    UpgradeCheck _upgradeCheck;
    QThread *_upgradeThread;
};

// Accepts on 127.0.0.1 and spreads connections over worker threads, each with its own handler (and so
// its own database connection): requests of different clients then wait on the database in parallel.
class HttpListener : public QObject {
    Q_OBJECT
public:
    HttpListener(qint64 maxBodyBytes, QObject *parent = nullptr);
    ~HttpListener() override;

    // Binds, then starts `workers` threads with a handler each from the factory (called here).
    bool listen(quint16 port, int workers, const std::function<HttpServer::Handler()> &handlerFactory,
                HttpServer::UpgradeCheck upgradeCheck);
    quint16 port() const;
    QString errorString() const;

signals:
    void upgradeAccepted(QTcpSocket *socket);

private:
    qint64 _maxBodyBytes;
    QTcpServer *_server;
    QList<QThread *> _threads;
    QList<HttpServer *> _workers;
    int _next = 0;
};

} // namespace kb::gateway
