#include "app/startup.h"

#include "app/core/keychainsecretstore.h"
#include "app/core/platform.h"
#include "app/core/securesessionstorage.h"
#include "app/rootview.h"

#include <QLoggingCategory>
#include <kb/buildconfig.h>

Q_LOGGING_CATEGORY(lcStartUp, "kb.startup")

namespace kb {

namespace {

constexpr KbPlatform platform = KbPlatform::desktop;

supabase::HeaderList headerList(const QMap<QString, QString> &headers) {
    supabase::HeaderList list;
    for (auto it = headers.begin(); it != headers.end(); ++it)
        list.append({it.key().toUtf8(), it.value().toUtf8()});
    return list;
}

} // namespace

QCoro::Task<> startUp(AppServices *services) {
    supabase::SupabaseOptions options;
    options.url = QUrl(QString::fromUtf8(build::backendUrl));
    options.key = QString::fromUtf8(build::backendKey);
    options.headers = headerList(platformHeaders(platform));
    options.sessionStore = std::make_shared<SecureSessionStorage>(
        std::make_shared<KeychainSecretStore>(QCoreApplication::applicationName()));
    options.auth.autoRefresh = true;
    options.detectSessionInLinks = true;
    options.schema = QStringLiteral("public");
    services->client = co_await supabase::SupabaseClient::initialize(std::move(options));

    services->preferences = std::make_unique<QSettings>();

    try {
        services->log = co_await AppLog::open();
    } catch (const std::exception &error) {
        qCWarning(lcStartUp) << "running without a log:" << error.what();
    }

    launchRootView(services->client.get(), services->preferences.get(), platform, services->log.get());
}

} // namespace kb
