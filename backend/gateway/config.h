#pragma once

#include <QByteArray>
#include <QString>

namespace kb::gateway {

// Settings from config/build.env and backend/config/local.env; environment variables of the same
// names override both files. The token-signing secret is read from the file KB_JWT_SECRET_FILE names
// (scripts/local-backend makes one per state folder) unless KB_JWT_SECRET gives it.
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
    // Limits. HTTP: a request head must be complete this many seconds after its first byte, a body
    // after its head; a kept-alive connection with no request in progress is closed when idle.
    int httpHeadTimeout = 10;
    int httpBodyTimeout = 30;
    int httpIdleTimeout = 60;
    int maxConnections = 512; // HTTP connections at once (websockets are counted apart)
    // Realtime: message and frame size, channels per socket, bindings per channel and per socket (over
    // all its channels: every binding costs work on each change), sockets in all, and how much may wait
    // unsent for one socket before it is closed.
    qint64 realtimeMaxMessageBytes = 1024 * 1024;
    int realtimeMaxChannels = 100;
    int realtimeMaxBindings = 100;
    int realtimeMaxSocketBindings = 200;
    int realtimeMaxSockets = 4096;
    qint64 realtimeMaxSendBufferBytes = 8 * 1024 * 1024;
    // Sign-in state: spent refresh tokens are kept this long (their reuse ends the session), and the
    // pruning of them and of unfinished sign-ins runs this often.
    int refreshTokenRetention = 86400;
    int authPruneInterval = 60;
    int sessionCacheMs = 5000; // how long "this session exists" is believed without asking again
    int catalogMissMs = 2000;  // how long "no such table" is believed without asking again
    QString sqlDir;
    QByteArray conninfo;
    quint16 port = 54321;
    int workers = 4; // request threads, each with its own database connection
    QString readyFile;

    static GatewayConfig load(const QString &rootDir);
    // Why the settings cannot be used (empty when they can).
    QString problem() const;
};

} // namespace kb::gateway
