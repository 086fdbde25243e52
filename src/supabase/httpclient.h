#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

class QNetworkAccessManager;

namespace kb::supabase {

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    // Below the base URL, e.g. "/auth/v1/token" or "/rest/v1/kbs".
    QString path;
    QUrlQuery query;
    std::optional<QByteArray> body; // sent as application/json
    // Per-request headers; they win over the client's own (e.g. a caller-chosen Authorization).
    HeaderList headers;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;
    HeaderList headers;

    QByteArray header(const QByteArray &name) const;
};

// The wire layer every backend service goes through (auth, REST, realtime hand-shake headers): adds the
// API key, the bearer token (the user's access token while signed in, else the key) and the global
// headers, and turns error responses into ApiError.
class HttpClient : public QObject {
    Q_OBJECT
public:
    HttpClient(QUrl baseUrl, QString apiKey, HeaderList globalHeaders, QObject *parent = nullptr);
    ~HttpClient() override;

    QUrl baseUrl() const { return _baseUrl; }
    QString apiKey() const { return _apiKey; }
    // The client's own headers plus the configured ones, as every request and the realtime socket send them.
    HeaderList globalHeaders() const { return _globalHeaders; }

    // Where the current access token comes from; an empty result means "use the API key".
    void setAccessTokenSource(std::function<QString()> source) { _accessToken = std::move(source); }
    QString bearerToken() const;

    // Time limit of one request without progress.
    void setTimeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

    QUrl url(const QString &path, const QUrlQuery &query = {}) const;

    // Sends the request; yields the response of a 2xx status. Throws ApiError for any other status
    // (with the service's message) and with status 0 when the backend cannot be reached.
    QCoro::Task<HttpResponse> send(HttpRequest request);

private:
    QUrl _baseUrl;
    QString _apiKey;
    HeaderList _globalHeaders;
    std::function<QString()> _accessToken;
    std::chrono::milliseconds _timeout{30000};
    QNetworkAccessManager *_network;
};

} // namespace kb::supabase
