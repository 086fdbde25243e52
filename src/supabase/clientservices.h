#pragma once

// Table queries and realtime on top of a SupabaseClient: both send the client's API key, bearer token
// and global headers, and the realtime channels get every new access token the auth service installs.

#include "supabase/postgrestquery.h"
#include "supabase/realtimeclient.h"

#include <memory>

class QNetworkAccessManager;

namespace kb::supabase {

class SupabaseClient;

// REST queries through the given network manager (owned by the caller).
PostgrestClient makePostgrestClient(SupabaseClient *client, QNetworkAccessManager *network);

// The one realtime socket of the client. Joins read the current access token; a refreshed or new token
// is pushed to joined channels at once.
std::unique_ptr<RealtimeClient> makeRealtimeClient(SupabaseClient *client, RealtimeOptions options = {});

} // namespace kb::supabase
