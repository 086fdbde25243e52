#pragma once

// A real update controller of the running version 1.2.0 build 3 whose manifest and download are fakes:
// the manifest text is `document`, and a download runs until the test releases it (with a failure).

#include "app/update/updatecontroller.h"
#include "app/update/updateerror.h"

#include "json/json.h"
#include <QCoroSignal>
#include <QTemporaryDir>
#include <memory>

namespace kb::test {

inline QByteArray manifest(const QString &version, qint64 build, const QString &notes) {
    Json document = Json::object();
    if (!version.isEmpty())
        document["version"] = version.toStdString();
    document["build"] = build;
    document["notes"] = notes.toStdString();
    document["windows"] = Json{{"url", "http://127.0.0.1:9/setup.exe"}, {"sha256", std::string(64, 'a')}};
    return toJsonBytes(document);
}

// Holds a download until release() and reports progress on demand.
class DownloadGate : public QObject {
    Q_OBJECT
public:
    DownloadProgressFn progress;
    void report(qint64 received, qint64 total) { progress(received, total); }
    void release(const QString &failure) { emit released(failure); }
signals:
    void released(QString failure);
};

inline QCoro::Task<> heldDownload(DownloadGate *gate, DownloadProgressFn progress) {
    gate->progress = std::move(progress);
    const QString failure = co_await qCoro(gate, &DownloadGate::released);
    throw UpdateError(failure);
}

// An update controller of the running build 3 whose manifest text is `document`.
struct Updates {
    QTemporaryDir temp;
    QByteArray document = manifest(QStringLiteral("1.3.0"), 4, QStringLiteral("Faster sync"));
    DownloadGate gate;
    std::unique_ptr<UpdateController> controller;

    Updates() {
        UpdateEnvironment environment;
        environment.fetchManifest = [this](QUrl) -> QCoro::Task<QByteArray> { return fetched(document); };
        environment.download = [this](QUrl, QString, DownloadProgressFn progress) {
            return heldDownload(&gate, std::move(progress));
        };
        environment.temporaryFolder = [this] { return temp.path(); };
        environment.startDetached = [](QString, QStringList) {};
        environment.exit = [](int) {};
        controller = std::make_unique<UpdateController>(3, QStringLiteral("1.2.0"), std::move(environment));
    }
    static QCoro::Task<QByteArray> fetched(QByteArray bytes) { co_return bytes; }
    void check() { QCoro::waitFor(controller->check()); }
};

} // namespace kb::test
