/*
 * Answers HTTP requests on a loopback port from a table of routes and remembers what was asked.
 * Each connection collects bytes until the request head is complete, then answer() records headers
 * and count under the path and replies as the route's mode says. The routes, counts and headers
 * share one key, the raw request target, so a query string makes a different path. Call listen()
 * before url(), which needs the bound port.
 */
#include "localhttpserver.h"

#include <QHostAddress>
#include <QTcpSocket>

LocalHttpServer::LocalHttpServer(QObject *parent) : QObject(parent) {
    connect(&_server, &QTcpServer::newConnection, this, &LocalHttpServer::onConnection);
}

bool LocalHttpServer::listen() {
    // No port is given, so the system picks a free one.
    return _server.listen(QHostAddress::LocalHost);
}

QUrl LocalHttpServer::url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path));
}

void LocalHttpServer::setRoute(const QString &path, Route route) {
    _routes.insert(path, std::move(route));
}

QByteArray LocalHttpServer::lastHeader(const QString &path, const QByteArray &name) const {
    return _headers.value(path).value(name);
}

void LocalHttpServer::onConnection() {
    // One newConnection signal can stand for several waiting sockets, hence the loop.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        // A head may arrive in pieces, so the buffer outlives a single readyRead. Bytes after the
        // blank line are dropped with it.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            answer(socket, head);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LocalHttpServer::answer(QTcpSocket *socket, const QByteArray &head) {
    const QList<QByteArray> lines = head.split('\n');
    // Splitting at '\n' leaves a '\r' that trimmed() removes. "GET /a.exe HTTP/1.1" yields the
    // path "/a.exe"; a malformed line yields an empty one.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QString path = QString::fromUtf8(requestLine.value(1));
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    _headers.insert(path, headers);
    _counts[path] += 1;

    // Takes a copy, so an onRequest that calls setRoute() changes the next answer, not this one.
    // Unknown paths get 404 but are counted too.
    const Route route = _routes.value(path, Route{404, "not found", Route::complete, {}});
    if (route.onRequest)
        route.onRequest();
    if (route.mode == Route::neverAnswer)
        return;
    QByteArray response = "HTTP/1.1 " + QByteArray::number(route.status) +
                          " X\r\nContent-Length: " + QByteArray::number(route.body.size()) +
                          "\r\nConnection: close\r\n\r\n";
    // Content-Length announces the full body: of 10 bytes 5 are sent, and the open connection
    // keeps the client waiting for the rest.
    if (route.mode == Route::stallAfterHalf) {
        socket->write(response + route.body.left(route.body.size() / 2));
        return;
    }
    socket->write(response + route.body);
    // Closes only after the pending bytes are written.
    socket->disconnectFromHost();
}
