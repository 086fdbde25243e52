#include "app/update/filedownload.h"

#include <QNetworkReply>

namespace kb {
namespace {

QString durationText(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0)
        return QStringLiteral("%1 seconds").arg(duration.count() / 1000);
    return QStringLiteral("%1 ms").arg(duration.count());
}

} // namespace

FileDownload::FileDownload(QNetworkReply *reply, QString path, std::chrono::milliseconds idleLimit,
                           DownloadProgressFn progress, QObject *parent)
    : QObject(parent), _reply(reply), _file(path), _idleLimit(idleLimit), _progress(std::move(progress)) {
    _idle.setSingleShot(true);
    _idle.setInterval(_idleLimit);
    connect(&_idle, &QTimer::timeout, this, &FileDownload::onStalled);
    connect(reply, &QNetworkReply::readyRead, this, &FileDownload::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &FileDownload::onFinished);
    if (reply->isFinished())
        QTimer::singleShot(0, this, &FileDownload::onFinished);
    else
        _idle.start();
}

FileDownload::~FileDownload() {
    if (_reply)
        _reply->disconnect(this);
}

bool FileDownload::checkStatus() {
    const QVariant status = _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
        finish(QStringLiteral("download: HTTP %1").arg(status.toInt()));
        return false;
    }
    return true;
}

bool FileDownload::writeAvailable() {
    if (!_file.isOpen()) {
        if (!checkStatus())
            return false;
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            finish(QStringLiteral("cannot write %1: %2").arg(_file.fileName(), _file.errorString()));
            return false;
        }
    }
    const QByteArray data = _reply->readAll();
    if (data.isEmpty())
        return true;
    if (_file.write(data) != data.size()) {
        finish(QStringLiteral("cannot write %1: %2").arg(_file.fileName(), _file.errorString()));
        return false;
    }
    _received += data.size();
    if (_progress)
        _progress(_received, _reply->header(QNetworkRequest::ContentLengthHeader).isValid()
                                 ? _reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
                                 : -1);
    return true;
}

void FileDownload::onReadyRead() {
    if (_done)
        return;
    _idle.start();
    writeAvailable();
}

void FileDownload::onFinished() {
    if (_done || !_reply)
        return;
    if (!checkStatus())
        return;
    if (_reply->error() != QNetworkReply::NoError) {
        finish(QStringLiteral("download: %1").arg(_reply->errorString()));
        return;
    }
    if (!writeAvailable())
        return;
    if (!_file.flush()) {
        finish(QStringLiteral("cannot write %1: %2").arg(_file.fileName(), _file.errorString()));
        return;
    }
    finish(std::nullopt);
}

void FileDownload::onStalled() {
    if (!_done)
        finish(QStringLiteral("download: no data received for %1").arg(durationText(_idleLimit)));
}

void FileDownload::finish(std::optional<QString> error) {
    if (_done)
        return;
    _done = true;
    _error = std::move(error);
    _idle.stop();
    _file.close();
    // The rest of the reply is ignored; whoever owns it deletes it, which closes the connection.
    if (_reply)
        _reply->disconnect(this);
    // Last statement: a listener may delete this object.
    emit done();
}

} // namespace kb
