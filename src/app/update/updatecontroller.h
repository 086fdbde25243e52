#pragma once

#include "app/update/filedownload.h"
#include "app/update/releasemanifest.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

namespace kb {

// The outside operations of the controller. Every empty member is replaced by the real one.
struct UpdateEnvironment {
    // Yields the manifest document's bytes; throws on any failure.
    std::function<QCoro::Task<QByteArray>(QUrl)> fetchManifest;
    // Writes the whole body fetched from the address into the file; throws on any failure.
    std::function<QCoro::Task<>(QUrl, QString, DownloadProgressFn)> download;
    // Has started the program detached when it returns; throws when it could not.
    std::function<void(QString, QStringList)> startDetached;
    // Opens an address in the external browser; yields whether that worked.
    std::function<bool(QUrl)> openExternal;
    // The folder for temporary files, with native separators.
    std::function<QString()> temporaryFolder;
    // Ends the program with the exit code.
    std::function<void(int)> exit;

    QUrl manifestUrl = defaultManifestUrl();
    std::chrono::milliseconds manifestTimeLimit = std::chrono::seconds(20);
    std::chrono::milliseconds downloadIdleLimit = std::chrono::seconds(60);
    std::chrono::milliseconds checkInterval = std::chrono::hours(6);

    // /downloads/version.json on the maker's web site.
    static QUrl defaultManifestUrl();
};

// Keeps the program up to date: checks the release manifest at start and every six hours, offers a
// newer release, and on request downloads, verifies and starts the installer, then ends the program.
// While the device runs a task the update waits. Every change the banner shows is announced by
// changed(); the download's progress by downloadProgressChanged().
class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasManifest READ hasManifest NOTIFY changed)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY changed)
    Q_PROPERTY(QString notes READ notes NOTIFY changed)
    Q_PROPERTY(kb::UpdateAction action READ action NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(bool dismissed READ dismissed NOTIFY changed)
    Q_PROPERTY(qint64 bytesReceived READ bytesReceived NOTIFY downloadProgressChanged)
    Q_PROPERTY(qint64 bytesTotal READ bytesTotal NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(qint64 currentBuild READ currentBuild CONSTANT)

public:
    using BusyFn = std::function<bool()>;
    using BeforeExitFn = std::function<QCoro::Task<>()>;

    UpdateController(qint64 currentBuild, QString currentVersion, UpdateEnvironment environment = {},
                     QObject *parent = nullptr);
    ~UpdateController() override;

    // Checks now, without waiting, and then every check interval; a later call changes nothing.
    void start();
    // Fetches and applies the manifest. Never fails: any failure leaves every state as it was.
    QCoro::Task<> check();
    // Takes the update decision again; notifies only when the action changes.
    Q_INVOKABLE void refresh();
    // Binds the device's busy test and the operation to run before the program ends for an install;
    // a missing one is cleared. Re-decides at once.
    void bindDevice(BusyFn isBusy = {}, BeforeExitFn beforeExit = {});
    Q_INVOKABLE void dismiss();
    // Performs the current action. Failures end up in the status text, never with the caller.
    QCoro::Task<> updateNow();
    // updateNow() for the view, which cannot wait for it.
    Q_INVOKABLE void startUpdate();

    const std::optional<ReleaseManifest> &manifest() const { return _manifest; }
    bool hasManifest() const { return _manifest.has_value(); }
    QString availableVersion() const;
    QString notes() const;
    UpdateAction action() const { return _action; }
    // Empty when there is no status.
    QString status() const { return _status; }
    bool installing() const { return _installing; }
    bool dismissed() const { return _dismissed; }
    qint64 bytesReceived() const { return _bytesReceived; }
    // -1 while the total is not known.
    qint64 bytesTotal() const { return _bytesTotal; }
    QString currentVersion() const { return _currentVersion; }
    qint64 currentBuild() const { return _currentBuild; }

    // The installer's file: "TomevaneSetup-<version>+<build>.exe" in the folder.
    static QString installerPath(const QString &folder, const QString &version, qint64 build);
    // "Update failed: " and the failure's text without its first "Bad state: ".
    static QString failureStatus(QString errorText);

signals:
    void changed();
    void downloadProgressChanged();

private:
    bool _busy() const;
    void _setStatus(QString text);
    void _setProgress(qint64 received, qint64 total);
    QCoro::Task<> _install();

    const qint64 _currentBuild;
    const QString _currentVersion;
    UpdateEnvironment _environment;
    std::optional<ReleaseManifest> _manifest;
    UpdateAction _action = UpdateAction::none;
    QString _status;
    bool _installing = false;
    bool _dismissed = false;
    qint64 _bytesReceived = 0;
    qint64 _bytesTotal = -1;
    BusyFn _isBusy;
    BeforeExitFn _beforeExit;
    QTimer *_timer = nullptr;
};

} // namespace kb
