#include "app/data/loopbackcallbackserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

namespace kb {

namespace {

// Request line and headers of a browser request are small; anything larger is not a browser.
constexpr qsizetype maxHeaderBytes = 16 * 1024;

void answer(QTcpSocket *socket, const QByteArray &status, const QByteArray &contentType,
            const QByteArray &body) {
    QByteArray response = "HTTP/1.1 " + status + "\r\n";
    if (!contentType.isEmpty())
        response += "Content-Type: " + contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket->write(response);
    socket->disconnectFromHost(); // flushes the answer, then closes
}

} // namespace

LoopbackCallbackServer::LoopbackCallbackServer(QString callbackPath, std::function<QByteArray(bool)> page,
                                               QObject *parent)
    : QObject(parent), _callbackPath(std::move(callbackPath)), _page(std::move(page)) {
    _timeLimit.setSingleShot(true);
    connect(&_timeLimit, &QTimer::timeout, this, [this] { _finish({Outcome::timedOut, QString()}); });
}

LoopbackCallbackServer::~LoopbackCallbackServer() {
    close();
}

bool LoopbackCallbackServer::listen(quint16 port) {
    _server = new QTcpServer(this);
    connect(_server, &QTcpServer::newConnection, this, &LoopbackCallbackServer::_onNewConnection);
    // The loopback interface only: nothing else on the network may hand us a code.
    if (_server->listen(QHostAddress::LocalHost, port))
        return true;
    _error = _server->errorString();
    delete _server;
    _server = nullptr;
    return false;
}

QCoro::Task<LoopbackCallbackServer::Result>
LoopbackCallbackServer::waitForCallback(std::chrono::milliseconds timeLimit) {
    QPointer<LoopbackCallbackServer> self(this);
    if (!_done) {
        _timeLimit.start(timeLimit);
        co_await qCoro(this, &LoopbackCallbackServer::finished);
        if (!self)
            co_return Result{Outcome::timedOut, QString()};
    }
    co_return _result;
}

void LoopbackCallbackServer::close() {
    _timeLimit.stop();
    if (_server) {
        _server->close();
        _server->deleteLater();
        _server = nullptr;
    }
    for (const QPointer<QTcpSocket> &socket : std::as_const(_sockets)) {
        if (!socket)
            continue;
        socket->disconnect(this);
        if (socket->bytesToWrite() > 0 || socket->state() == QAbstractSocket::ClosingState) {
            // An answer is still on its way: let it finish on its own, then go.
            socket->setParent(nullptr);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(5000, socket, &QObject::deleteLater);
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    _sockets.clear();
}

void LoopbackCallbackServer::_onNewConnection() {
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        _sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackCallbackServer::_onReadyRead(QTcpSocket *socket) {
    if (_done || socket->property("kbAnswered").toBool())
        return;
    QByteArray buffered = socket->property("kbBuffer").toByteArray() + socket->readAll();
    const qsizetype headerEnd = buffered.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffered.size() > maxHeaderBytes)
            socket->abort();
        else
            socket->setProperty("kbBuffer", buffered);
        return;
    }
    socket->setProperty("kbAnswered", true);
    const QList<QByteArray> requestLine = buffered.left(buffered.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3) {
        answer(socket, "400 Bad Request", QByteArray(), QByteArray());
        _timeLimit.start(); // every request restarts the wait for the next one
        return;
    }
    const QUrl target(QString::fromLatin1(requestLine[1]));
    if (target.path() != _callbackPath) {
        answer(socket, "404 Not Found", QByteArray(), QByteArray());
        _timeLimit.start();
        return;
    }
    const QString code = QUrlQuery(target).queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);
    const bool cancelled = code.isEmpty();
    answer(socket, "200 OK", "text/html; charset=utf-8", _page(cancelled));
    _finish({cancelled ? Outcome::cancelled : Outcome::code, code});
}

void LoopbackCallbackServer::_finish(Result result) {
    if (_done)
        return;
    _done = true;
    _timeLimit.stop();
    _result = std::move(result);
    emit finished();
}

} // namespace kb
