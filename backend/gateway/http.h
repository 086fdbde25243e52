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

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    // Decides on a WebSocket upgrade before the handshake: returns an error response to refuse it, or a
    // response with status 0 to accept (the socket is then handed to upgradeAccepted).
    using UpgradeCheck = std::function<HttpResponse(const HttpRequest &)>;

    explicit HttpServer(qint64 maxBodyBytes, QObject *parent = nullptr);

    bool listen(quint16 port);
    quint16 port() const;
    QString errorString() const;

    void setHandler(Handler handler) { _handler = std::move(handler); }
    void setUpgradeCheck(UpgradeCheck check) { _upgradeCheck = std::move(check); }

signals:
    // The socket still holds the untouched handshake request.
    void upgradeAccepted(QTcpSocket *socket);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void send(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow = true);
    void drain(QTcpSocket *socket, qint64 bytes);

    qint64 _maxBodyBytes;
    QTcpServer *_server;
    Handler _handler;
    UpgradeCheck _upgradeCheck;
};

} // namespace kb::gateway
