#pragma once

#include "app/core/platform.h"
#include "supabase/supabaseclient.h"

#include <memory>

namespace kb {

// The backend client's settings as the program makes them, for the backend at `url` with its
// publishable `key`: sign-in by the PKCE code flow, automatic token refresh, sign-in callbacks taken
// from links that reach the program, the platform's headers on every request and on the realtime
// hand-shake, table queries in the schema "public", the session kept in `sessions`. Tests that wire a
// client as the program does start from the same settings.
supabase::SupabaseOptions backendClientOptions(QUrl url, QString key, KbPlatform platform,
                                               std::shared_ptr<supabase::SessionStore> sessions);

} // namespace kb
