#include "app/core/sessionfreshness.h"

#include "supabase/authclient.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFreshness, "kb.session")

namespace kb {

namespace {

constexpr std::chrono::milliseconds refreshWindow{60000};

bool withinRefreshWindow(std::optional<qint64> expiry, std::chrono::system_clock::time_point now) {
    if (!expiry)
        return false;
    const auto expiresAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(*expiry * 1000));
    return expiresAt - now <= refreshWindow;
}

} // namespace

QCoro::Task<bool> refreshIfExpiring(std::optional<qint64> expiry, RefreshOperation refresh,
                                    std::chrono::system_clock::time_point now) {
    if (!withinRefreshWindow(expiry, now))
        co_return false;
    co_await refresh();
    co_return true;
}

// The same rule as refreshIfExpiring, awaiting the auth service's refresh directly (one coroutine
// layer less between the shared refresh and its callers).
QCoro::Task<> ensureFreshSession(supabase::AuthClient *auth) {
    if (!auth)
        co_return;
    const auto session = auth->currentSession();
    if (!withinRefreshWindow(session ? session->expiresAt : std::nullopt, auth->now()))
        co_return;
    try {
        co_await auth->refreshSession();
    } catch (const std::exception &error) {
        qCWarning(lcFreshness) << "session refresh failed, going on with the current token:" << error.what();
    }
}

} // namespace kb
