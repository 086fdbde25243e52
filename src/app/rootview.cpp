#include "app/rootview.h"

#include "app/device/preferences.h"
#include "app/theme/apptheme.h"
#include "app/ui/appcontext.h"
#include "app/ui/clientframeservices.h"
#include "app/ui/signinapi.h"
#include "app/update/appversion.h"
#include "app/update/updatecontroller.h"

#include <QDesktopServices>
#include <QLocale>
#include <QLoggingCategory>
#include <QQuickView>
#include <QTimer>
#include <future>
#include <kb/buildconfig.h>
#include <memory>
#include <utility>

Q_LOGGING_CATEGORY(lcRootView, "kb.rootview")

namespace kb {

namespace {

constexpr std::chrono::seconds firstCheckAtLatest{5};

// The update controller of the run, started once the view has drawn its next frame (the first with the
// root view), so that the first check's network set-up does not hold up the first page; none when the
// version information cannot be read.
UpdateController *makeUpdates(const AppHost &host, QQuickView *owner) {
    try {
        const std::optional<AppVersion> version = runningAppVersion();
        if (!version)
            return nullptr;
        UpdateEnvironment environment;
        if (host.exit)
            environment.exit = host.exit;
        if (host.openUrl)
            environment.openExternal = [openUrl = host.openUrl](QUrl url) { return openUrl(url); };
        auto *updates = new UpdateController(version->build, version->version, std::move(environment), owner);
        QObject::connect(owner, &QQuickWindow::frameSwapped, updates, &UpdateController::start,
                         static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
        // A window that draws nothing (hidden from the start) still gets its checks, a little later.
        QTimer::singleShot(firstCheckAtLatest, updates, &UpdateController::start);
        return updates;
    } catch (const std::exception &error) {
        qCWarning(lcRootView) << "running without updates:" << error.what();
        return nullptr;
    }
}

// The look of the whole process, set up once: the style (before the engine first loads the controls), the
// number and date formats and the fonts' fallbacks at once; the shipped fonts, and the image plug-ins, on
// threads of their own, since they are the longest part and need nothing of the UI thread.
std::shared_future<void> fontReading;
std::shared_future<void> imagePluginLoading;

void startSettingUpLook() {
    if (fontReading.valid())
        return;
    theme::useBasicStyle();
    theme::addFontFallbacks();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    fontReading = std::async(std::launch::async, [] { theme::registerFontFiles(); }).share();
    imagePluginLoading = std::async(std::launch::async, [] { theme::loadImagePlugins(); }).share();
}

// Before the first page is made.
void waitForLook() {
    startSettingUpLook();
    waitForLookReading();
}

} // namespace

void waitForLookReading() {
    for (const std::shared_future<void> *reading : {&fontReading, &imagePluginLoading}) {
        if (reading->valid())
            reading->wait();
    }
}

void prepareRootView(QQuickView *view) {
    if (!view)
        return;
    startSettingUpLook();
    preloadRootView(view);
}

void launchRootView(supabase::SupabaseClient *client, QSettings *preferences, KbPlatform platform,
                    AppLog *log, const AppHost &host) {
    QQuickView *view = host.view;
    if (!view) {
        qCWarning(lcRootView) << "the host gave no view to fill";
        return;
    }
    waitForLook();

    UpdateController *updates = makeUpdates(host, view);

    SupabaseAuthApi::BrowserOpener openInBrowser = host.openUrl;
    if (!openInBrowser)
        openInBrowser = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    auto *signIn =
        new SupabaseSignIn(client->auth(), platform, QUrl(QString::fromUtf8(build::siteUrl)), openInBrowser);
    auto devicePreferences = std::make_shared<SettingsPreferences>(preferences);
    FrameServicesFactory frameServices = [client, devicePreferences, log, platform] {
        return std::make_unique<ClientFrameServices>(client, devicePreferences.get(), log, platform);
    };
    auto *app = new AppContext(signIn, updates, platform, std::move(frameServices), view);

    view->setColor(QColor(0x04, 0x0B, 0x1A));
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    loadRootView(view, app);
}

} // namespace kb
