#pragma once

// The connections of one signed-in frame over the shared backend client: REST queries through a network
// manager of the frame and one realtime socket, both sending the client's API key, the current access
// token and the client's global headers (x-kb-platform), and the data layer's services over them. The
// program and every integration test wire the data layer through this one class.

#include "app/data/supabasebackend.h"
#include "supabase/postgrestquery.h"
#include "supabase/realtimeclient.h"

#include <QNetworkAccessManager>
#include <memory>

namespace kb {

namespace supabase {
class SupabaseClient;
}

class ClientConnections {
public:
    // `network` replaces the frame's own network manager (tests record requests through it); it must
    // outlive this object.
    explicit ClientConnections(supabase::SupabaseClient *client, QNetworkAccessManager *network = nullptr,
                               supabase::RealtimeOptions realtimeOptions = {});
    ~ClientConnections();
    ClientConnections(const ClientConnections &) = delete;
    ClientConnections &operator=(const ClientConnections &) = delete;

    const supabase::PostgrestClient &rest() const { return _rest; }
    supabase::RealtimeClient *realtime() const { return _realtime.get(); }
    // Queries, realtime, the current user and ensureFreshSession of the client's auth service.
    BackendServices services() const;

private:
    supabase::SupabaseClient *_client;
    std::unique_ptr<QNetworkAccessManager> _ownNetwork;
    supabase::PostgrestClient _rest;
    std::unique_ptr<supabase::RealtimeClient> _realtime;
};

} // namespace kb
