#include "app/ui/appcontext.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

Q_LOGGING_CATEGORY(lcRoot, "kb.root")

// Generated with the two modules; each registers its C++ types under the module's name.
void qml_register_types_Tomevane_Theme();
void qml_register_types_Tomevane_Ui();

namespace kb {

AppContext::AppContext(SignInApi *signIn, UpdateController *updates, KbPlatform platform,
                       FrameServicesFactory frameServices, QObject *parent)
    : QObject(parent), _signIn(signIn), _updates(updates), _platform(platform),
      _frameServices(std::move(frameServices)) {
    _signIn->setParent(this);
}

void addViewImportPath(QQmlEngine *engine) {
    // The modules are linked in statically: their C++ types are registered here, once, rather than by
    // a plug-in the engine would have to find; their qmldir files sit in the resources under :/Tomevane.
    static const bool registered = [] {
        qml_register_types_Tomevane_Theme();
        qml_register_types_Tomevane_Ui();
        return true;
    }();
    Q_UNUSED(registered);
    engine->addImportPath(QStringLiteral("qrc:/"));
}

namespace {

const QString preloadName = QStringLiteral("kb-root-view-preload");

} // namespace

void preloadRootView(QQuickView *view) {
    addViewImportPath(view->engine());
    if (view->findChild<QQmlComponent *>(preloadName, Qt::FindDirectChildrenOnly))
        return;
    // Held until the root view's component is compiled: the loader keeps what a live component refers to.
    auto *preload = new QQmlComponent(view->engine(), view);
    preload->setObjectName(preloadName);
    preload->loadUrl(QUrl(QStringLiteral("qrc:/Tomevane/Ui/KbApp.qml")), QQmlComponent::Asynchronous);
}

bool loadRootView(QQuickView *view, AppContext *app) {
    addViewImportPath(view->engine());
    const QUrl url(QStringLiteral("qrc:/kb-root.qml"));
    auto *component = new QQmlComponent(view->engine(), view);
    component->setData("import Tomevane.Ui\nKbApp {}\n", url);
    delete view->findChild<QQmlComponent *>(preloadName, Qt::FindDirectChildrenOnly);
    QObject *root = component->isReady()
                        ? component->createWithInitialProperties(
                              {{QStringLiteral("app"), QVariant::fromValue(app)}}, view->rootContext())
                        : nullptr;
    if (!root) {
        qCWarning(lcRoot) << "root view:" << component->errorString();
        delete component;
        return false;
    }
    view->setContent(url, component, root);
    // Once the first page is drawn, the signed-in frame compiles in the background, ready for a sign-in.
    QObject::connect(
        view, &QQuickWindow::frameSwapped, view,
        [view] {
            auto *frame = new QQmlComponent(view->engine(), view);
            frame->loadUrl(QUrl(QStringLiteral("qrc:/Tomevane/Ui/SignedInView.qml")),
                           QQmlComponent::Asynchronous);
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    return true;
}

void GateModel::setSignIn(SignInApi *signIn) {
    if (_signIn == signIn)
        return;
    if (_signIn)
        _signIn->disconnect(this);
    _signIn = signIn;
    if (_signIn)
        connect(_signIn, &SignInApi::signedInChanged, this, &GateModel::_follow);
    emit signInChanged();
    _follow(_signIn && _signIn->isSignedIn());
}

void GateModel::_follow(bool signedIn) {
    if (_signedIn == signedIn)
        return;
    _signedIn = signedIn;
    emit signedInChanged();
}

} // namespace kb
