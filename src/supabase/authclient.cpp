#include "supabase/authclient.h"

#include "supabase/apierror.h"
#include "supabase/pkce.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

Q_LOGGING_CATEGORY(lcAuth, "kb.supabase.auth")

namespace kb::supabase {

namespace {

// Selects the auth service's current error shape ({"code", "message"}).
const QByteArray apiVersionHeader = "X-Supabase-Api-Version";
const QByteArray apiVersion = "2024-01-01";

QByteArray percent(const QString &text) {
    return QUrl::toPercentEncoding(text);
}

} // namespace

AuthStateStream::AuthStateStream(AuthClient *client, QObject *parent) : QObject(parent), _client(client) {}

void AuthStateStream::start() {
    if (!_client || _connection)
        return;
    _connection = connect(_client, &AuthClient::stateChanged, this, &AuthStateStream::value);
    emit value(_client->latestState());
}

void AuthStateStream::stop() {
    disconnect(_connection);
}

AuthClient::AuthClient(HttpClient *http, std::shared_ptr<SessionStore> store, Options options,
                       QObject *parent)
    : QObject(parent), _http(http), _store(std::move(store)), _options(std::move(options)) {
    // The HTTP client may outlive this object (or go first, as siblings of one parent do).
    _http->setAccessTokenSource([self = QPointer(this)] { return self ? self->accessToken() : QString(); });
    _ticker.setInterval(_options.autoRefreshTick);
    connect(&_ticker, &QTimer::timeout, this, &AuthClient::_tick);
}

AuthClient::~AuthClient() = default;

std::chrono::system_clock::time_point AuthClient::now() const {
    return _options.clock ? _options.clock() : std::chrono::system_clock::now();
}

std::optional<Json> AuthClient::currentUser() const {
    if (!_session)
        return std::nullopt;
    return _session->user;
}

std::unique_ptr<AuthStateStream> AuthClient::stateStream(QObject *parent) {
    return std::make_unique<AuthStateStream>(this, parent);
}

QCoro::Task<> AuthClient::initialize() {
    QPointer self(this);
    std::optional<QString> stored;
    try {
        co_await _store->initialize();
        if (!self)
            co_return;
        const bool has = co_await _store->hasAccessToken();
        if (!self)
            co_return;
        if (has)
            stored = co_await _store->accessToken();
        if (!self)
            co_return;
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        qCWarning(lcAuth) << "session store unavailable, starting signed out:" << error.what();
        stored.reset();
    }

    if (stored) {
        try {
            _session =
                Session::fromJson(parseJson(stored->toUtf8()), std::chrono::system_clock::to_time_t(now()));
        } catch (const JsonParseError &) {
        }
        if (!_session)
            qCWarning(lcAuth) << "stored session is unreadable, starting signed out";
    }
    _latest = AuthState{AuthChangeEvent::initialSession, _session};
    emit stateChanged(_latest);

    if (_options.autoRefresh)
        _ticker.start();
    if (_session && _isExpiring(*_session))
        _backgroundRefresh();
}

bool AuthClient::_isExpiring(const Session &session) const {
    if (!session.expiresAt)
        return false;
    const auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*session.expiresAt));
    return expiry - now() <= _options.refreshMargin;
}

void AuthClient::_tick() {
    if (_session && !_flight && _isExpiring(*_session))
        _backgroundRefresh();
}

QCoro::Task<> AuthClient::_backgroundRefresh() {
    try {
        co_await refreshSession();
    } catch (const std::exception &error) {
        qCWarning(lcAuth) << "background refresh failed:" << error.what();
    }
}

QCoro::Task<Session> AuthClient::refreshSession() {
    QPointer self(this);
    if (!_flight) {
        _flight = std::make_shared<RefreshFlight>();
        _runRefresh(_flight);
    }
    const auto flight = _flight;
    while (!flight->done) {
        co_await qCoro(this, &AuthClient::refreshSettled);
        if (!self)
            throw ApiError(0, QStringLiteral("The backend client was closed."));
    }
    if (flight->error)
        std::rethrow_exception(flight->error);
    co_return *flight->session;
}

QCoro::Task<> AuthClient::_runRefresh(std::shared_ptr<RefreshFlight> flight) {
    QPointer self(this);
    try {
        if (!_session)
            throw ApiError(401, QStringLiteral("Auth session missing!"), QStringLiteral("session_missing"));
        flight->session = co_await _refresh(_session->refreshToken);
    } catch (...) {
        flight->error = std::current_exception();
    }
    if (!self)
        co_return;
    flight->done = true;
    if (_flight == flight)
        _flight.reset();
    emit refreshSettled();
}

QCoro::Task<Session> AuthClient::_refresh(QString refreshToken) {
    QPointer self(this);
    HttpRequest request = _authRequest("POST", QStringLiteral("/auth/v1/token"));
    request.query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    request.body = toJsonBytes(Json{{"refresh_token", toStdString(refreshToken)}});

    HttpResponse response;
    try {
        response = co_await _http->send(request);
    } catch (const ApiError &error) {
        if (!self)
            throw;
        // The auth service's own refusal of a session whose access token has run out leaves nothing
        // usable; anything else (a proxy, a time-out, a rate limit) may pass, so the session stays.
        const bool sameSession = _session && _session->refreshToken == refreshToken;
        if (sameSession && error.isSessionRefusal() && _session->expiresAt &&
            std::chrono::system_clock::time_point(std::chrono::seconds(*_session->expiresAt)) <= now()) {
            qCWarning(lcAuth) << "refresh refused for an expired session, signing out:" << error.message();
            _session.reset();
            _setState(AuthChangeEvent::signedOut);
        }
        throw;
    }
    if (!self)
        throw ApiError(0, QStringLiteral("The backend client was closed."));

    Session session = _sessionFrom(response.body);
    // Signed out or signed in anew meanwhile: the result belongs to a session that is gone.
    if (!_session || _session->refreshToken != refreshToken)
        throw ApiError(401, QStringLiteral("The session changed during the refresh."),
                       QStringLiteral("session_changed"));
    _session = session;
    _setState(AuthChangeEvent::tokenRefreshed);
    co_return session;
}

Session AuthClient::_sessionFrom(const QByteArray &body) const {
    std::optional<Session> session;
    try {
        session = Session::fromJson(parseJson(body), std::chrono::system_clock::to_time_t(now()));
    } catch (const JsonParseError &) {
    }
    if (!session)
        throw ApiError(500, QStringLiteral("The auth service answered without a session."));
    return *session;
}

HttpRequest AuthClient::_authRequest(QByteArray method, QString path) const {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers.append({apiVersionHeader, apiVersion});
    return request;
}

QUrl AuthClient::authorizeUrl(const QString &provider, const QString &redirectTo,
                              const QList<std::pair<QString, QString>> &queryParams) {
    const Pkce pkce = Pkce::generate();
    _pendingVerifier = pkce.verifier;

    QByteArray query = "provider=" + percent(provider);
    if (!redirectTo.isEmpty())
        query += "&redirect_to=" + percent(redirectTo);
    query += "&code_challenge=" + percent(pkce.challenge) + "&code_challenge_method=s256";
    for (const auto &[key, value] : queryParams)
        query += '&' + percent(key) + '=' + percent(value);

    QUrl url = _http->url(QStringLiteral("/auth/v1/authorize"));
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QCoro::Task<Session> AuthClient::exchangeCodeForSession(QString code) {
    QPointer self(this);
    if (!_pendingVerifier) {
        throw ApiError(400, QStringLiteral("No sign-in is waiting for this code. Start the sign-in again."),
                       QStringLiteral("pkce_verifier_missing"));
    }
    const QString verifier = *std::exchange(_pendingVerifier, std::nullopt);

    HttpRequest request = _authRequest("POST", QStringLiteral("/auth/v1/token"));
    request.query.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("pkce"));
    request.body =
        toJsonBytes(Json{{"auth_code", toStdString(code)}, {"code_verifier", toStdString(verifier)}});
    // Sent with the API key as bearer: a leftover session's token has no say in a new sign-in.
    request.headers.append({"Authorization", "Bearer " + _http->apiKey().toUtf8()});
    const HttpResponse response = co_await _http->send(request);
    if (!self)
        throw ApiError(0, QStringLiteral("The backend client was closed."));

    Session session = _sessionFrom(response.body);
    _session = session;
    _setState(AuthChangeEvent::signedIn);
    co_return session;
}

QCoro::Task<bool> AuthClient::exchangeCodeFromLink(QUrl link) {
    const QString code = QUrlQuery(link).queryItemValue(QStringLiteral("code"));
    if (code.isEmpty())
        co_return false;
    co_await exchangeCodeForSession(code);
    co_return true;
}

QCoro::Task<Json> AuthClient::fetchUser() {
    QPointer self(this);
    if (!_session)
        throw ApiError(401, QStringLiteral("Auth session missing!"), QStringLiteral("session_missing"));
    const QString token = _session->accessToken;
    const HttpResponse response = co_await _http->send(_authRequest("GET", QStringLiteral("/auth/v1/user")));
    if (!self)
        throw ApiError(0, QStringLiteral("The backend client was closed."));
    Json user;
    try {
        user = parseJson(response.body);
    } catch (const JsonParseError &) {
    }
    if (!user.is_object())
        throw ApiError(500, QStringLiteral("The auth service answered without a user."));
    if (user.contains("user") && user["user"].is_object())
        user = user["user"];
    if (_session && _session->accessToken == token) {
        _session->user = user;
        _session->json["user"] = user;
        _setState(AuthChangeEvent::userUpdated);
    }
    co_return user;
}

QCoro::Task<> AuthClient::signOut() {
    QPointer self(this);
    const QString token = accessToken();
    if (_session) {
        _session.reset();
        _setState(AuthChangeEvent::signedOut);
    }
    if (token.isEmpty())
        co_return;

    HttpRequest request = _authRequest("POST", QStringLiteral("/auth/v1/logout"));
    request.query.addQueryItem(QStringLiteral("scope"), QStringLiteral("local"));
    request.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    try {
        co_await _http->send(request);
    } catch (const ApiError &error) {
        if (self)
            qCWarning(lcAuth) << "sign-out not confirmed by the service:" << error.status()
                              << error.message();
    }
}

void AuthClient::_setState(AuthChangeEvent event) {
    _latest = AuthState{event, _session};
    if (_session)
        _queueStore(_session->toText());
    else if (event == AuthChangeEvent::signedOut)
        _queueStore(std::nullopt);
    emit stateChanged(_latest);
}

void AuthClient::_queueStore(std::optional<QString> sessionText) {
    _storeQueue.push_back(std::move(sessionText));
    if (!_storeBusy)
        _drainStore();
}

QCoro::Task<> AuthClient::_drainStore() {
    QPointer self(this);
    const auto store = _store; // the store outlives a client that goes away mid-write
    _storeBusy = true;
    while (!_storeQueue.empty()) {
        const std::optional<QString> text = std::move(_storeQueue.front());
        _storeQueue.pop_front();
        try {
            if (text)
                co_await store->persistSession(*text);
            else
                co_await store->removePersistedSession();
        } catch (const std::exception &error) {
            qCWarning(lcAuth) << "session store write failed:" << error.what();
        }
        if (!self)
            co_return;
    }
    _storeBusy = false;
}

} // namespace kb::supabase
