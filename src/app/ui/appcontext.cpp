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

QQmlComponent *loadInBackground(QQuickView *view, const QString &file) {
    auto *component = new QQmlComponent(view->engine(), view);
    component->loadUrl(QUrl(QStringLiteral("qrc:/Tomevane/Ui/") + file), QQmlComponent::Asynchronous);
    return component;
}

} // namespace

void preloadRootView(QQuickView *view) {
    addViewImportPath(view->engine());
    if (view->findChild<QQmlComponent *>(preloadName, Qt::FindDirectChildrenOnly))
        return;
    // Held for the view's life: the loader keeps what a live component refers to.
    loadInBackground(view, QStringLiteral("KbApp.qml"))->setObjectName(preloadName);
}

bool loadRootView(QQuickView *view, AppContext *app) {
    addViewImportPath(view->engine());
    const QUrl url(QStringLiteral("qrc:/kb-root.qml"));
    auto *component = new QQmlComponent(view->engine(), view);
    component->setData("import Tomevane.Ui\nKbApp {}\n", url);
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
    // Then the signed-in frame with its sections, so that a sign-in finds it compiled or under way. Not
    // before: the loader thread does one thing at a time, and the first page would wait behind it.
    if (view->findChild<QQmlComponent *>(preloadName, Qt::FindDirectChildrenOnly))
        loadInBackground(view, QStringLiteral("SignedInView.qml"));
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
