#include "app/data/clientconnections.h"

#include "supabase/clientservices.h"
#include "supabase/supabaseclient.h"

namespace kb {

namespace {

QNetworkAccessManager *networkOrOwn(QNetworkAccessManager *network,
                                    std::unique_ptr<QNetworkAccessManager> &own) {
    if (network)
        return network;
    own = std::make_unique<QNetworkAccessManager>();
    return own.get();
}

} // namespace

ClientConnections::ClientConnections(supabase::SupabaseClient *client, QNetworkAccessManager *network,
                                     supabase::RealtimeOptions realtimeOptions)
    : _client(client), _rest(supabase::makePostgrestClient(client, networkOrOwn(network, _ownNetwork))),
      _realtime(supabase::makeRealtimeClient(client, std::move(realtimeOptions))) {}

// The realtime socket closes before the network manager it does not use, and both before the client.
ClientConnections::~ClientConnections() = default;

BackendServices ClientConnections::services() const {
    return backendServicesOf(_client, _rest, _realtime.get());
}

} // namespace kb
