#pragma once

#include "app/core/secretstore.h"
#include "supabase/sessionstore.h"

#include <chrono>
#include <memory>

namespace kb {

// The session store of the backend client: the session's JSON text under one key of the secure store,
// stored and returned unchanged. Every call is bounded: a keyring that is missing, locked or hangs
// makes the call fail after `callLimit` (the client then starts signed out) instead of holding up
// start-up.
class SecureSessionStorage : public supabase::SessionStore {
public:
    static constexpr const char *storageKey = "kb_supabase_session";
    static constexpr std::chrono::milliseconds defaultCallLimit{5000};

    explicit SecureSessionStorage(std::shared_ptr<SecretStore> store,
                                  std::chrono::milliseconds callLimit = defaultCallLimit);

    QCoro::Task<> initialize() override;
    QCoro::Task<bool> hasAccessToken() override;
    QCoro::Task<std::optional<QString>> accessToken() override;
    QCoro::Task<> persistSession(QString sessionText) override;
    QCoro::Task<> removePersistedSession() override;

private:
    std::shared_ptr<SecretStore> _store;
    std::chrono::milliseconds _callLimit;
};

} // namespace kb
