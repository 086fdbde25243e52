#include "support/soakload.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QWebSocket>

namespace kb::test {

SoakLoad::SoakLoad(const LocalBackend &backend, QByteArray accessToken, int sockets, int slowConnections,
                   QObject *parent)
    : QObject(parent), _url(backend.url()), _key(backend.key()), _token(std::move(accessToken)),
      _socketCount(sockets), _slowCount(slowConnections) {
    _drip.setParent(this); // moves with this object to the thread it runs on
    _drip.setInterval(500);
    connect(&_drip, &QTimer::timeout, this, &SoakLoad::dripSlow);
}

SoakLoad::~SoakLoad() {
    stop();
}

bool SoakLoad::start(int timeoutMs, QString *error) {
    QUrl url(_url);
    url.setScheme("ws");
    url.setPath("/realtime/v1/websocket");
    url.setQuery("apikey=" + QString::fromUtf8(_key) + "&vsn=1.0.0");
    for (int i = 0; i < _socketCount; ++i) {
        auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        const QString topic = QStringLiteral("realtime:soak-%1").arg(i);
        connect(socket, &QWebSocket::connected, socket, [socket, topic, this] {
            socket->sendTextMessage(
                QStringLiteral("{\"topic\":\"%1\",\"event\":\"phx_join\",\"ref\":\"1\","
                               "\"join_ref\":\"1\",\"payload\":{\"config\":{\"postgres_changes\":"
                               "[{\"event\":\"*\",\"schema\":\"public\",\"table\":\"kbs\"}]},"
                               "\"access_token\":\"%2\"}}")
                    .arg(topic, QString::fromUtf8(_token)));
        });
        connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &text) {
            if (text.contains(QLatin1String("\"postgres_changes\",\"payload\"")))
                ++_changes;
            if (!socket->property("joined").toBool() && text.contains("\"phx_reply\"") &&
                text.contains("\"status\":\"ok\"")) {
                socket->setProperty("joined", true);
                ++_joined;
            }
        });
        socket->open(url);
        _sockets.append(socket);
    }
    // Heartbeats keep the sockets from counting as idle.
    auto *heartbeat = new QTimer(this);
    connect(heartbeat, &QTimer::timeout, this, [this] {
        for (QWebSocket *socket : std::as_const(_sockets)) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->sendTextMessage(QStringLiteral(
                    "{\"topic\":\"phoenix\",\"event\":\"heartbeat\",\"payload\":{},\"ref\":\"h\"}"));
        }
    });
    heartbeat->start(20000);

    QElapsedTimer timer;
    timer.start();
    while (_joined < _socketCount && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (_joined < _socketCount) {
        *error = QStringLiteral("%1 of %2 sockets joined").arg(_joined).arg(_socketCount);
        return false;
    }
    for (int i = 0; i < _slowCount; ++i) {
        _slow.append(nullptr);
        openSlow(i);
    }
    _drip.start();
    return true;
}

void SoakLoad::openSlow(int index) {
    auto *socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket, index] {
        socket->deleteLater();
        if (_stopping || _slow.value(index) != socket)
            return;
        ++_dropped;
        openSlow(index);
    });
    socket->connectToHost(QHostAddress::LocalHost, quint16(_url.port()));
    socket->write("GET /rest/v1/kbs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    _slow[index] = socket;
}

void SoakLoad::dripSlow() {
    for (QTcpSocket *socket : std::as_const(_slow)) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            socket->write("a");
    }
}

int SoakLoad::openSlowConnections() const {
    int open = 0;
    for (QTcpSocket *socket : _slow)
        open += socket && socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

void SoakLoad::stop() {
    _stopping = true;
    _drip.stop();
    for (QTcpSocket *socket : std::as_const(_slow)) {
        if (socket)
            socket->abort();
    }
    qDeleteAll(_sockets);
    _sockets.clear();
    _slow.clear();
}

} // namespace kb::test
