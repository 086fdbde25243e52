#include "app/core/platform.h"
#include "app/core/sessionfreshness.h"
#include "fakeauthserver.h"
#include "supabase/apierror.h"
#include "supabase/pkce.h"
#include "supabase/supabaseclient.h"

#include <QSignalSpy>
#include <QTest>

using namespace kb::supabase;
using Status = QHttpServerResponder::StatusCode;

namespace {

const QString apiKey = QStringLiteral("sb_publishable_test_key");

template <typename T> QCoro::Task<QString> failureOf(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

QCoro::Task<> nothing() {
    co_return;
}

HeaderList headersOf(kb::KbPlatform platform) {
    HeaderList list;
    const auto map = kb::platformHeaders(platform);
    for (auto it = map.begin(); it != map.end(); ++it)
        list.append({it.key().toUtf8(), it.value().toUtf8()});
    return list;
}

} // namespace

class TestAuthClient : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeAuthServer> _server;
    std::shared_ptr<MemorySessionStore> _store;
    std::chrono::system_clock::time_point _now;

    std::unique_ptr<SupabaseClient> makeClient(AuthClient::Options auth,
                                               kb::KbPlatform platform = kb::KbPlatform::desktop) {
        SupabaseOptions options;
        options.url = _server->url();
        options.key = apiKey;
        options.headers = headersOf(platform);
        options.sessionStore = _store;
        options.auth = auth;
        return QCoro::waitFor(SupabaseClient::initialize(options));
    }

    // No automatic refresh at all: only what the test asks for happens.
    AuthClient::Options quiet() {
        AuthClient::Options options;
        options.autoRefresh = false;
        options.refreshMargin = std::chrono::seconds(-3600);
        options.clock = [this] { return _now; };
        return options;
    }

    qint64 nowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(_now.time_since_epoch()).count();
    }

private slots:
    void init() {
        _server = std::make_unique<FakeAuthServer>();
        QVERIFY(_server->port != 0);
        _store = std::make_shared<MemorySessionStore>();
        _now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }

    void storedValidSessionIsCurrentWhenInitCompletes() {
        _store->stored =
            sessionJson(QStringLiteral("stored-access"), QStringLiteral("stored-refresh"), unixNow() + 3600);
        auto client = makeClient({});
        QVERIFY(client->auth()->currentSession());
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("stored-access"));
        QCOMPARE(client->auth()->currentUser()->value("id", ""), "user-1");
        QCOMPARE(_store->calls, QStringList({"initialize", "hasAccessToken", "accessToken"}));

        // A listener that comes later gets the start-up state first.
        auto stream = client->auth()->stateStream();
        QSignalSpy values(stream.get(), &AuthStateStream::value);
        stream->start();
        QCOMPARE(values.size(), 1);
        const auto state = values[0][0].value<AuthState>();
        QCOMPARE(state.event, AuthChangeEvent::initialSession);
        QCOMPARE(state.session->accessToken, QStringLiteral("stored-access"));

        QTest::qWait(100);
        QVERIFY(_server->requests.isEmpty());
    }

    void nothingStoredStartsSignedOut() {
        auto client = makeClient({});
        QVERIFY(!client->auth()->currentSession());
        QCOMPARE(_store->calls, QStringList({"initialize", "hasAccessToken"}));
        QVERIFY(!client->auth()->latestState().session);
    }

    void unreadableStoredSessionStartsSignedOut() {
        _store->stored = QStringLiteral("not json");
        auto client = makeClient({});
        QVERIFY(!client->auth()->currentSession());
    }

    void expiredStoredSessionIsInstalledThenRefreshed() {
        _store->stored =
            sessionJson(QStringLiteral("old-access"), QStringLiteral("old-refresh"), unixNow() - 3600);
        auto client = makeClient({});
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("old-access"));

        QTRY_COMPARE(client->auth()->accessToken(), QStringLiteral("access-1"));
        const auto refreshes = _server->tokenRequests(QStringLiteral("refresh_token"));
        QCOMPARE(refreshes.size(), 1);
        QCOMPARE(refreshes[0].body.value("refresh_token", ""), "old-refresh");
        QTRY_COMPARE(_store->storedRefreshToken(), QStringLiteral("refresh-1"));
        QCOMPARE(client->auth()->latestState().event, AuthChangeEvent::tokenRefreshed);
    }

    void refreshPersistsAndUsesTheRotatedToken() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 3600);
        auto client = makeClient(quiet());
        auto stream = client->auth()->stateStream();
        QSignalSpy values(stream.get(), &AuthStateStream::value);
        stream->start();

        QCoro::waitFor(client->auth()->refreshSession());
        QTRY_COMPARE(_store->storedRefreshToken(), QStringLiteral("refresh-1"));
        QCoro::waitFor(client->auth()->refreshSession());
        QTRY_COMPARE(_store->storedRefreshToken(), QStringLiteral("refresh-2"));

        const auto refreshes = _server->tokenRequests(QStringLiteral("refresh_token"));
        QCOMPARE(refreshes.size(), 2);
        QCOMPARE(refreshes[0].body.value("refresh_token", ""), "r0");
        QCOMPARE(refreshes[1].body.value("refresh_token", ""), "refresh-1");
        QCOMPARE(values.size(), 3);
        QCOMPARE(values[2][0].value<AuthState>().event, AuthChangeEvent::tokenRefreshed);
        QCOMPARE(_store->calls.count(QStringLiteral("persistSession")), 2);
    }

    void concurrentEnsureFreshSessionSendsOneRefresh() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 30);
        auto client = makeClient(quiet());
        auto first = kb::ensureFreshSession(client->auth());
        auto second = kb::ensureFreshSession(client->auth());
        QCoro::waitFor(first);
        QCoro::waitFor(second);
        QCOMPARE(_server->tokenRequests(QStringLiteral("refresh_token")).size(), 1);
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("access-1"));
    }

    void refreshWindow_data() {
        QTest::addColumn<std::optional<qint64>>("expiresIn");
        QTest::addColumn<bool>("refreshed");
        QTest::newRow("61 s left") << std::optional<qint64>(61) << false;
        QTest::newRow("60 s left") << std::optional<qint64>(60) << true;
        QTest::newRow("expired an hour ago") << std::optional<qint64>(-3600) << true;
        QTest::newRow("no expiry") << std::optional<qint64>() << false;
    }
    void refreshWindow() {
        QFETCH(std::optional<qint64>, expiresIn);
        QFETCH(bool, refreshed);
        kb::Json session = kb::parseJson(sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), 0).toUtf8());
        session.erase("expires_at");
        session.erase("expires_in");
        if (expiresIn)
            session["expires_at"] = nowSeconds() + *expiresIn;
        _store->stored = QString::fromUtf8(kb::toJsonBytes(session));
        auto client = makeClient(quiet());

        QCoro::waitFor(kb::ensureFreshSession(client->auth()));
        QCOMPARE(_server->tokenRequests(QStringLiteral("refresh_token")).size(), refreshed ? 1 : 0);
    }

    void refreshIfExpiringReportsAndPassesFailuresOn() {
        int runs = 0;
        const auto count = [&runs] {
            ++runs;
            return nothing();
        };
        QVERIFY(QCoro::waitFor(kb::refreshIfExpiring(nowSeconds() + 60, count, _now)));
        QVERIFY(!QCoro::waitFor(kb::refreshIfExpiring(nowSeconds() + 61, count, _now)));
        QVERIFY(!QCoro::waitFor(kb::refreshIfExpiring(std::nullopt, count, _now)));
        QCOMPARE(runs, 1);
    }

    void ensureFreshSessionWithoutSessionDoesNothing() {
        auto client = makeClient(quiet());
        QCoro::waitFor(kb::ensureFreshSession(client->auth()));
        QVERIFY(_server->requests.isEmpty());
    }

    void refusedRefreshLeavesTheSession() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 30);
        _server->tokenFailure = {
            Status::BadRequest,
            "{\"code\":\"refresh_token_not_found\",\"message\":\"Invalid Refresh Token: Refresh "
            "Token Not Found\"}"};
        auto client = makeClient(quiet());

        QCoro::waitFor(kb::ensureFreshSession(client->auth()));
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("a0"));
        QCOMPARE(QCoro::waitFor(failureOf(client->auth()->refreshSession())),
                 QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("a0"));
        QVERIFY(!_store->calls.contains(QStringLiteral("removePersistedSession")));
        QVERIFY(_store->stored.has_value());
    }

    void unreachableBackendLeavesAnExpiredSession() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() - 10);
        _server.reset();
        _server = nullptr;
        SupabaseOptions options;
        options.url = QUrl(QStringLiteral("http://127.0.0.1:9"));
        options.key = apiKey;
        options.sessionStore = _store;
        options.auth = quiet();
        auto client = QCoro::waitFor(SupabaseClient::initialize(options));
        QCoro::waitFor(kb::ensureFreshSession(client->auth()));
        QCOMPARE(client->auth()->accessToken(), QStringLiteral("a0"));
        _server = std::make_unique<FakeAuthServer>();
    }

    // Once the access token has run out, the auth service's own refusal of the session leaves nothing
    // usable: signed out. Any other failure may pass (a proxy, a time-out, a rate limit): kept.
    void refusedRefreshOfExpiredSession_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("signedOut");
        const auto refusal = [](const char *code) {
            return QByteArray("{\"code\":\"") + code + "\",\"message\":\"Invalid Refresh Token\"}";
        };
        QTest::newRow("token not found")
            << int(Status::BadRequest) << refusal("refresh_token_not_found") << true;
        QTest::newRow("token already used")
            << int(Status::BadRequest) << refusal("refresh_token_already_used") << true;
        QTest::newRow("session not found") << int(Status::Forbidden) << refusal("session_not_found") << true;
        QTest::newRow("session expired") << int(Status::BadRequest) << refusal("session_expired") << true;
        QTest::newRow("oauth shape") << int(Status::BadRequest)
                                     << QByteArray(
                                            "{\"error\":\"invalid_grant\",\"error_description\":\"x\"}")
                                     << true;
        QTest::newRow("request time-out") << int(Status::RequestTimeout) << QByteArray() << false;
        QTest::newRow("rate limit") << int(Status::TooManyRequests) << refusal("over_request_rate_limit")
                                    << false;
        QTest::newRow("proxy wants a login")
            << int(Status::ProxyAuthenticationRequired) << QByteArray("<html>Proxy login</html>") << false;
        QTest::newRow("malformed request")
            << int(Status::BadRequest) << refusal("validation_failed") << false;
        QTest::newRow("no route") << int(Status::NotFound) << QByteArray() << false;
        QTest::newRow("server failure") << int(Status::BadGateway) << QByteArray() << false;
    }
    void refusedRefreshOfExpiredSession() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, signedOut);
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() - 10);
        _server->tokenFailure = {Status(status), body};
        auto client = makeClient(quiet());
        QCoro::waitFor(kb::ensureFreshSession(client->auth()));
        QCOMPARE(_server->tokenRequests(QStringLiteral("refresh_token")).size(), 1);
        if (signedOut) {
            QVERIFY(!client->auth()->currentSession());
            QCOMPARE(client->auth()->latestState().event, AuthChangeEvent::signedOut);
            QTRY_VERIFY(!_store->stored.has_value());
        } else {
            QCOMPARE(client->auth()->accessToken(), QStringLiteral("a0"));
            QCOMPARE(client->auth()->latestState().event, AuthChangeEvent::initialSession);
            QVERIFY(!_store->calls.contains(QStringLiteral("removePersistedSession")));
        }
    }

    void everyRequestCarriesPlatformKeyAndBearer() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 3600);
        auto client = makeClient(quiet());
        QCoro::waitFor(client->auth()->refreshSession());
        QCoro::waitFor(client->auth()->fetchUser());
        QCoro::waitFor(client->auth()->signOut());

        QCOMPARE(_server->requests.size(), 3);
        for (const auto &request : _server->requests) {
            QCOMPARE(request.header("x-kb-platform"), QByteArray("desktop"));
            QCOMPARE(request.header("apikey"), apiKey.toUtf8());
            QVERIFY(request.header("Authorization").startsWith("Bearer "));
        }
        // The refresh goes out while the old token is current; user and logout carry the new one.
        QCOMPARE(_server->requests[1].header("Authorization"), QByteArray("Bearer access-1"));
        QCOMPARE(_server->requests[2].header("Authorization"), QByteArray("Bearer access-1"));
        QCOMPARE(_server->requests[2].query.queryItemValue(QStringLiteral("scope")), QStringLiteral("local"));
    }

    void webBuildSendsNoPlatformHeader() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 3600);
        auto client = makeClient(quiet(), kb::KbPlatform::web);
        QCoro::waitFor(client->auth()->refreshSession());
        QCOMPARE(_server->requests.size(), 1);
        QVERIFY(!_server->requests[0].hasHeader("x-kb-platform"));
    }

    void signInExchangesTheCodeWithTheKeptVerifier() {
        auto client = makeClient(quiet());
        auto stream = client->auth()->stateStream();
        QSignalSpy values(stream.get(), &AuthStateStream::value);
        stream->start();

        const QUrl url = client->auth()->authorizeUrl(
            QStringLiteral("google"), QStringLiteral("http://127.0.0.1:54321/auth/callback?desktop=1"),
            {{QStringLiteral("prompt"), QStringLiteral("select_account")}});
        const QUrlQuery query(url);
        QCOMPARE(url.path(), QStringLiteral("/auth/v1/authorize"));
        QCOMPARE(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
        QCOMPARE(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded),
                 QStringLiteral("http://127.0.0.1:54321/auth/callback?desktop=1"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("s256"));
        QCOMPARE(query.queryItemValue(QStringLiteral("prompt")), QStringLiteral("select_account"));

        QCoro::waitFor(client->auth()->exchangeCodeForSession(QStringLiteral("the-code")));
        const auto exchanges = _server->tokenRequests(QStringLiteral("pkce"));
        QCOMPARE(exchanges.size(), 1);
        QCOMPARE(exchanges[0].body.value("auth_code", ""), "the-code");
        const QString verifier = kb::toQString(exchanges[0].body.value("code_verifier", ""));
        QVERIFY(verifier.size() >= 43 && verifier.size() <= 128);
        QCOMPARE(Pkce::challengeFor(verifier), query.queryItemValue(QStringLiteral("code_challenge")));
        QCOMPARE(exchanges[0].header("Authorization"), "Bearer " + apiKey.toUtf8());

        QCOMPARE(client->auth()->accessToken(), QStringLiteral("access-1"));
        QCOMPARE(values.last()[0].value<AuthState>().event, AuthChangeEvent::signedIn);
        QTRY_COMPARE(_store->storedRefreshToken(), QStringLiteral("refresh-1"));

        // The verifier is spent: a second exchange fails before reaching the service.
        QVERIFY(!QCoro::waitFor(failureOf(client->auth()->exchangeCodeForSession(QStringLiteral("x"))))
                     .isEmpty());
        QCOMPARE(_server->tokenRequests(QStringLiteral("pkce")).size(), 1);
    }

    void signOutDropsLocallyEvenWhenTheServiceRefuses() {
        _store->stored = sessionJson(QStringLiteral("a0"), QStringLiteral("r0"), nowSeconds() + 3600);
        _server->logoutStatus = Status::Forbidden;
        auto client = makeClient(quiet());
        auto stream = client->auth()->stateStream();
        QSignalSpy values(stream.get(), &AuthStateStream::value);
        stream->start();

        QCoro::waitFor(client->auth()->signOut());
        QVERIFY(!client->auth()->currentSession());
        QCOMPARE(values.size(), 2);
        QCOMPARE(values[1][0].value<AuthState>().event, AuthChangeEvent::signedOut);
        QTRY_COMPARE(_store->calls.last(), QStringLiteral("removePersistedSession"));
        QVERIFY(!_store->stored);
        QCOMPARE(_server->requests.size(), 1);
        QCOMPARE(_server->requests[0].header("Authorization"), QByteArray("Bearer a0"));
    }

    void errorMessages_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("auth, current shape")
            << 404 << QByteArray("{\"code\":\"flow_state_not_found\",\"message\":\"invalid flow state\"}")
            << "invalid flow state"
            << "flow_state_not_found";
        QTest::newRow("auth, legacy shape")
            << 400
            << QByteArray(
                   "{\"code\":400,\"error_code\":\"validation_failed\",\"msg\":\"Unsupported provider\"}")
            << "Unsupported provider"
            << "validation_failed";
        QTest::newRow("oauth shape")
            << 400
            << QByteArray("{\"error\":\"invalid_request\",\"error_description\":\"refresh_token required\"}")
            << "refresh_token required"
            << "invalid_request";
        QTest::newRow("gateway") << 401
                                 << QByteArray("{\"message\":\"Invalid API key\",\"hint\":\"check it\"}")
                                 << "Invalid API key"
                                 << "";
        QTest::newRow("rest")
            << 406
            << QByteArray("{\"code\":\"PGRST116\",\"details\":\"The result contains 0 rows\",\"hint\":null,"
                          "\"message\":\"Cannot coerce the result to a single JSON object\"}")
            << "Cannot coerce the result to a single JSON object"
            << "PGRST116";
        QTest::newRow("plain text body") << 502 << QByteArray("Bad Gateway\n") << "Bad Gateway"
                                         << "";
        QTest::newRow("empty body") << 500 << QByteArray() << "Internal Server Error"
                                    << "";
        QTest::newRow("json without a message") << 418 << QByteArray("{\"x\":1}") << "{\"x\":1}"
                                                << "";
    }
    void errorMessages() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, code);
        const ApiError error = errorFromResponse(status, body, QStringLiteral("Internal Server Error"));
        QCOMPARE(QString::fromUtf8(error.what()), message);
        QCOMPARE(error.code(), code);
        QCOMPARE(error.status(), status);
        QCOMPARE(error.isRetryable(), status >= 500);
    }
};

QTEST_GUILESS_MAIN(TestAuthClient)
#include "tst_authclient.moc"
