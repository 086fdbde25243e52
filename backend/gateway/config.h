#pragma once

#include <QByteArray>
#include <QString>

namespace kb::gateway {

// Settings from config/build.env and backend/config/local.env; environment variables of the same
// names override both files.
struct GatewayConfig {
    QString rootDir;
    QByteArray apiKey;
    QByteArray jwtSecret;
    int jwtExpiry = 3600;
    int refreshReuseInterval = 10;
    int authCodeExpiry = 300;
    qint64 maxBodyBytes = 8 * 1024 * 1024;
    QString siteUrl; // empty: the gateway's own address
    QString desktopCallbackUrl;
    QString downloadsDir;
    int realtimeIdleTimeout = 60;
    int outboxRetention = 300;
    QString sqlDir;
    QByteArray conninfo;
    quint16 port = 54321;
    int workers = 4; // request threads, each with its own database connection
    QString readyFile;

    static GatewayConfig load(const QString &rootDir);
};

} // namespace kb::gateway
