#pragma once

// Signing in and out with Google through the backend's PKCE flow. On the desktop the browser hands the
// authorization code back to a one-shot listener on 127.0.0.1:53682; on mobile it returns through the
// app's link scheme, which the backend client watches.

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kb {

namespace supabase {
class AuthClient;
class AuthStateStream;
} // namespace supabase

// A sign-in failure whose message the sign-in page shows unchanged.
class SignInError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether a session exists: the latest state first, then each change; equal values in a row are dropped.
class SignedInStream : public QObject {
    Q_OBJECT
public:
    explicit SignedInStream(supabase::AuthClient *auth, QObject *parent = nullptr);
    ~SignedInStream() override;
    void start();
    void stop();

signals:
    void value(bool signedIn);

private:
    std::unique_ptr<supabase::AuthStateStream> _states;
    std::optional<bool> _last;
};

class SupabaseAuthApi : public QObject {
    Q_OBJECT
public:
    using BrowserOpener = std::function<bool(const QUrl &)>;

    static constexpr quint16 callbackPort = 53682;
    // How long the desktop flow waits for the browser's next request: long enough to pick an account and
    // pass a second factor, and no longer than the backend keeps the sign-in code (five minutes).
    static constexpr std::chrono::milliseconds defaultTimeLimit{std::chrono::minutes(5)};

    // openInBrowser defaults to QDesktopServices::openUrl; siteUrl is the maker's web site.
    SupabaseAuthApi(supabase::AuthClient *auth, bool desktopMode, QUrl siteUrl,
                    BrowserOpener openInBrowser = {}, std::chrono::milliseconds timeLimit = defaultTimeLimit,
                    QObject *parent = nullptr);

    bool isSignedIn() const;
    std::unique_ptr<SignedInStream> signedIn(QObject *parent = nullptr) const;
    QCoro::Task<> signInWithGoogle();
    QCoro::Task<> signOut();

    static QByteArray _page(const QString &message);

private:
    QCoro::Task<> _desktopSignIn();
    QCoro::Task<> _mobileSignIn();

    QPointer<supabase::AuthClient> _auth;
    bool _desktopMode;
    QUrl _siteUrl;
    BrowserOpener _openInBrowser;
    std::chrono::milliseconds _timeLimit;
};

} // namespace kb
