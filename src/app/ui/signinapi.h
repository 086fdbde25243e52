#pragma once

#include "app/core/platform.h"
#include "app/data/supabaseauthapi.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

namespace supabase {
class AuthClient;
}

// Signing in and out as the views see it: the gate follows the state, the sign-in page starts a sign-in
// and the signed-in frame signs out. Tests give a fake.
class SignInApi : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Given to the views by the root view.")
public:
    using QObject::QObject;

    // Whether a session exists now.
    virtual bool isSignedIn() const = 0;
    // Completes when signed in; throws an error whose message the sign-in page shows.
    virtual QCoro::Task<> signInWithGoogle() = 0;
    // Drops the session locally first, so the state turns false even when the backend is unreachable.
    virtual QCoro::Task<> signOut() = 0;

signals:
    // Every later change of the sign-in state; equal values in a row are dropped.
    void signedInChanged(bool signedIn);
};

// The backend's sign-in over its auth service (the loopback browser flow on the desktop).
class SupabaseSignIn : public SignInApi {
    Q_OBJECT
public:
    SupabaseSignIn(supabase::AuthClient *auth, KbPlatform platform, QUrl siteUrl,
                   SupabaseAuthApi::BrowserOpener openInBrowser, QObject *parent = nullptr);

    bool isSignedIn() const override;
    QCoro::Task<> signInWithGoogle() override;
    QCoro::Task<> signOut() override;

private:
    SupabaseAuthApi _api;
    std::unique_ptr<SignedInStream> _states;
    bool _last;
};

} // namespace kb
