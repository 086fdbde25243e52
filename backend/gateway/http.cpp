#include "gateway/http.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <memory>

namespace kb::gateway {
namespace {

constexpr qint64 maxHeadBytes = 32 * 1024;

QString decodeComponent(QByteArray part) {
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

} // namespace

QueryItems parseQuery(const QByteArray &encoded) {
    QueryItems items;
    for (const QByteArray &pair : encoded.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0)
            items.append({decodeComponent(pair), QString()});
        else
            items.append({decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1))});
    }
    return items;
}

QString queryValue(const QueryItems &items, const QString &name) {
    for (const auto &[key, value] : items) {
        if (key == name)
            return value;
    }
    return {};
}

bool hasQueryItem(const QueryItems &items, const QString &name) {
    for (const auto &item : items) {
        if (item.first == name)
            return true;
    }
    return false;
}

HttpResponse &HttpResponse::setHeader(const QByteArray &name, const QByteArray &value) {
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return *this;
        }
    }
    headers.append({name, value});
    return *this;
}

HttpResponse HttpResponse::json(int status, const QByteArray &body) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    return response;
}

HttpResponse HttpResponse::html(int status, const QByteArray &body) {
    HttpResponse response;
    response.status = status;
    response.body = body;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    return response;
}

HttpResponse HttpResponse::redirect(const QByteArray &location) {
    HttpResponse response;
    response.status = 302;
    response.setHeader("Location", location);
    response.setHeader("Cache-Control", "no-store");
    return response;
}

HttpResponse HttpResponse::empty(int status) {
    HttpResponse response;
    response.status = status;
    return response;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

namespace {

// Hands each accepted descriptor on instead of queueing a socket on this thread.
class DescriptorServer : public QTcpServer {
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

} // namespace

HttpListener::HttpListener(qint64 maxBodyBytes, QObject *parent)
    : QObject(parent), _maxBodyBytes(maxBodyBytes), _server(new DescriptorServer) {
    _server->setParent(this);
    qRegisterMetaType<QTcpSocket *>(); // upgradeAccepted crosses threads
}

HttpListener::~HttpListener() {
    for (QThread *thread : std::as_const(_threads)) {
        thread->quit();
        thread->wait();
    }
    qDeleteAll(_workers);
    qDeleteAll(_threads);
}

bool HttpListener::listen(quint16 port, int workers,
                          const std::function<HttpServer::Handler()> &handlerFactory,
                          HttpServer::UpgradeCheck upgradeCheck) {
    if (!_server->listen(QHostAddress::LocalHost, port))
        return false;
    for (int i = 0; i < std::max(1, workers); ++i) {
        auto *thread = new QThread;
        auto *worker = new HttpServer(_maxBodyBytes, handlerFactory(), upgradeCheck, this->thread());
        worker->moveToThread(thread);
        connect(worker, &HttpServer::upgradeAccepted, this, &HttpListener::upgradeAccepted);
        thread->start();
        _threads.append(thread);
        _workers.append(worker);
    }
    static_cast<DescriptorServer *>(_server)->onIncoming = [this](qintptr descriptor) {
        HttpServer *worker = _workers[_next++ % _workers.size()];
        QMetaObject::invokeMethod(
            worker, [worker, descriptor] { worker->adopt(descriptor); }, Qt::QueuedConnection);
    };
    return true;
}

quint16 HttpListener::port() const {
    return _server->serverPort();
}

QString HttpListener::errorString() const {
    return _server->errorString();
}

HttpServer::HttpServer(qint64 maxBodyBytes, Handler handler, UpgradeCheck upgradeCheck,
                       QThread *upgradeThread)
    : _maxBodyBytes(maxBodyBytes), _handler(std::move(handler)), _upgradeCheck(std::move(upgradeCheck)),
      _upgradeThread(upgradeThread) {}

void HttpServer::adopt(qintptr descriptor) {
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void HttpServer::onReadyRead(QTcpSocket *socket) {
    // Requests are taken from the socket only once complete, so an upgrade can be handed on untouched.
    while (socket->state() == QAbstractSocket::ConnectedState) {
        const QByteArray peeked = socket->peek(maxHeadBytes + 4);
        const qsizetype headEnd = peeked.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (peeked.size() > maxHeadBytes)
                send(socket, HttpResponse::json(431, "{\"message\":\"Request headers too large\"}"), false);
            return;
        }
        const qint64 headLength = headEnd + 4;
        const QList<QByteArray> lines = peeked.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.")) {
            send(socket, HttpResponse::json(400, "{\"message\":\"Malformed request line\"}"), false);
            return;
        }
        HttpRequest request;
        request.method = requestLine[0];
        const QByteArray target = requestLine[1];
        const qsizetype questionMark = target.indexOf('?');
        request.path = QString::fromUtf8(
            QByteArray::fromPercentEncoding(questionMark < 0 ? target : target.left(questionMark)));
        if (questionMark >= 0)
            request.rawQuery = target.mid(questionMark + 1);
        request.query = parseQuery(request.rawQuery);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        const bool keepAlive = requestLine[2] == "HTTP/1.1"
                                   ? request.header("connection").toLower() != "close"
                                   : request.header("connection").toLower() == "keep-alive";

        if (request.header("upgrade").toLower() == "websocket") {
            const HttpResponse verdict = _upgradeCheck
                                             ? _upgradeCheck(request)
                                             : HttpResponse::json(404, "{\"message\":\"no route\"}");
            // Also on a kept-alive connection (Node's WebSocket reuses fetch's pool): earlier requests
            // were taken off the socket whole, so the handshake is next in line.
            if (verdict.status == 0) {
                disconnect(socket, nullptr, this, nullptr);
                disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // Moved once this read notification is over: the socket re-arms its notifier on return.
                QMetaObject::invokeMethod(
                    this,
                    [this, socket] {
                        socket->moveToThread(_upgradeThread);
                        emit upgradeAccepted(socket);
                    },
                    Qt::QueuedConnection);
                return;
            }
            socket->read(headLength);
            send(socket,
                 verdict.status == 0 ? HttpResponse::json(400, "{\"message\":\"Bad upgrade\"}") : verdict,
                 false);
            return;
        }

        if (request.headers.contains("transfer-encoding")) {
            send(socket, HttpResponse::json(411, "{\"message\":\"A Content-Length is required\"}"), false);
            return;
        }
        bool lengthOk = true;
        const QByteArray lengthText = request.header("content-length");
        const qint64 bodyLength = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&lengthOk);
        if (!lengthOk || bodyLength < 0) {
            send(socket, HttpResponse::json(400, "{\"message\":\"Bad Content-Length\"}"), false);
            return;
        }
        if (bodyLength > _maxBodyBytes) {
            // Refused before reading the body. The body is drained (not parsed) so the client, which may
            // still be sending, reads the answer instead of a reset connection.
            send(socket,
                 HttpResponse::json(
                     413, "{\"message\":\"Payload too large\",\"hint\":\"The request body exceeds " +
                              QByteArray::number(_maxBodyBytes) + " bytes.\"}"),
                 false, false);
            drain(socket, headLength + bodyLength);
            return;
        }
        if (socket->bytesAvailable() < headLength + bodyLength) {
            // curl waits for this before sending a larger body.
            if (request.header("expect").toLower() == "100-continue" &&
                !socket->property("kbContinued").toBool()) {
                socket->setProperty("kbContinued", true);
                socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        socket->setProperty("kbContinued", false);
        socket->read(headLength);
        request.body = socket->read(bodyLength);

        HttpResponse response;
        if (_handler)
            response = _handler(request);
        else
            response = HttpResponse::empty(404);
        if (request.method == "HEAD")
            response.body.clear();
        send(socket, response, keepAlive);
    }
}

void HttpServer::send(QTcpSocket *socket, const HttpResponse &response, bool keepAlive, bool closeNow) {
    QByteArray out;
    out.reserve(256 + response.body.size());
    out += "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto &[name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
    }
    if (!hasLength && response.status != 204)
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    socket->write(out);
    if (!keepAlive) {
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        if (closeNow)
            socket->disconnectFromHost();
    }
}

void HttpServer::drain(QTcpSocket *socket, qint64 bytes) {
    constexpr qint64 maxDrainBytes = 256LL * 1024 * 1024;
    if (bytes > maxDrainBytes) {
        socket->abort();
        return;
    }
    // disconnectFromHost() waits for the answer to be written; reading on keeps the peer's writes flowing.
    auto remaining = std::make_shared<qint64>(bytes);
    auto discard = [socket, remaining] {
        *remaining -= socket->read(*remaining).size();
        if (*remaining <= 0)
            socket->disconnectFromHost();
    };
    connect(socket, &QTcpSocket::readyRead, socket, discard);
    discard();
}

} // namespace kb::gateway
