// The C interface of kb_engine.h over the engine's classes.
#include "engine.h"
#include "fontreload.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <kb_engine.h>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

extern "C" {

KbEngineRef KbEngineCreate(const KbProjectSettings *settings) {
    if (!settings)
        return nullptr;
    return KbEngine_::create(*settings).release();
}

void KbEngineDestroy(KbEngineRef engine) {
    delete engine;
}

KbViewControllerRef KbViewControllerCreate(int width, int height, KbEngineRef engine) {
    if (!engine)
        return nullptr;
    return KbViewController_::create(width, height, std::unique_ptr<KbEngine_>(engine)).release();
}

void KbViewControllerDestroy(KbViewControllerRef controller) {
    delete controller;
}

KbEngineRef KbViewControllerGetEngine(KbViewControllerRef controller) {
    return controller ? controller->engine() : nullptr;
}

void *KbViewControllerGetNativeWindow(KbViewControllerRef controller) {
    return controller ? controller->nativeWindow() : nullptr;
}

void KbViewControllerForceRedraw(KbViewControllerRef controller) {
    if (controller)
        controller->forceRedraw();
}

bool KbViewControllerHandleTopLevelMessage(KbViewControllerRef, void *, unsigned int, uintptr_t, intptr_t,
                                           intptr_t *) {
    // The view is a native window of the toolkit's own, which gets its messages (DPI, focus, input)
    // directly; nothing of the host's top-level window needs the engine.
    return false;
}

void KbEngineSetNextFrameCallback(KbEngineRef engine, KbFrameCallback callback, void *userData) {
    if (engine)
        engine->setNextFrameCallback(callback, userData);
}

void KbEngineReloadSystemFonts(KbEngineRef engine) {
    if (engine)
        reloadSystemFonts();
}

KbPluginRegistrarRef KbEngineGetRegistrarForPlugin(KbEngineRef engine, const char *pluginName) {
    if (!engine || !pluginName)
        return nullptr;
    return engine->registrar(pluginName);
}

unsigned int KbGetDpiForMonitor(void *monitor) {
#if defined(Q_OS_WIN)
    unsigned int dpi = 96;
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        using GetDpiForMonitorFunction = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
        auto getDpi = reinterpret_cast<GetDpiForMonitorFunction>(
            reinterpret_cast<void (*)()>(::GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0;
        UINT y = 0;
        if (getDpi && SUCCEEDED(getDpi(static_cast<HMONITOR>(monitor), 0 /* effective DPI */, &x, &y)))
            dpi = x;
        ::FreeLibrary(shcore);
    }
    return dpi;
#else
    Q_UNUSED(monitor);
    // The toolkit knows the scaling once it runs: the primary screen's device pixel ratio.
    const QScreen *screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    return screen ? static_cast<unsigned int>(std::lround(96.0 * screen->devicePixelRatio())) : 96u;
#endif
}

void KbResyncOutputStreams(void) {
#if defined(Q_OS_WIN)
    // The host has just given the process a console: point this library's C streams at it as well.
    FILE *stream = nullptr;
    if (::GetStdHandle(STD_OUTPUT_HANDLE))
        freopen_s(&stream, "CONOUT$", "w", stdout);
    if (::GetStdHandle(STD_ERROR_HANDLE))
        freopen_s(&stream, "CONOUT$", "w", stderr);
#endif
}

void KbPluginRegistrarSetMethodHandler(KbPluginRegistrarRef registrar, const char *channel,
                                       KbMethodHandler handler, void *userData) {
    if (registrar && channel)
        registrar->engine->channels().setHandler(channel, handler, userData);
}

void KbMethodCallSucceed(KbMethodCallRef call, const char *resultJson) {
    ChannelHub::answer(call, resultJson, nullptr, nullptr);
}

void KbMethodCallFail(KbMethodCallRef call, const char *code, const char *message) {
    ChannelHub::answer(call, nullptr, code ? code : "error", message);
}

void KbPluginRegistrarSendEvent(KbPluginRegistrarRef registrar, const char *channel, const char *eventJson) {
    if (registrar && channel)
        registrar->engine->channels().sendEvent(channel, eventJson);
}

} // extern "C"
