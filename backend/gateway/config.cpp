#include "gateway/config.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <algorithm>

namespace kb::gateway {
namespace {

QHash<QString, QString> readEnvFile(const QString &path) {
    QHash<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return values;
}

} // namespace

GatewayConfig GatewayConfig::load(const QString &rootDir) {
    QHash<QString, QString> values = readEnvFile(rootDir + "/config/build.env");
    const QHash<QString, QString> local = readEnvFile(rootDir + "/backend/config/local.env");
    for (auto it = local.begin(); it != local.end(); ++it)
        values.insert(it.key(), it.value());
    auto get = [&](const char *name, const QString &fallback = {}) {
        const QByteArray fromEnv = qgetenv(name);
        if (!fromEnv.isEmpty())
            return QString::fromUtf8(fromEnv);
        return values.value(QString::fromLatin1(name), fallback);
    };
    auto getInt = [&](const char *name, int fallback) {
        bool ok = false;
        const int value = get(name).toInt(&ok);
        return ok ? value : fallback;
    };
    auto path = [&](const QString &value) {
        return QDir::isAbsolutePath(value) ? value : QDir(rootDir).filePath(value);
    };

    GatewayConfig config;
    config.rootDir = rootDir;
    config.apiKey = get("KB_BACKEND_KEY").toUtf8();
    config.jwtSecret = get("KB_JWT_SECRET").toUtf8();
    if (config.jwtSecret.isEmpty()) {
        QFile secret(get("KB_JWT_SECRET_FILE"));
        if (!secret.fileName().isEmpty() && secret.open(QIODevice::ReadOnly))
            config.jwtSecret = secret.readAll().trimmed();
    }
    config.jwtExpiry = getInt("KB_JWT_EXPIRY", 3600);
    config.refreshReuseInterval = getInt("KB_REFRESH_REUSE_INTERVAL", 10);
    config.authCodeExpiry = getInt("KB_AUTH_CODE_EXPIRY", 300);
    config.maxBodyBytes = get("KB_MAX_BODY_BYTES", "8388608").toLongLong();
    config.siteUrl = get("KB_GATEWAY_SITE_URL");
    config.desktopCallbackUrl = get("KB_DESKTOP_CALLBACK_URL", "http://127.0.0.1:53682/auth/callback");
    config.downloadsDir = path(get("KB_DOWNLOADS_DIR", "backend/downloads"));
    config.realtimeIdleTimeout = getInt("KB_REALTIME_IDLE_TIMEOUT", 60);
    config.outboxRetention = getInt("KB_OUTBOX_RETENTION", 300);
    config.sqlDir = path(get("KB_SQL_DIR", "backend/sql"));
    config.conninfo = get("KB_PG_CONNINFO").toUtf8();
    config.port = quint16(getInt("KB_GATEWAY_PORT", 54321));
    config.workers = std::clamp(getInt("KB_GATEWAY_WORKERS", 4), 1, 64);
    config.readyFile = get("KB_GATEWAY_READY_FILE");
    config.httpHeadTimeout = std::max(1, getInt("KB_HTTP_HEAD_TIMEOUT", config.httpHeadTimeout));
    config.httpBodyTimeout = std::max(1, getInt("KB_HTTP_BODY_TIMEOUT", config.httpBodyTimeout));
    config.httpIdleTimeout = std::max(1, getInt("KB_HTTP_IDLE_TIMEOUT", config.httpIdleTimeout));
    config.maxConnections = std::max(1, getInt("KB_MAX_CONNECTIONS", config.maxConnections));
    config.realtimeMaxMessageBytes =
        std::max(1024, getInt("KB_REALTIME_MAX_MESSAGE_BYTES", int(config.realtimeMaxMessageBytes)));
    config.realtimeMaxChannels = std::max(1, getInt("KB_REALTIME_MAX_CHANNELS", config.realtimeMaxChannels));
    config.realtimeMaxBindings = std::max(1, getInt("KB_REALTIME_MAX_BINDINGS", config.realtimeMaxBindings));
    config.realtimeMaxSocketBindings =
        std::max(1, getInt("KB_REALTIME_MAX_SOCKET_BINDINGS", config.realtimeMaxSocketBindings));
    config.realtimeMaxSockets = std::max(1, getInt("KB_REALTIME_MAX_SOCKETS", config.realtimeMaxSockets));
    config.realtimeMaxSendBufferBytes = std::max(
        64 * 1024, getInt("KB_REALTIME_MAX_SEND_BUFFER_BYTES", int(config.realtimeMaxSendBufferBytes)));
    config.refreshTokenRetention =
        std::max(0, getInt("KB_REFRESH_TOKEN_RETENTION", config.refreshTokenRetention));
    config.authPruneInterval = std::max(1, getInt("KB_AUTH_PRUNE_INTERVAL", config.authPruneInterval));
    config.sessionCacheMs = std::max(0, getInt("KB_SESSION_CACHE_MS", config.sessionCacheMs));
    config.catalogMissMs = std::max(0, getInt("KB_CATALOG_MISS_MS", config.catalogMissMs));
    return config;
}

QString GatewayConfig::problem() const {
    if (apiKey.isEmpty())
        return QStringLiteral("KB_BACKEND_KEY must be set");
    if (jwtSecret.isEmpty())
        return QStringLiteral(
            "no token-signing secret: set KB_JWT_SECRET_FILE (scripts/local-backend makes one "
            "per state folder) or KB_JWT_SECRET");
    // The development secret that was once committed to the repository signs nothing any more: anyone
    // who has read the repository could mint tokens with it.
    if (jwtSecret == "tomevane-local-development-jwt-secret-not-for-production-use")
        return QStringLiteral("KB_JWT_SECRET is the secret that was published in the repository; "
                              "use a secret of this instance's own");
    if (jwtSecret.size() < 32)
        return QStringLiteral("the token-signing secret must have at least 32 characters");
    return {};
}

} // namespace kb::gateway
