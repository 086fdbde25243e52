#pragma once

// /auth/v1: authorize with a local sign-in page standing in for Google, PKCE code exchange, refresh
// with rotation and reuse detection, logout and the current user. Error bodies follow the hosted
// service: the new {code, message} shape when the client sends X-Supabase-Api-Version, else legacy.

#include "gateway/config.h"
#include "gateway/http.h"

#include <optional>

namespace kb::gateway {

class PgConnection;
class SessionRegistry;

class AuthService {
public:
    AuthService(const GatewayConfig &config, PgConnection &db, SessionRegistry &sessions)
        : _config(config), _db(db), _sessions(sessions) {}

    void setBaseUrl(const QString &baseUrl) { _baseUrl = baseUrl; }
    // path is what follows /auth/v1
    HttpResponse handle(const HttpRequest &request, const QString &path);

private:
    HttpResponse authorize(const HttpRequest &request);
    HttpResponse signInPage(const HttpRequest &request);
    HttpResponse signInSubmit(const HttpRequest &request);
    HttpResponse signInCancel(const HttpRequest &request);
    HttpResponse token(const HttpRequest &request);
    HttpResponse pkceGrant(const HttpRequest &request);
    HttpResponse refreshGrant(const HttpRequest &request);
    HttpResponse logout(const HttpRequest &request);
    HttpResponse user(const HttpRequest &request);

    struct SessionCaller {
        QByteArray userId;
        QByteArray sessionId;
    };
    std::optional<HttpResponse> sessionCaller(const HttpRequest &request, SessionCaller *caller);

    HttpResponse issueSession(const HttpRequest &request, const QByteArray &userId,
                              const QByteArray &sessionId, const QByteArray &refreshToken);
    QByteArray successorToken(const QByteArray &refreshToken) const;
    bool redirectAllowed(const QUrl &url) const;
    QString siteUrl() const;

    const GatewayConfig &_config;
    PgConnection &_db;
    SessionRegistry &_sessions;
    QString _baseUrl;
};

} // namespace kb::gateway
