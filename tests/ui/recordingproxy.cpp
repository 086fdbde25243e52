#include "recordingproxy.h"

namespace kb::test {

RecordingProxy::RecordingProxy(QUrl upstream) : _upstream(std::move(upstream)) {
    if (!_listener.listen(QHostAddress::LocalHost))
        qFatal("recording proxy: cannot listen on 127.0.0.1");
    connect(&_listener, &QTcpServer::newConnection, this, &RecordingProxy::_accept);
}

QUrl RecordingProxy::url() const {
    QUrl url(_upstream);
    url.setPort(_listener.serverPort());
    return url;
}

void RecordingProxy::_accept() {
    while (QTcpSocket *client = _listener.nextPendingConnection()) {
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = new QTcpSocket(client);
        connect(link->server, &QTcpSocket::readyRead, client,
                [link] { link->client->write(link->server->readAll()); });
        connect(link->server, &QTcpSocket::disconnected, client,
                [link] { link->client->disconnectFromHost(); });
        connect(client, &QTcpSocket::readyRead, this, [this, link] {
            const QByteArray bytes = link->client->readAll();
            link->pending += bytes;
            link->server->write(bytes);
            _parse(*link);
        });
        connect(client, &QTcpSocket::disconnected, this, [link] { link->server->disconnectFromHost(); });
        link->server->connectToHost(QHostAddress::LocalHost, quint16(_upstream.port()));
        _links.append(link);
    }
}

void RecordingProxy::_parse(Link &link) {
    while (!link.upgraded) {
        if (link.bodyLeft > 0) {
            const qint64 skip = qMin<qint64>(link.bodyLeft, link.pending.size());
            link.pending.remove(0, skip);
            link.bodyLeft -= skip;
            if (link.bodyLeft > 0)
                return;
        }
        const qsizetype end = link.pending.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = link.pending.left(end).split('\n');
        link.pending.remove(0, end + 4);
        Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        link.bodyLeft = request.headers.value("content-length").toLongLong();
        link.upgraded = request.isUpgrade();
        requests.append(request);
    }
    _parseFrames(link);
}

void RecordingProxy::_parseFrames(Link &link) {
    for (;;) {
        const QByteArray &data = link.pending;
        if (data.size() < 2)
            return;
        const int opcode = quint8(data[0]) & 0x0f;
        const bool masked = quint8(data[1]) & 0x80;
        qint64 length = quint8(data[1]) & 0x7f;
        qsizetype at = 2;
        if (length == 126) {
            if (data.size() < 4)
                return;
            length = (quint8(data[2]) << 8) | quint8(data[3]);
            at = 4;
        } else if (length == 127) {
            if (data.size() < 10)
                return;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | quint8(data[i]);
            at = 10;
        }
        const qsizetype maskAt = at;
        if (masked)
            at += 4;
        if (data.size() < at + length)
            return;
        QByteArray payload = data.mid(at, length);
        if (masked)
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ data[maskAt + (i % 4)]);
        if (opcode == 1)
            socketMessages.append(payload);
        link.pending.remove(0, at + length);
    }
}

} // namespace kb::test
