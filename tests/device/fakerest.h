#pragma once

// A stand-in for the backend's query interface on 127.0.0.1 that answers every request with what the
// test's function returns for its method and path, for the rare answer the local backend never gives.

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

class FakeRest {
public:
    struct Answer {
        int status = 200;
        QByteArray body = "[]";
    };
    using Responder = std::function<Answer(const QByteArray &method, const QByteArray &path)>;

    explicit FakeRest(Responder responder) : _responder(std::move(responder)) {
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { _serve(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    _buffers.remove(socket);
                    socket->deleteLater();
                });
            }
        });
        _server.listen(QHostAddress::LocalHost);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
    QList<QByteArray> requests; // "GET /rest/v1/…"

private:
    void _serve(QTcpSocket *socket) {
        QByteArray &buffer = _buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            qsizetype length = 0;
            for (const QByteArray &line : buffer.left(headerEnd).split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
            if (buffer.size() < headerEnd + 4 + length)
                return;
            const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
            buffer.remove(0, headerEnd + 4 + length);
            const QByteArray method = requestLine.value(0);
            const QByteArray path = requestLine.value(1);
            requests << method + ' ' + path;
            const Answer answer = _responder(method, path.left(path.indexOf('?')));
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) +
                          " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
        }
    }

    Responder _responder;
    QHash<QTcpSocket *, QByteArray> _buffers; // before the server, whose sockets use it as they go
    QTcpServer _server;
};
