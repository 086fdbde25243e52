#include "app/core/clientoptions.h"

namespace kb {

supabase::SupabaseOptions backendClientOptions(QUrl url, QString key, KbPlatform platform,
                                               std::shared_ptr<supabase::SessionStore> sessions) {
    supabase::SupabaseOptions options;
    options.url = std::move(url);
    options.key = std::move(key);
    const QMap<QString, QString> headers = platformHeaders(platform);
    for (auto it = headers.begin(); it != headers.end(); ++it)
        options.headers.append({it.key().toUtf8(), it.value().toUtf8()});
    options.sessionStore = std::move(sessions);
    options.auth.autoRefresh = true;
    options.detectSessionInLinks = true;
    options.schema = QStringLiteral("public");
    return options;
}

} // namespace kb
