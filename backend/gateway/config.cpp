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
    return config;
}

} // namespace kb::gateway
