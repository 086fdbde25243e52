#include "app/ui/signinapi.h"

namespace kb {

SupabaseSignIn::SupabaseSignIn(supabase::AuthClient *auth, KbPlatform platform, QUrl siteUrl,
                               SupabaseAuthApi::BrowserOpener openInBrowser, QObject *parent)
    : SignInApi(parent),
      // The loopback flow serves every platform but mobile, which returns through its link scheme.
      _api(auth, platform != KbPlatform::mobile, std::move(siteUrl), std::move(openInBrowser)),
      _states(_api.signedIn()), _last(_api.isSignedIn()) {
    connect(_states.get(), &SignedInStream::value, this, [this](bool signedIn) {
        if (signedIn == _last)
            return;
        _last = signedIn;
        emit signedInChanged(signedIn);
    });
    _states->start();
}

bool SupabaseSignIn::isSignedIn() const {
    return _api.isSignedIn();
}

QCoro::Task<> SupabaseSignIn::signInWithGoogle() {
    return _api.signInWithGoogle();
}

QCoro::Task<> SupabaseSignIn::signOut() {
    return _api.signOut();
}

} // namespace kb
