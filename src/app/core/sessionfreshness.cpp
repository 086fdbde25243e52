#include "app/core/sessionfreshness.h"

#include "supabase/authclient.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcFreshness, "kb.session")

namespace kb {

namespace {

constexpr std::chrono::milliseconds refreshWindow{60000};

QCoro::Task<> refreshCurrent(QPointer<supabase::AuthClient> auth) {
    if (!auth)
        co_return;
    auto running = auth->refreshSession();
    co_await running;
}

} // namespace

QCoro::Task<bool> refreshIfExpiring(std::optional<qint64> expiry, RefreshOperation refresh,
                                    std::chrono::system_clock::time_point now) {
    if (!expiry)
        co_return false;
    const auto expiresAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(*expiry * 1000));
    if (expiresAt - now > refreshWindow)
        co_return false;
    // Held by name until this coroutine ends: QCoro 0.8 frees a temporary task twice when its
    // awaiter finishes inside the task's own completion.
    auto running = refresh();
    co_await running;
    co_return true;
}

QCoro::Task<> ensureFreshSession(supabase::AuthClient *auth) {
    if (!auth)
        co_return;
    const auto session = auth->currentSession();
    const std::optional<qint64> expiry = session ? session->expiresAt : std::nullopt;
    QPointer<supabase::AuthClient> guarded(auth);
    try {
        co_await refreshIfExpiring(
            expiry, [guarded] { return refreshCurrent(guarded); }, auth->now());
    } catch (const std::exception &error) {
        qCWarning(lcFreshness) << "session refresh failed, going on with the current token:" << error.what();
    }
}

} // namespace kb
