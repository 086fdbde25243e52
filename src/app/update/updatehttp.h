#pragma once

// The real network operations of the update controller.

#include "app/update/filedownload.h"

#include <QByteArray>
#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>

namespace kb {

// Shared by the operations in flight, so that they run to their end even when the controller that
// started them is gone; deleted through the event loop, never from inside one of its replies' signals.
using SharedNetwork = std::shared_ptr<QNetworkAccessManager>;
SharedNetwork makeSharedNetwork();

// GET of the manifest with "cache-control: no-cache"; yields the body of a 200 answer. Throws
// UpdateError on a time-out, another status ("version.json: HTTP <code>") or a network failure.
QCoro::Task<QByteArray> httpFetchManifest(SharedNetwork network, QUrl url,
                                          std::chrono::milliseconds timeLimit);

// GET of the address streamed into the file. Another status than 200 fails with "download: HTTP <code>"
// and leaves the file untouched; so does a connection that delivers no data for the idle limit.
QCoro::Task<> httpDownload(SharedNetwork network, QUrl url, QString path, std::chrono::milliseconds idleLimit,
                           DownloadProgressFn progress);

} // namespace kb
