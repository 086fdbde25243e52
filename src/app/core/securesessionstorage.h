#pragma once

#include "app/core/secretstore.h"
#include "supabase/sessionstore.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kb {

namespace detail {
template <typename T> struct CallOutcome;
}

// The session store of the backend client: the session's JSON text under one key of the secure store,
// stored and returned unchanged. Every call is bounded: a keyring that is missing, locked or hangs
// makes the call fail after `callLimit` (the client then starts signed out) instead of holding up
// start-up. The bound decides only what the caller is told: each operation on the store starts when
// the one before it has really ended, so a slow save can never land after a later sign-out's delete.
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

    // Completes when every operation asked for so far has ended, whatever its callers were told.
    QCoro::Task<> settled();

private:
    using Step = detail::CallOutcome<bool>;

    // Runs `operation` after every earlier one, bounded by the call limit for the caller.
    template <typename T> QCoro::Task<T> _inTurn(std::function<QCoro::Task<T>()> operation, const char *what);

    std::shared_ptr<SecretStore> _store;
    std::chrono::milliseconds _callLimit;
    std::shared_ptr<Step> _lastStep; // the end of the latest operation
};

} // namespace kb
