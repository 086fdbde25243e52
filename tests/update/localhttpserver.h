#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>
#include <functional>

// A small HTTP/1.1 server on 127.0.0.1 for the update tests: fixed answers per path, answers that
// stall half-way, and requests that are never answered.
class LocalHttpServer : public QObject {
    Q_OBJECT
public:
    struct Route {
        int status = 200;
        QByteArray body;
        enum Mode { complete, stallAfterHalf, neverAnswer } mode = complete;
        std::function<void()> onRequest;
    };

    explicit LocalHttpServer(QObject *parent = nullptr);

    bool listen();
    // Stops accepting connections: later requests are refused.
    void close() { _server.close(); }
    QUrl url(const QString &path) const;
    void setRoute(const QString &path, Route route);
    int requestCount(const QString &path) const { return _counts.value(path); }
    // Header of the last request to the path, by lower-case name.
    QByteArray lastHeader(const QString &path, const QByteArray &name) const;

private:
    void onConnection();
    void answer(class QTcpSocket *socket, const QByteArray &head);

    QTcpServer _server;
    QHash<QString, Route> _routes;
    QHash<QString, int> _counts;
    QHash<QString, QHash<QByteArray, QByteArray>> _headers;
};
