#pragma once

// A stand-in for the backend's auth endpoints on 127.0.0.1, recording every request it gets.

#include "supabase/sessionstore.h"

#include "json/json.h"
#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QStringList>
#include <QUrlQuery>
#include <chrono>

struct RecordedRequest {
    QString path;
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    kb::Json body;

    QByteArray header(const QByteArray &name) const {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    bool hasHeader(const QByteArray &name) const {
        for (const auto &pair : headers) {
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};

inline qint64 unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline QString sessionJson(const QString &access, const QString &refresh, qint64 expiresAt) {
    const kb::Json json{{"access_token", kb::toStdString(access)},
                        {"token_type", "bearer"},
                        {"expires_in", 3600},
                        {"expires_at", expiresAt},
                        {"refresh_token", kb::toStdString(refresh)},
                        {"user", {{"id", "user-1"}, {"email", "a@example.org"}}}};
    return QString::fromUtf8(kb::toJsonBytes(json));
}

class FakeAuthServer {
public:
    FakeAuthServer() {
        _server.route("/auth/v1/token",
                      [this](const QHttpServerRequest &request) { return _token(request); });
        _server.route("/auth/v1/logout", [this](const QHttpServerRequest &request) {
            _record(request);
            return QHttpServerResponse(logoutStatus);
        });
        _server.route("/auth/v1/user", [this](const QHttpServerRequest &request) {
            _record(request);
            return QHttpServerResponse(QByteArray("application/json"),
                                       QByteArray("{\"id\":\"user-1\",\"email\":\"new@example.org\"}"));
        });
        port = _server.listen(QHostAddress::LocalHost);
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }

    QList<RecordedRequest> requests;
    quint16 port = 0;
    int issued = 0;
    // When set, the token endpoint answers with this status and body instead of a session.
    std::optional<std::pair<QHttpServerResponder::StatusCode, QByteArray>> tokenFailure;
    QHttpServerResponder::StatusCode logoutStatus = QHttpServerResponder::StatusCode::NoContent;

    QList<RecordedRequest> tokenRequests(const QString &grant) const {
        QList<RecordedRequest> found;
        for (const auto &request : requests) {
            if (request.path == QStringLiteral("/auth/v1/token") &&
                request.query.queryItemValue(QStringLiteral("grant_type")) == grant)
                found.append(request);
        }
        return found;
    }

private:
    void _record(const QHttpServerRequest &request) {
        RecordedRequest recorded{request.url().path(), request.query(), request.headers(), kb::Json()};
        if (!request.body().isEmpty())
            recorded.body = kb::parseJson(request.body());
        requests.append(recorded);
    }

    QHttpServerResponse _token(const QHttpServerRequest &request) {
        _record(request);
        if (tokenFailure)
            return QHttpServerResponse(QByteArray("application/json"), tokenFailure->second,
                                       tokenFailure->first);
        ++issued;
        const QString body = sessionJson(QStringLiteral("access-%1").arg(issued),
                                         QStringLiteral("refresh-%1").arg(issued), unixNow() + 3600);
        return QHttpServerResponse(QByteArray("application/json"), body.toUtf8());
    }

    QHttpServer _server;
};

// The session store as the client sees it, with a log of the calls in order.
class MemorySessionStore : public kb::supabase::SessionStore {
public:
    std::optional<QString> stored;
    QStringList calls;

    QCoro::Task<> initialize() override {
        calls << QStringLiteral("initialize");
        co_return;
    }
    QCoro::Task<bool> hasAccessToken() override {
        calls << QStringLiteral("hasAccessToken");
        co_return stored.has_value();
    }
    QCoro::Task<std::optional<QString>> accessToken() override {
        calls << QStringLiteral("accessToken");
        co_return stored;
    }
    QCoro::Task<> persistSession(QString text) override {
        calls << QStringLiteral("persistSession");
        stored = text;
        co_return;
    }
    QCoro::Task<> removePersistedSession() override {
        calls << QStringLiteral("removePersistedSession");
        stored.reset();
        co_return;
    }

    QString storedRefreshToken() const {
        return stored ? kb::toQString(kb::parseJson(stored->toUtf8()).value("refresh_token", "")) : QString();
    }
};
