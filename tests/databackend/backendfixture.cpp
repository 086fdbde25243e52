#include "backendfixture.h"

#include "support/signedinclient.h"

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
    : backend(backend), session(backend.signInAs(email)),
      client(signedInClient(backend.url(), backend.key(), session)) {
    supabase::RealtimeOptions options;
    options.backoff = [](int) { return std::chrono::milliseconds(200); };
    options.pushTimeout = std::chrono::milliseconds(5000);
    connections = std::make_unique<ClientConnections>(client.get(), &network, std::move(options));
}

BackendServices SignedInClient::services() {
    BackendServices services = connections->services();
    const auto userId = services.userId;
    const auto userEmail = services.userEmail;
    services.userId = [this, userId]() { return signedIn ? userId() : std::nullopt; };
    services.userEmail = [this, userEmail]() { return signedIn ? userEmail() : std::nullopt; };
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
