#pragma once

// A loopback relay in front of the local backend that records what the client sends: the head of every
// HTTP request and, after a websocket upgrade, the text of every frame the client sends (unmasked).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace kb::test {

class RecordingProxy : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target;                     // path and query
        QHash<QByteArray, QByteArray> headers; // lower-case names
        bool isUpgrade() const { return headers.value("upgrade").toLower() == "websocket"; }
    };

    explicit RecordingProxy(QUrl upstream);
    QUrl url() const;

    QList<Request> requests;
    QList<QByteArray> socketMessages; // client-to-server websocket text frames, in order

private:
    struct Link {
        QTcpSocket *client = nullptr;
        QTcpSocket *server = nullptr;
        QByteArray pending; // client bytes not yet parsed
        qint64 bodyLeft = 0;
        bool upgraded = false;
    };
    void _accept();
    void _parse(Link &link);
    void _parseFrames(Link &link);

    QUrl _upstream;
    QTcpServer _listener;
    QList<std::shared_ptr<Link>> _links;
};

} // namespace kb::test
