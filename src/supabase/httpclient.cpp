#include "supabase/httpclient.h"

#include "supabase/apierror.h"
#include "supabase/replywait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

namespace kb::supabase {

QByteArray HttpResponse::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpClient::HttpClient(QUrl baseUrl, QString apiKey, HeaderList globalHeaders, QObject *parent)
    : QObject(parent), _baseUrl(std::move(baseUrl)), _apiKey(std::move(apiKey)),
      _globalHeaders(std::move(globalHeaders)), _network(new QNetworkAccessManager(this)) {}

HttpClient::~HttpClient() = default;

QString HttpClient::bearerToken() const {
    const QString token = _accessToken ? _accessToken() : QString();
    return token.isEmpty() ? _apiKey : token;
}

QUrl HttpClient::url(const QString &path, const QUrlQuery &query) const {
    QUrl url = _baseUrl;
    QString basePath = url.path();
    if (basePath.endsWith(u'/'))
        basePath.chop(1);
    url.setPath(basePath + path);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
    QNetworkRequest wire(url(request.path, request.query));
    wire.setTransferTimeout(int(_timeout.count()));
    wire.setRawHeader("apikey", _apiKey.toUtf8());
    wire.setRawHeader("Authorization", "Bearer " + bearerToken().toUtf8());
    for (const auto &[name, value] : _globalHeaders)
        wire.setRawHeader(name, value);
    if (request.body)
        wire.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    for (const auto &[name, value] : request.headers)
        wire.setRawHeader(name, value);

    QPointer self(this);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        _network->sendCustomRequest(wire, request.method, request.body.value_or(QByteArray())),
        [](QNetworkReply *r) { r->deleteLater(); });
    QCoro::Task<bool> waiting = replyFinished(reply.get());
    if (const bool finished = co_await std::move(waiting); !finished || !self) {
        if (!finished)
            (void)reply.release(); // its network manager, this client's child, deleted it
        throw ApiError(0, QStringLiteral("The backend client was closed."));
    }

    HttpResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    response.headers = reply->rawHeaderPairs();
    if (response.status == 0)
        throw ApiError(0, reply->errorString());
    if (response.status < 200 || response.status >= 300) {
        throw errorFromResponse(response.status, response.body,
                                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    co_return response;
}

} // namespace kb::supabase
