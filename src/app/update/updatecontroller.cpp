#include "app/update/updatecontroller.h"

#include "app/update/sha256.h"
#include "app/update/updateerror.h"
#include "app/update/updatehttp.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <cstdlib>
#include <kb/buildconfig.h>

namespace kb {
namespace {

// Silent-install switches of Inno Setup installers.
const QStringList installerArguments = {QStringLiteral("/VERYSILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                        QStringLiteral("/NORESTART")};

void startDetachedProcess(QString program, QStringList arguments) {
#ifndef Q_OS_WIN
    // A downloaded file is not executable here until it is marked so; its digest has been checked by
    // now, which is what allows it to run at all.
    QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);
#endif
    if (!QProcess::startDetached(program, arguments))
        throw UpdateError(QStringLiteral("cannot start %1").arg(program));
}

void exitProcess(int code) {
    // Leaving the event loop lets the program shut down in order (windows, settings, log) before the
    // installer replaces its files; without a loop there is nothing to unwind.
    if (QCoreApplication::instance())
        QCoreApplication::exit(code);
    else
        std::exit(code);
}

// The version comes from the manifest; it must not be able to steer the file elsewhere.
bool usableInFileName(const QString &text) {
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || forbidden.contains(c))
            return false;
    }
    return true;
}

} // namespace

QUrl UpdateEnvironment::defaultManifestUrl() {
    QString site = QString::fromUtf8(build::siteUrl);
    while (site.endsWith(u'/'))
        site.chop(1);
    return QUrl(site + QStringLiteral("/downloads/version.json"));
}

UpdateController::UpdateController(qint64 currentBuild, QString currentVersion, UpdateEnvironment environment,
                                   QObject *parent)
    : QObject(parent), _currentBuild(currentBuild), _currentVersion(std::move(currentVersion)),
      _environment(std::move(environment)) {
    if (!_environment.fetchManifest || !_environment.download) {
        const SharedNetwork network = makeSharedNetwork();
        if (!_environment.fetchManifest) {
            _environment.fetchManifest = [network, limit = _environment.manifestTimeLimit](QUrl url) {
                return httpFetchManifest(network, std::move(url), limit);
            };
        }
        if (!_environment.download) {
            _environment.download = [network, limit = _environment.downloadIdleLimit](
                                        QUrl url, QString path, DownloadProgressFn progress) {
                return httpDownload(network, std::move(url), std::move(path), limit, std::move(progress));
            };
        }
    }
    if (!_environment.startDetached)
        _environment.startDetached = startDetachedProcess;
    if (!_environment.openExternal)
        _environment.openExternal = [](QUrl url) { return QDesktopServices::openUrl(url); };
    if (!_environment.temporaryFolder)
        _environment.temporaryFolder = [] { return QDir::toNativeSeparators(QDir::tempPath()); };
    if (!_environment.exit)
        _environment.exit = exitProcess;
}

UpdateController::~UpdateController() = default;

void UpdateController::start() {
    if (_timer)
        return;
    check();
    _timer = new QTimer(this);
    _timer->setInterval(_environment.checkInterval);
    connect(_timer, &QTimer::timeout, this, [this] { check(); });
    _timer->start();
}

QCoro::Task<> UpdateController::check() {
    QPointer self(this);
    try {
        const auto fetch = _environment.fetchManifest;
        QCoro::Task<QByteArray> fetching = fetch(_environment.manifestUrl);
        const QByteArray text = co_await std::move(fetching);
        if (!self)
            co_return;
        const Json document = parseJson(text);
        if (!document.is_object())
            co_return;
        const ReleaseManifest manifest = ReleaseManifest::fromJson(document);
        // A dismissal holds until a manifest with another build arrives.
        if (!_manifest || _manifest->buildFor() != manifest.buildFor())
            _dismissed = false;
        _manifest = manifest;
        refresh();
    } catch (...) {
        // Silent by design: the previous manifest stays and the next tick tries again.
    }
}

void UpdateController::refresh() {
    const UpdateAction next = decideUpdate(_manifest, _currentVersion, _currentBuild, _busy());
    if (next == _action)
        return;
    _action = next;
    if (!_installing)
        _status.clear();
    emit changed();
}

void UpdateController::bindDevice(BusyFn isBusy, BeforeExitFn beforeExit) {
    _isBusy = std::move(isBusy);
    _beforeExit = std::move(beforeExit);
    refresh();
}

void UpdateController::dismiss() {
    _dismissed = true;
    emit changed();
}

void UpdateController::startUpdate() {
    updateNow();
}

QCoro::Task<> UpdateController::updateNow() {
    if (!_manifest || _installing)
        co_return;
    refresh();
    switch (_action) {
    case UpdateAction::none:
    case UpdateAction::waitForTask:
        co_return;
    case UpdateAction::openDownload: {
        bool opened = false;
        if (const auto &android = _manifest->android()) {
            try {
                opened = _environment.openExternal(QUrl(android->url()));
            } catch (...) {
                opened = false;
            }
        }
        if (!opened)
            _setStatus(QStringLiteral("Could not open the download link."));
        co_return;
    }
    case UpdateAction::installNow: {
        QCoro::Task<> installing = _install();
        co_await std::move(installing);
        co_return;
    }
    }
}

QCoro::Task<> UpdateController::_install() {
    QPointer self(this);
    // The release being installed, even if a check replaces the manifest meanwhile.
    const ReleaseManifest manifest = *_manifest;
    const QString version = manifest.versionFor();
    _installing = true;
    emit changed();
    _setStatus(QStringLiteral("Downloading ") + version + QStringLiteral("\u2026"));
    try {
        const QString path = installerPath(_environment.temporaryFolder(), version, manifest.buildFor());
        _setProgress(0, -1);
        // Operands are named, not temporaries: g++ 12 mishandles temporaries that live across co_await.
        const auto download = _environment.download;
        const QUrl url(manifest.windows()->url());
        const DownloadProgressFn progress = [self](qint64 received, qint64 total) {
            if (self)
                self->_setProgress(received, total);
        };
        QCoro::Task<> downloading = download(url, path, progress);
        co_await std::move(downloading);
        if (!self)
            co_return;
        QCoro::Task<QString> hashing = sha256OfFile(path);
        const QString digest = co_await std::move(hashing);
        if (!self)
            co_return;
        if (digest != manifest.windows()->sha256()) {
            QFile::remove(path);
            throw UpdateError(QStringLiteral("the download is damaged (checksum mismatch)"));
        }
        if (_busy()) {
            // The file stays; "Update now" downloads it anew once the device is idle.
            _installing = false;
            refresh();
            _setStatus(QStringLiteral("Update after the running task finishes."));
            co_return;
        }
        _setStatus(QStringLiteral("Installing ") + version + QStringLiteral("\u2026"));
        _environment.startDetached(path, installerArguments);
        if (const BeforeExitFn beforeExit = _beforeExit) {
            try {
                QCoro::Task<> stopping = beforeExit();
                co_await std::move(stopping);
            } catch (...) {
                // Stopping the device must not keep the installer from taking over.
            }
            if (!self)
                co_return;
        }
        _environment.exit(0);
    } catch (...) {
        if (!self)
            co_return;
        _installing = false;
        _setStatus(failureStatus(currentErrorText()));
    }
}

QString UpdateController::availableVersion() const {
    return _manifest ? _manifest->versionFor() : QString();
}

QString UpdateController::notes() const {
    return _manifest ? _manifest->notes() : QString();
}

QString UpdateController::installerPath(const QString &folder, const QString &version, qint64 build) {
    if (!usableInFileName(version))
        throw UpdateError(
            QStringLiteral("the release's version \"%1\" cannot be part of a file name").arg(version));
    return folder + QDir::separator() + QStringLiteral("TomevaneSetup-") + version + u'+' +
           QString::number(build) + QStringLiteral(".exe");
}

QString UpdateController::failureStatus(QString errorText) {
    const qsizetype at = errorText.indexOf(QStringLiteral("Bad state: "));
    if (at >= 0)
        errorText.remove(at, 11);
    return QStringLiteral("Update failed: ") + errorText;
}

bool UpdateController::_busy() const {
    if (!_isBusy)
        return false;
    try {
        return _isBusy();
    } catch (...) {
        return false;
    }
}

void UpdateController::_setStatus(QString text) {
    _status = std::move(text);
    emit changed();
}

void UpdateController::_setProgress(qint64 received, qint64 total) {
    if (received == _bytesReceived && total == _bytesTotal)
        return;
    _bytesReceived = received;
    _bytesTotal = total;
    emit downloadProgressChanged();
}

} // namespace kb
