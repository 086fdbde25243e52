#pragma once

// The one-shot HTTP listener of the desktop sign-in: bound to 127.0.0.1 only, it answers every path
// but the callback path with 404 and waits for the first callback request, whose "code" parameter it
// hands back after sending the browser a page. Several browser connections are served side by side,
// because browsers open spare connections that may never carry a request.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>

class QTcpServer;
class QTcpSocket;

namespace kb {

class LoopbackCallbackServer : public QObject {
    Q_OBJECT
public:
    enum class Outcome { code, cancelled, timedOut };
    struct Result {
        Outcome outcome = Outcome::timedOut;
        QString code;
    };

    // page(cancelled) gives the HTML sent in answer to the callback request.
    LoopbackCallbackServer(QString callbackPath, std::function<QByteArray(bool cancelled)> page,
                           QObject *parent = nullptr);
    ~LoopbackCallbackServer() override;

    // Binds 127.0.0.1:port; on failure (typically: the port is taken) errorString() tells why.
    bool listen(quint16 port);
    QString errorString() const { return _error; }

    // Waits for the callback; the time limit restarts with every request the browser makes.
    QCoro::Task<Result> waitForCallback(std::chrono::milliseconds timeLimit);

    // Stops listening and drops open connections; an answer already written is still delivered.
    void close();

signals:
    void finished();

private:
    void _onNewConnection();
    void _onReadyRead(QTcpSocket *socket);
    void _finish(Result result);

    QString _callbackPath;
    std::function<QByteArray(bool)> _page;
    QTcpServer *_server = nullptr;
    QList<QPointer<QTcpSocket>> _sockets;
    QTimer _timeLimit;
    QString _error;
    bool _done = false;
    Result _result;
};

} // namespace kb
