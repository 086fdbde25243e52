#include "app/update/updatehttp.h"

#include "app/update/updateerror.h"

#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QNetworkReply>
#include <memory>

namespace kb {
namespace {

struct DeleteLater {
    void operator()(QObject *object) const {
        if (object)
            object->deleteLater();
    }
};

} // namespace

SharedNetwork makeSharedNetwork() {
    return SharedNetwork(new QNetworkAccessManager, DeleteLater());
}

QCoro::Task<QByteArray> httpFetchManifest(SharedNetwork network, QUrl url,
                                          std::chrono::milliseconds timeLimit) {
    QNetworkRequest request(url);
    request.setRawHeader("cache-control", "no-cache");
    std::unique_ptr<QNetworkReply, DeleteLater> reply(network->get(request));
    auto replyOperations = qCoro(reply.get()); // outlives the wait, which runs on it
    QCoro::Task<bool> waiting = replyOperations.waitForFinished(timeLimit);
    const bool finished = co_await std::move(waiting);
    if (!finished) {
        reply->abort();
        throw UpdateError(QStringLiteral("version.json: no answer within %1 seconds")
                              .arg(std::chrono::duration<double>(timeLimit).count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200)
        throw UpdateError(QStringLiteral("version.json: HTTP %1").arg(status.toInt()));
    if (reply->error() != QNetworkReply::NoError)
        throw UpdateError(QStringLiteral("version.json: %1").arg(reply->errorString()));
    co_return reply->readAll();
}

QCoro::Task<> httpDownload(SharedNetwork network, QUrl url, QString path, std::chrono::milliseconds idleLimit,
                           DownloadProgressFn progress) {
    QNetworkRequest request(url);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(network->get(request));
    std::unique_ptr<FileDownload, DeleteLater> download(
        new FileDownload(reply.get(), std::move(path), idleLimit, std::move(progress)));
    // The download always ends: by the reply finishing, by a failure, or by its idle limit.
    if (!download->isDone()) {
        auto waiting = qCoro(download.get(), &FileDownload::done);
        co_await std::move(waiting);
    }
    if (download->error())
        throw UpdateError(*download->error());
}

} // namespace kb
