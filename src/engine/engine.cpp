#include "engine.h"

#include "inspector.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickView>
#include <QThread>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

Q_LOGGING_CATEGORY(lcEngine, "kb.engine")

namespace {

// The settings a host built against the first version of the header passes.
constexpr size_t firstSettingsSize = offsetof(KbProjectSettings, entryArgv) + sizeof(const char *const *);
constexpr size_t exitCallbackSettingsSize =
    offsetof(KbProjectSettings, exitCallbackUserData) + sizeof(void *);

std::string text(const char *value) {
    return value ? std::string(value) : std::string();
}

// The program file of the process, as the toolkit's first argument.
std::string hostExecutablePath() {
#if defined(Q_OS_WIN)
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return QString::fromWCharArray(path, static_cast<int>(length)).toStdString();
#else
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().toStdString();
#endif
}

// A path of the settings, relative ones taken from the host executable's folder.
QString resolvedPath(const char *path) {
    const QString given = QDir::fromNativeSeparators(QString::fromUtf8(path ? path : ""));
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(given));
}

void complain(const QString &message) {
    // Before any logging set-up of the application: the host's console is the only witness.
    std::fprintf(stderr, "%s\n", qPrintable(message));
    std::fflush(stderr);
}

// The services the application library receives; each forwards to the engine of the context.
bool appHasChannel(KbAppContextRef context, const char *channel) {
    return context->engine->channels().hasHandler(text(channel));
}

void appInvokeMethod(KbAppContextRef context, const char *channel, const char *method,
                     const char *argumentsJson, KbAppMethodResultCallback callback, void *userData) {
    context->engine->channels().invoke(text(channel), text(method), argumentsJson, callback, userData);
}

void appSetEventListener(KbAppContextRef context, const char *channel, KbAppEventCallback callback,
                         void *userData) {
    context->engine->channels().setListener(text(channel), callback, userData);
}

void appExit(KbAppContextRef context, int exitCode) {
    context->engine->requestExit(exitCode);
}

} // namespace

std::unique_ptr<KbEngine_> KbEngine_::create(const KbProjectSettings &settings) {
    if (settings.structSize < firstSettingsSize) {
        complain(QStringLiteral("The engine's settings are too short (%1 bytes).").arg(settings.structSize));
        return nullptr;
    }
    std::unique_ptr<KbEngine_> engine(new KbEngine_);
    if (settings.structSize >= exitCallbackSettingsSize) {
        engine->_exitCallback = settings.exitCallback;
        engine->_exitCallbackUserData = settings.exitCallbackUserData;
    }
    for (int i = 0; i < settings.entryArgc && settings.entryArgv; ++i)
        engine->_entryArguments.push_back(text(settings.entryArgv[i]));
    for (const std::string &argument : engine->_entryArguments)
        engine->_entryArgv.push_back(argument.c_str());

    if (!QCoreApplication::instance()) {
        // The toolkit keeps argc and argv for its whole life: they live in the engine.
        engine->_toolkitArguments.push_back(hostExecutablePath());
        engine->_toolkitArguments.insert(engine->_toolkitArguments.end(), engine->_entryArguments.begin(),
                                         engine->_entryArguments.end());
        for (std::string &argument : engine->_toolkitArguments)
            engine->_toolkitArgv.push_back(argument.data());
        engine->_toolkitArgv.push_back(nullptr);
        engine->_toolkitArgc = static_cast<int>(engine->_toolkitArguments.size());
        engine->_ownedApplication =
            std::make_unique<QGuiApplication>(engine->_toolkitArgc, engine->_toolkitArgv.data());
    }

    const QString assetsPath = resolvedPath(settings.assetsPath);
    if (!QFileInfo(assetsPath).isDir()) {
        complain(QStringLiteral("The engine's asset folder %1 does not exist.").arg(assetsPath));
        return nullptr;
    }
    engine->_assetsPath = assetsPath.toStdString();
    QDir::setSearchPaths(QStringLiteral("assets"), {assetsPath});

    const QString appLibraryPath = resolvedPath(settings.appLibraryPath);
    engine->_appLibrary.setFileName(appLibraryPath);
    if (!engine->_appLibrary.load()) {
        complain(
            QStringLiteral("Cannot load the application library: %1").arg(engine->_appLibrary.errorString()));
        return nullptr;
    }
    engine->_appEntry = reinterpret_cast<KbAppEntry>(engine->_appLibrary.resolve(KB_APP_ENTRY_NAME));
    if (!engine->_appEntry) {
        complain(QStringLiteral("The application library %1 has no entry point %2.")
                     .arg(appLibraryPath, QLatin1String(KB_APP_ENTRY_NAME)));
        return nullptr;
    }
    // The icu data file of the settings is not needed: the toolkit brings its own Unicode data.
    return engine;
}

KbEngine_::~KbEngine_() {
    _channels.shutDown();
    _registrars.clear();
    if (_ownedApplication) {
        // Objects whose deletion was deferred go before the application object.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _ownedApplication.reset();
    }
    // The application library stays loaded: its code may still be referenced by the toolkit's
    // registrations until the process ends.
}

KbPluginRegistrar_ *KbEngine_::registrar(const std::string &name) {
    std::unique_ptr<KbPluginRegistrar_> &registrar = _registrars[name];
    if (!registrar)
        registrar.reset(new KbPluginRegistrar_{this, name});
    return registrar.get();
}

void KbEngine_::startApplication(QQuickView *view) {
    _appContext.engine = this;
    _appServices.structSize = sizeof(KbAppServices);
    _appServices.context = &_appContext;
    _appServices.view = view;
    _appServices.assetsPath = _assetsPath.c_str();
    _appServices.argc = static_cast<int>(_entryArgv.size());
    _appServices.argv = _entryArgv.data();
    _appServices.hasChannel = appHasChannel;
    _appServices.invokeMethod = appInvokeMethod;
    _appServices.setEventListener = appSetEventListener;
    _appServices.exit = appExit;
    _appEntry(&_appServices);
}

void KbEngine_::requestExit(int exitCode) {
    if (_exitCallback) {
        _exitCallback(exitCode, _exitCallbackUserData);
        return;
    }
    // A host without the callback: a loop of the toolkit's can be left; otherwise the process ends here.
    if (QThread::currentThread()->loopLevel() > 0) {
        QCoreApplication::exit(exitCode);
        return;
    }
    std::fflush(nullptr);
    std::exit(exitCode);
}

void KbEngine_::setNextFrameCallback(KbFrameCallback callback, void *userData) {
    _frameCallback = callback;
    _frameCallbackUserData = userData;
    _wantsFrame = callback != nullptr;
}

void KbEngine_::frameDrawn() {
    const KbFrameCallback callback = _frameCallback;
    void *userData = _frameCallbackUserData;
    _frameCallback = nullptr;
    _frameCallbackUserData = nullptr;
    _wantsFrame = false;
    if (callback)
        callback(userData);
}

std::unique_ptr<KbViewController_> KbViewController_::create(int width, int height,
                                                             std::unique_ptr<KbEngine_> engine) {
    std::unique_ptr<KbViewController_> controller(new KbViewController_);
    controller->_engine = std::move(engine);
    // Small images share a texture atlas, by default as large as the window rounded up to powers of two
    // (8 to 16 MB, cleared and uploaded before the first frame, slow with a software renderer). The
    // application's icons and brand marks fit many times into 512 x 512; more atlases are made as needed.
    for (const char *side : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
        if (!qEnvironmentVariableIsSet(side))
            qputenv(side, "512");
    }
    auto *view = new QQuickView;
    controller->_view = view;
    view->setFlags(Qt::FramelessWindowHint);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    // The host gives the size in physical pixels; the view is laid out in logical ones.
    const qreal ratio = view->devicePixelRatio() > 0 ? view->devicePixelRatio() : 1.0;
    view->resize(qMax(1, qRound(width / ratio)), qMax(1, qRound(height / ratio)));
    if (!view->winId()) {
        complain(QStringLiteral("The engine could not create its native view."));
        return nullptr;
    }
#if defined(Q_OS_WIN)
    // The host re-parents the view into its own window: make it a child window.
    const HWND window = reinterpret_cast<HWND>(view->winId());
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    ::SetWindowLongPtrW(window, GWL_STYLE,
                        (style & ~static_cast<LONG_PTR>(WS_POPUP | WS_OVERLAPPEDWINDOW)) | WS_CHILD);
#endif
    // Start-up benchmarks time the program to this line.
    controller->_traceFirstFrame = qEnvironmentVariableIsSet("KB_ENGINE_TRACE_FIRST_FRAME");
    controller->_watchFrames();

    // The application starts on the first turn of the host's loop, once the host has registered
    // the plug-ins it calls.
    KbEngine_ *started = controller->_engine.get();
    QMetaObject::invokeMethod(
        view, [started, view] { started->startApplication(view); }, Qt::QueuedConnection);

    const QString inspectorPath = qEnvironmentVariable("KB_INSPECTOR_SOCKET");
    if (!inspectorPath.isEmpty())
        controller->_inspector = Inspector::start(view, inspectorPath, &controller->_contentFrames);
    return controller;
}

KbViewController_::~KbViewController_() {
    _inspector.reset();
    // Nothing may reach the application while its objects go.
    _engine->channels().shutDown();
    delete _view.data();
    _engine.reset();
}

void KbViewController_::_watchFrames() {
    QQuickView *view = _view;
    // With the threaded render loop both signals come on the render thread; the UI thread waits
    // during synchronisation, so the item tree can be looked at there.
    QObject::connect(
        view, &QQuickWindow::beforeSynchronizing, view,
        [this, view] { _frameHasContent = !view->contentItem()->childItems().isEmpty(); },
        Qt::DirectConnection);
    QObject::connect(
        view, &QQuickWindow::frameSwapped, view,
        [this, view] {
            if (!_frameHasContent)
                return;
            if (++_contentFrames == 1 && _traceFirstFrame) {
                std::fputs("kb-engine: first frame\n", stderr);
                std::fflush(stderr);
            }
            if (_engine->wantsFrame())
                QMetaObject::invokeMethod(
                    view, [this] { _engine->frameDrawn(); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

void *KbViewController_::nativeWindow() const {
    return _view ? reinterpret_cast<void *>(_view->winId()) : nullptr;
}

void KbViewController_::forceRedraw() {
    if (!_view)
        return;
    if (!_view->isVisible())
        _view->show(); // inside the host's window, which stays hidden until the first frame
    else
        _view->update();
}
