#pragma once

#include "app/core/platform.h"
#include "app/ui/frameservices.h"
#include "app/ui/signinapi.h"
#include "app/update/updatecontroller.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QQuickView;

namespace kb {

// What the root view hands on unchanged: the sign-in interface, the update controller (may be absent),
// the platform, and how a signed-in frame gets its services.
class AppContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the launch of the root view.")
    Q_PROPERTY(kb::SignInApi *signIn READ signIn CONSTANT)
    Q_PROPERTY(kb::UpdateController *updates READ updates CONSTANT)
    Q_PROPERTY(int platform READ platformValue CONSTANT)
public:
    // Takes ownership of signIn; the update controller is shared and outlives this object.
    AppContext(SignInApi *signIn, UpdateController *updates, KbPlatform platform,
               FrameServicesFactory frameServices, QObject *parent = nullptr);

    SignInApi *signIn() const { return _signIn; }
    UpdateController *updates() const { return _updates; }
    KbPlatform platform() const { return _platform; }
    int platformValue() const { return int(_platform); }
    std::unique_ptr<FrameServices> makeFrameServices() const { return _frameServices(); }

private:
    SignInApi *_signIn;
    QPointer<UpdateController> _updates;
    KbPlatform _platform;
    FrameServicesFactory _frameServices;
};

// Makes the modules Tomevane.Theme and Tomevane.Ui (linked in statically) known to the engine.
void addViewImportPath(QQmlEngine *engine);

// Starts loading the root view's files on the QML engine's loader thread, so that they are compiled while
// start-up waits for other things (the stored session); loadRootView finds them ready or waits for the
// rest, then has the signed-in frame's files loaded the same way for the gate. Calling it is optional and
// only saves time.
void preloadRootView(QQuickView *view);

// Fills the view with the root view KbApp over the context. The module is imported by name so that its
// plug-in registers the C++ types before the first file of the module is compiled. Yields false (after
// logging why) when the root view could not be made.
bool loadRootView(QQuickView *view, AppContext *app);

// The gate: follows the sign-in state. Its first value is whether a session exists when it is set up.
class GateModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kb::SignInApi *signIn READ signIn WRITE setSignIn NOTIFY signInChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
public:
    using QObject::QObject;

    SignInApi *signIn() const { return _signIn; }
    void setSignIn(SignInApi *signIn);
    bool signedIn() const { return _signedIn; }

signals:
    void signInChanged();
    void signedInChanged();

private:
    void _follow(bool signedIn);

    QPointer<SignInApi> _signIn;
    bool _signedIn = false;
};

} // namespace kb
