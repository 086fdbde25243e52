#pragma once

// The backend client as start-up makes it (the platform header, PKCE, the public schema), holding the
// session of a user who signed in before, kept in memory instead of the keyring.

#include "supabase/supabaseclient.h"
#include "support/localbackend.h"

#include <memory>

namespace kb::test {

// Blocks until the client is initialised with the session installed.
std::unique_ptr<supabase::SupabaseClient> signedInClient(const QUrl &url, const QByteArray &key,
                                                         const TestSession &session, bool autoRefresh = true);

} // namespace kb::test
