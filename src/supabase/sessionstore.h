#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb::supabase {

// Where the auth client keeps the session between runs. The client calls, and only then:
// at start-up initialize, hasAccessToken and, when that is true, accessToken; persistSession with
// the session's JSON text on every auth change that carries a session; removePersistedSession on
// sign-out. Operations may throw; the client logs the failure and keeps its in-memory state.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    virtual QCoro::Task<> initialize() = 0;
    virtual QCoro::Task<bool> hasAccessToken() = 0;
    virtual QCoro::Task<std::optional<QString>> accessToken() = 0;
    virtual QCoro::Task<> persistSession(QString sessionText) = 0;
    virtual QCoro::Task<> removePersistedSession() = 0;
};

} // namespace kb::supabase
