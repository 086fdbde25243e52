#include "supabase/clientservices.h"

#include "supabase/authclient.h"
#include "supabase/authstate.h"
#include "supabase/supabaseclient.h"

#include <QPointer>

namespace kb::supabase {

PostgrestClient makePostgrestClient(SupabaseClient *client, QNetworkAccessManager *network) {
    QPointer<HttpClient> http(client->http());
    RestConnection connection;
    connection.network = network;
    connection.baseUrl = http->baseUrl();
    connection.authorize = [http](QNetworkRequest &request) {
        if (!http)
            return;
        request.setRawHeader("apikey", http->apiKey().toUtf8());
        const QString token = http->bearerToken();
        request.setRawHeader("Authorization",
                             "Bearer " + (token.isEmpty() ? http->apiKey() : token).toUtf8());
        for (const auto &[name, value] : http->globalHeaders())
            request.setRawHeader(name, value);
    };
    return PostgrestClient(std::move(connection));
}

std::unique_ptr<RealtimeClient> makeRealtimeClient(SupabaseClient *client, RealtimeOptions options) {
    QPointer<HttpClient> http(client->http());
    QPointer<AuthClient> auth(client->auth());
    options.baseUrl = http->baseUrl();
    options.apiKey = http->apiKey();
    options.headers = [http] { return http ? http->globalHeaders() : HeaderList(); };
    options.accessToken = [auth] { return auth ? auth->accessToken() : QString(); };
    auto realtime = std::make_unique<RealtimeClient>(std::move(options));
    QObject::connect(auth, &AuthClient::stateChanged, realtime.get(),
                     [target = realtime.get()](const AuthState &state) {
                         if (state.session)
                             target->setAccessToken(state.session->accessToken);
                     });
    return realtime;
}

} // namespace kb::supabase
