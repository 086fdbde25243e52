#pragma once

// The HTTP/1.1 subset the gateway speaks: requests with a Content-Length body, keep-alive, and the
// hand-off of WebSocket upgrades. Our own server (rather than Qt HttpServer 6.4) because it must
// answer custom statuses and headers, cap body sizes before reading them, and pass upgrades on.
//
// Request heads are read strictly (see parseRequestHead): anything a standard-conforming client would
// not send is refused with 400 rather than guessed at, so that no two readers of one request can
// disagree about where it ends.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <atomic>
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
    QByteArray version; // HTTP/1.1 or HTTP/1.0
    QString path;       // percent-decoded
    QByteArray rawQuery;
    QueryItems query;
    QHash<QByteArray, QByteArray> headers; // names in lower case; repeated fields joined with ", "
    QByteArray body;

    QByteArray header(const QByteArray &lowerName) const { return headers.value(lowerName); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString bodyFile; // when set, the body is this file, sent from disk piece by piece

    HttpResponse &setHeader(const QByteArray &name, const QByteArray &value);
    static HttpResponse json(int status, const QByteArray &body);
    static HttpResponse html(int status, const QByteArray &body);
    static HttpResponse redirect(const QByteArray &location);
    static HttpResponse empty(int status);
};

QByteArray reasonPhrase(int status);

// Reads a complete request head (request line and header fields, without the empty line that ends
// it). Returns 0 and fills method, version, path, query and headers; or the status to refuse it with
// (400 malformed, 431 too many fields, 501 unknown transfer coding, 505 unknown version) and a reason.
int parseRequestHead(const QByteArray &head, HttpRequest *request, QByteArray *reason);

// Finds the end of a request head in bytes that arrive piece by piece. Each call looks only at the
// bytes added since the last one (and the three before them), so a head that arrives a byte at a time
// costs what it costs when it arrives whole: the head is read once, not again on every arrival.
class HeadScanner {
public:
    enum class Result { incomplete, complete, tooLarge, bareLf };
    // `buffer` holds every byte of this head received so far and has grown since the last call.
    Result scan(const QByteArray &buffer, qsizetype maxBytes);
    qsizetype headEnd() const { return _end; } // where "\r\n\r\n" starts, once complete
    qsizetype bytesExamined() const { return _examined; }
    void reset() {
        _scanned = 0;
        _end = -1;
    }

private:
    qsizetype _scanned = 0; // bytes of the buffer already looked at
    qsizetype _end = -1;
    qsizetype _examined = 0; // over the scanner's life
};

struct HttpLimits {
    qint64 maxBodyBytes = 8 * 1024 * 1024;
    int headTimeoutMs = 10000;
    int bodyTimeoutMs = 30000;
    int idleTimeoutMs = 60000;
    int maxConnections = 512;
};

// Serves the connections handed to it, on the thread it lives in.
class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Decides on a WebSocket upgrade before the handshake: returns an error response to refuse it, or a
    // response with status 0 to accept (the socket is then handed to upgradeAccepted).
    using UpgradeCheck = std::function<HttpResponse(const HttpRequest &)>;

    HttpServer(HttpLimits limits, Handler handler, UpgradeCheck upgradeCheck, QThread *upgradeThread,
               std::atomic<int> *connections);

    void adopt(qintptr descriptor);

signals:
    // The socket still holds the untouched handshake request and already lives on the upgrade thread.
    void upgradeAccepted(QTcpSocket *socket);

private:
    friend class HttpConnection;
    HttpLimits _limits;
    Handler _handler;
    UpgradeCheck _upgradeCheck;
    QThread *_upgradeThread;
    std::atomic<int> *_connections;
};

// Accepts on 127.0.0.1 and spreads connections over worker threads, each with its own handler (and so
// its own database connection): requests of different clients then wait on the database in parallel.
// Past the connection limit a new connection is answered 503 at once and closed.
class HttpListener : public QObject {
    Q_OBJECT
public:
    HttpListener(HttpLimits limits, QObject *parent = nullptr);
    ~HttpListener() override;

    // Binds, then starts `workers` threads with a handler each from the factory (called here). Accepted
    // upgrades are handed over on upgradeThread.
    bool listen(quint16 port, int workers, const std::function<HttpServer::Handler()> &handlerFactory,
                HttpServer::UpgradeCheck upgradeCheck, QThread *upgradeThread);
    quint16 port() const;
    QString errorString() const;
    int openConnections() const { return _connections.load(); }

signals:
    void upgradeAccepted(QTcpSocket *socket);

private:
    HttpLimits _limits;
    QTcpServer *_server;
    QList<QThread *> _threads;
    QList<HttpServer *> _workers;
    int _next = 0;
    std::atomic<int> _connections{0};
};

} // namespace kb::gateway
