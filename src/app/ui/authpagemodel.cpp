#include "app/ui/authpagemodel.h"

#include "app/ui/viewformat.h"

namespace kb {

void AuthPageModel::setSignIn(SignInApi *signIn) {
    if (_signIn == signIn)
        return;
    _signIn = signIn;
    emit signInChanged();
}

void AuthPageModel::google() {
    _google();
}

QCoro::Task<> AuthPageModel::_google() {
    QPointer self(this);
    QPointer<SignInApi> signIn = _signIn;
    _busy = true;
    _error.clear();
    emit stateChanged();
    QString failure;
    try {
        if (!signIn)
            throw std::runtime_error("Sign-in is not available.");
        QCoro::Task<> signingIn = signIn->signInWithGoogle();
        co_await std::move(signingIn);
    } catch (const std::exception &error) {
        failure = errorMessage(error);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    // The gate may have replaced the page meanwhile; then nothing is left to update.
    if (!self)
        co_return;
    _error = failure;
    _busy = false;
    emit stateChanged();
}

} // namespace kb
