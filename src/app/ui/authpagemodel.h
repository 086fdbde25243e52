#pragma once

#include "app/ui/signinapi.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace kb {

// The sign-in page: idle, waiting for the browser (busy), or failed (an error text).
class AuthPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::SignInApi *signIn READ signIn WRITE setSignIn NOTIFY signInChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
public:
    using QObject::QObject;

    SignInApi *signIn() const { return _signIn; }
    void setSignIn(SignInApi *signIn);
    bool busy() const { return _busy; }
    // Empty while there is no error.
    QString error() const { return _error; }

    // The button's action; the page cannot wait for it.
    Q_INVOKABLE void google();
    QCoro::Task<> _google();

signals:
    void signInChanged();
    void stateChanged();

private:
    QPointer<SignInApi> _signIn;
    bool _busy = false;
    QString _error;
};

} // namespace kb
