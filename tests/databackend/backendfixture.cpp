#include "backendfixture.h"

#include <QBuffer>

namespace kb::test {

QNetworkReply *RecordingNetwork::createRequest(Operation op, const QNetworkRequest &request,
                                               QIODevice *data) {
    QByteArray method = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (method.isEmpty())
        method = op == GetOperation    ? "GET"
                 : op == PostOperation ? "POST"
                 : op == PutOperation  ? "PUT"
                                       : "OTHER";
    sent.append({method, request.url(), data ? data->peek(data->bytesAvailable()) : QByteArray()});
    return QNetworkAccessManager::createRequest(op, request, data);
}

SignedInClient::SignedInClient(LocalBackend &backend, const QString &email)
    : backend(backend), session(backend.signInAs(email)), accessToken(QString::fromUtf8(session.accessToken)),
      rest(supabase::RestConnection{&network, backend.url(),
                                    [this](QNetworkRequest &request) {
                                        request.setRawHeader("apikey", this->backend.key());
                                        request.setRawHeader("Authorization",
                                                             "Bearer " + accessToken.toUtf8());
                                        request.setRawHeader("x-kb-platform", "desktop");
                                    },
                                    std::chrono::milliseconds(15000)}) {
    supabase::RealtimeOptions options;
    options.baseUrl = backend.url();
    options.apiKey = QString::fromUtf8(backend.key());
    options.accessToken = [this] { return accessToken; };
    options.backoff = [](int) { return std::chrono::milliseconds(200); };
    options.pushTimeout = std::chrono::milliseconds(5000);
    realtime = std::make_unique<supabase::RealtimeClient>(options);
}

BackendServices SignedInClient::services() {
    BackendServices services{rest, realtime.get(), {}, {}, {}};
    services.userId = [this]() -> std::optional<QString> {
        return signedIn ? std::optional(session.userId) : std::nullopt;
    };
    services.userEmail = [this]() -> std::optional<QString> {
        return signedIn ? std::optional(session.email) : std::nullopt;
    };
    return services;
}

QList<Json> SignedInClient::bodiesSent(const QByteArray &method, const QString &table) const {
    QList<Json> bodies;
    for (const auto &request : network.sent) {
        if (request.method == method && request.url.path() == QStringLiteral("/rest/v1/") + table)
            bodies.append(parseJson(request.body));
    }
    return bodies;
}

} // namespace kb::test
