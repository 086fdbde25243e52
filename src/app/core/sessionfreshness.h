#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

namespace supabase {
class AuthClient;
}

using RefreshOperation = std::function<QCoro::Task<>()>;

// Runs `refresh` when `expiry` (seconds since the epoch) is 60 seconds or less away, including an
// expiry in the past; yields whether it ran. No expiry: false. A failing refresh passes its error on.
// `now` is the system clock unless given.
QCoro::Task<bool>
refreshIfExpiring(std::optional<qint64> expiry, RefreshOperation refresh,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Refreshes the current session when it expires within 60 seconds, before a connection that needs a
// valid token. Never fails: without a session, or when the refresh is refused or the backend is
// unreachable, the session stays as it was and the caller goes on.
QCoro::Task<> ensureFreshSession(supabase::AuthClient *auth);

} // namespace kb
