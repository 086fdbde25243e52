#include "app/startup.h"

#include "app/core/clientoptions.h"
#include "app/core/keychainsecretstore.h"
#include "app/core/securesessionstorage.h"
#include "app/rootview.h"

#include <QLoggingCategory>
#include <QPointer>
#include <kb/buildconfig.h>

Q_LOGGING_CATEGORY(lcStartUp, "kb.startup")

namespace kb {

namespace {

constexpr KbPlatform platform = KbPlatform::desktop;

// A sign-in callback that reaches the program as a link (the mobile flow): the client exchanges its code.
QCoro::Task<> handleLink(QPointer<supabase::SupabaseClient> client, QUrl link) {
    try {
        if (client)
            co_await client->handleIncomingLink(link);
    } catch (const std::exception &error) {
        qCWarning(lcStartUp) << "an incoming link could not be used:" << error.what();
    }
}

} // namespace

QCoro::Task<> startUp(AppServices *services, AppHost host) {
    // The host registered the plug-ins; the program goes on without a missing one.
    for (const QString &plugin : std::as_const(host.missingPlugins))
        qCWarning(lcStartUp) << "the platform plug-in" << plugin << "is not available";
    std::shared_ptr<SecretStore> secureStore = host.secureStore;
    if (!secureStore)
        secureStore = std::make_shared<KeychainSecretStore>(QCoreApplication::applicationName());

    supabase::SupabaseOptions options =
        backendClientOptions(QUrl(QString::fromUtf8(build::backendUrl)), QString::fromUtf8(build::backendKey),
                             platform, std::make_shared<SecureSessionStorage>(secureStore));
    QCoro::Task<std::unique_ptr<supabase::SupabaseClient>> initializing =
        supabase::SupabaseClient::initialize(std::move(options));
    // The root view's files load on the QML loader's thread while the stored session is read.
    prepareRootView(host.view);
    services->client = co_await std::move(initializing);
    if (host.watchLinks) {
        supabase::SupabaseClient *client = services->client.get();
        host.watchLinks([client](const QUrl &link) { handleLink(client, link); });
    }

    services->preferences = std::make_unique<QSettings>();

    try {
        services->log = co_await AppLog::open();
    } catch (const std::exception &error) {
        qCWarning(lcStartUp) << "running without a log:" << error.what();
    }

    launchRootView(services->client.get(), services->preferences.get(), platform, services->log.get(), host);
}

QCoro::Task<> runStartUp(std::function<QCoro::Task<>()> start, std::function<void(int)> exit) {
    try {
        QCoro::Task<> starting = start();
        co_await std::move(starting);
    } catch (const std::exception &error) {
        qCritical("Start-up failed: %s", error.what());
        exit(1);
    }
}

} // namespace kb
