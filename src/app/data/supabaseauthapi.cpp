/*
 * Runs the Google sign-in on desktop and mobile and reports whether a session exists. The desktop
 * flow first opens the local listener, then the browser, waits for the code and exchanges it for a
 * session; every failed step on the way ends it with an exception. The mobile flow only asks for
 * the browser and finishes without waiting for a result. Callers therefore learn of a mobile
 * sign-in through the session state, which SignedInStream reduces to a yes or no.
 */
#include "app/data/supabaseauthapi.h"

#include "app/data/loopbackcallbackserver.h"
#include "supabase/authclient.h"
#include "supabase/authstate.h"

#include <QDesktopServices>
#include <QUrlQuery>

namespace kb {

namespace {

const QString provider = QStringLiteral("google");
// Makes Google show its account chooser even when the browser is already signed in to an account.
const QList<std::pair<QString, QString>> promptForAccount{
    {QStringLiteral("prompt"), QStringLiteral("select_account")}};

} // namespace

// Takes the state stream from auth at once, so auth must not be null.
SignedInStream::SignedInStream(supabase::AuthClient *auth, QObject *parent)
    : QObject(parent), _states(auth->stateStream()) {
    connect(_states.get(), &supabase::AuthStateStream::value, this, [this](const supabase::AuthState &state) {
        const bool signedIn = state.session.has_value();
        // _last starts empty and an empty optional equals neither bool, so the first state is
        // emitted even when it is false. It is not reset by stop().
        if (_last == signedIn)
            return;
        _last = signedIn;
        emit value(signedIn);
    });
}

// Defined here because the header only declares AuthStateStream, and unique_ptr needs the full
// type to delete it.
SignedInStream::~SignedInStream() = default;

void SignedInStream::start() {
    _states->start();
}

void SignedInStream::stop() {
    _states->stop();
}

SupabaseAuthApi::SupabaseAuthApi(supabase::AuthClient *auth, bool desktopMode, QUrl siteUrl,
                                 BrowserOpener openInBrowser, std::chrono::milliseconds timeLimit,
                                 QObject *parent)
    : QObject(parent), _auth(auth), _desktopMode(desktopMode), _siteUrl(std::move(siteUrl)),
      _openInBrowser(openInBrowser ? std::move(openInBrowser) : BrowserOpener([](const QUrl &url) {
          return QDesktopServices::openUrl(url);
      })),
      _timeLimit(timeLimit) {}

// A client that has been destroyed counts as signed out.
bool SupabaseAuthApi::isSignedIn() const {
    return _auth && _auth->currentSession().has_value();
}

std::unique_ptr<SignedInStream> SupabaseAuthApi::signedIn(QObject *parent) const {
    return std::make_unique<SignedInStream>(_auth, parent);
}

QCoro::Task<> SupabaseAuthApi::signInWithGoogle() {
    if (_desktopMode)
        co_await _desktopSignIn();
    else
        co_await _mobileSignIn();
}

QCoro::Task<> SupabaseAuthApi::_desktopSignIn() {
    QPointer<SupabaseAuthApi> self(this);
    // The listener is closed when this frame ends, on success and before any failure passes on.
    LoopbackCallbackServer listener(QStringLiteral("/auth/callback"), [](bool cancelled) {
        return _page(cancelled
                         ? QStringLiteral("Sign-in was cancelled. You can close this tab.")
                         : QStringLiteral("You are signed in to Tomevane. You can close this tab and go back "
                                          "to the app."));
    });
    // The port is bound before the browser opens, so the callback cannot arrive before there is a
    // listener.
    if (!listener.listen(callbackPort))
        throw SignInError("Port 53682 is busy. Close the other sign-in window and try again.");

    QUrl redirect = _siteUrl;
    // One trailing slash is cut to avoid a double one: the paths "/app" and "/app/" both give
    // "/app/auth/callback".
    redirect.setPath(redirect.path().chopped(redirect.path().endsWith(QLatin1Char('/')) ? 1 : 0) +
                     QStringLiteral("/auth/callback"));
    redirect.setQuery(QStringLiteral("desktop=1"));
    const QUrl authorize =
        _auth->authorizeUrl(provider, redirect.toString(QUrl::FullyEncoded), promptForAccount);
    if (!_openInBrowser(authorize))
        throw SignInError("Could not open the browser for Google sign-in.");

    const LoopbackCallbackServer::Result result = co_await listener.waitForCallback(_timeLimit);
    // This object or the client may have been destroyed during the wait. self is tested first,
    // since _auth is a member of this object; the flow then ends without an error.
    if (!self || !_auth)
        co_return;
    switch (result.outcome) {
    case LoopbackCallbackServer::Outcome::timedOut:
        listener.close();
        throw SignInError("Google sign-in timed out. Try again.");
    case LoopbackCallbackServer::Outcome::cancelled:
        listener.close();
        throw SignInError("Google sign-in was cancelled.");
    case LoopbackCallbackServer::Outcome::code:
        break;
    }
    // An exception from the exchange goes to the caller unchanged.
    co_await _auth->exchangeCodeForSession(result.code);
    listener.close();
}

QCoro::Task<> SupabaseAuthApi::_mobileSignIn() {
    // The backend client takes the code from the app link; whether the browser opened plays no role.
    _openInBrowser(_auth->authorizeUrl(provider, QStringLiteral("com.varnholt.kbapp://login-callback"),
                                       promptForAccount));
    // Makes this function a coroutine, as nothing in it is awaited.
    co_return;
}

QCoro::Task<> SupabaseAuthApi::signOut() {
    if (_auth)
        co_await _auth->signOut();
}

QByteArray SupabaseAuthApi::_page(const QString &message) {
    return QByteArrayLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tomevane</title>"
                             "<style>html,body{height:100%;margin:0}"
                             "body{display:flex;align-items:center;justify-content:center;"
                             "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;"
                             "color:#e2e8f0;background:#0b1120}</style></head><body><p>") +
           message.toUtf8() + QByteArrayLiteral("</p></body></html>\n");
}

} // namespace kb
