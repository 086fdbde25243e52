#pragma once

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

namespace kb {

// Reports bytes received so far and the total (-1 while the server has not said).
using DownloadProgressFn = std::function<void(qint64 received, qint64 total)>;

// Streams one reply's body into a file. The file is only opened (created or emptied) once the reply
// has answered 200, so any other status leaves it untouched. A reply that delivers no data for the
// idle limit is aborted: without that a stalled connection would keep the update busy for good.
class FileDownload : public QObject {
    Q_OBJECT
public:
    FileDownload(QNetworkReply *reply, QString path, std::chrono::milliseconds idleLimit,
                 DownloadProgressFn progress, QObject *parent = nullptr);
    ~FileDownload() override;

    bool isDone() const { return _done; }
    // The failure's text once done; nothing on success.
    const std::optional<QString> &error() const { return _error; }

signals:
    void done();

private:
    void onReadyRead();
    void onFinished();
    void onStalled();
    bool checkStatus();
    bool writeAvailable();
    void finish(std::optional<QString> error);

    QPointer<QNetworkReply> _reply;
    QFile _file;
    std::chrono::milliseconds _idleLimit;
    DownloadProgressFn _progress;
    QTimer _idle;
    qint64 _received = 0;
    bool _done = false;
    std::optional<QString> _error;
};

} // namespace kb
