#pragma once

#include "supabase/authstate.h"
#include "supabase/httpclient.h"
#include "supabase/session.h"
#include "supabase/sessionstore.h"

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb::supabase {

// The auth service of the backend client: PKCE sign-in, the current session and user, refresh with
// rotation, sign-out, the auth-state stream, and the session store kept in step with every change.
class AuthClient : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        bool autoRefresh = true;
        // How often the automatic refresh looks at the session, and how close to its expiry it refreshes.
        std::chrono::milliseconds autoRefreshTick{10000};
        std::chrono::seconds refreshMargin{60};
        Clock clock; // the system clock when empty
    };

    AuthClient(HttpClient *http, std::shared_ptr<SessionStore> store, Options options,
               QObject *parent = nullptr);
    ~AuthClient() override;

    // Restores the stored session (installed as current before this completes), then starts the
    // automatic refresh; an expiring restored session is refreshed in the background. A store that
    // fails or hangs leaves the client signed out.
    QCoro::Task<> initialize();

    std::optional<Session> currentSession() const { return _session; }
    std::optional<Json> currentUser() const;
    // The current access token, empty when signed out.
    QString accessToken() const { return _session ? _session->accessToken : QString(); }
    std::chrono::system_clock::time_point now() const;

    // The latest state (the start-up state until something changes) and a stream of it.
    AuthState latestState() const { return _latest; }
    std::unique_ptr<AuthStateStream> stateStream(QObject *parent = nullptr);

    // Exchanges the current refresh token for a new session and makes it current (the rotated token
    // is stored). Callers that come while a refresh runs share it: a refresh token is sent only once.
    // Throws ApiError; a refused refresh keeps the session unless the auth service refused the session
    // itself (ApiError::isSessionRefusal) and its access token has already expired.
    QCoro::Task<Session> refreshSession();

    // The address of the provider's sign-in page. Creates the PKCE verifier, kept for the exchange.
    QUrl authorizeUrl(const QString &provider, const QString &redirectTo,
                      const QList<std::pair<QString, QString>> &queryParams = {});
    // Exchanges the authorization code with the kept verifier (used once, whatever the outcome).
    QCoro::Task<Session> exchangeCodeForSession(QString code);
    // The link a browser hands back (…?code=…): exchanges its code. Yields false when it holds none.
    QCoro::Task<bool> exchangeCodeFromLink(QUrl link);
    // Reads the user from the service and updates the current session's user.
    QCoro::Task<Json> fetchUser();
    // Signs out this session only: drops it locally first, then tells the service (its refusals for
    // an already invalid session, and an unreachable service, are ignored).
    QCoro::Task<> signOut();

signals:
    void stateChanged(const kb::supabase::AuthState &state);
    void refreshSettled(); // internal: a shared refresh finished

private:
    struct RefreshFlight {
        bool done = false;
        std::optional<Session> session;
        std::exception_ptr error;
    };

    QCoro::Task<> _runRefresh(std::shared_ptr<RefreshFlight> flight);
    QCoro::Task<Session> _refresh(QString refreshToken);
    QCoro::Task<> _backgroundRefresh();
    void _tick();
    bool _isExpiring(const Session &session) const;
    Session _sessionFrom(const QByteArray &body) const;
    void _setState(AuthChangeEvent event);
    void _queueStore(std::optional<QString> sessionText);
    QCoro::Task<> _drainStore();
    HttpRequest _authRequest(QByteArray method, QString path) const;

    HttpClient *_http;
    std::shared_ptr<SessionStore> _store;
    Options _options;
    std::optional<Session> _session;
    AuthState _latest;
    QTimer _ticker;
    std::shared_ptr<RefreshFlight> _flight;
    std::optional<QString> _pendingVerifier;
    // Store writes in the order of the changes; nullopt removes the stored session.
    std::deque<std::optional<QString>> _storeQueue;
    bool _storeBusy = false;
};

} // namespace kb::supabase
