/*
 * The UI engine's C interface. The engine hosts the application code ("app.so") in a native view;
 * a host program (the Windows runner, the Linux launcher) creates the engine from project
 * settings, embeds its view and forwards top-level window messages to it.
 *
 * Plain C so that the host and the engine may be built by different compilers (MSVC, mingw-w64).
 * Every text is UTF-8. Native handles travel as void pointers: HWND/HMONITOR on Windows.
 * All calls are made on the thread that created the engine (the UI thread).
 */
#ifndef KB_ENGINE_H
#define KB_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KB_ENGINE_BUILDING)
#define KB_ENGINE_EXPORT __declspec(dllexport)
#else
#define KB_ENGINE_EXPORT __declspec(dllimport)
#endif
#else
#define KB_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KbEngine_ *KbEngineRef;
typedef struct KbViewController_ *KbViewControllerRef;
typedef struct KbPluginRegistrar_ *KbPluginRegistrarRef;
typedef struct KbMethodCall_ *KbMethodCallRef;

/* Asks the host to end its message loop; the process then ends with this exit code. */
typedef void (*KbHostExitCallback)(int exitCode, void *userData);

/*
 * What the engine loads. Relative paths are resolved against the folder of the host executable.
 * The engine expects its asset folder to be named "assets".
 *
 * Fields after entryArgv were added later: the engine reads them only when structSize covers them,
 * so a host built against an older header keeps working.
 */
typedef struct {
    size_t structSize; /* sizeof(KbProjectSettings): lets the struct grow compatibly */
    const char *assetsPath;
    const char *icuDataPath;
    const char *appLibraryPath;
    int entryArgc; /* the application's entry arguments */
    const char *const *entryArgv;
    /*
     * How the application ends the process (after starting an installer, or when start-up fails):
     * the host's loop is the one that must end, so the engine asks the host. Called on the UI thread;
     * the host ends its loop, tears the view controller down and exits with the code. NULL: the engine
     * ends the process itself.
     */
    KbHostExitCallback exitCallback;
    void *exitCallbackUserData;
} KbProjectSettings;

/* Creates an engine; the settings are copied. Returns NULL when the settings cannot be used. */
KB_ENGINE_EXPORT KbEngineRef KbEngineCreate(const KbProjectSettings *settings);

/* Destroys an engine that was never handed to a view controller. */
KB_ENGINE_EXPORT void KbEngineDestroy(KbEngineRef engine);

/*
 * Creates the view of the given physical size and starts the engine in it. The view controller
 * takes ownership of the engine, also when it fails (then the engine is destroyed and NULL
 * returned).
 */
KB_ENGINE_EXPORT KbViewControllerRef KbViewControllerCreate(int width, int height, KbEngineRef engine);

/* Shuts the engine down and destroys the view with its native window. */
KB_ENGINE_EXPORT void KbViewControllerDestroy(KbViewControllerRef controller);

KB_ENGINE_EXPORT KbEngineRef KbViewControllerGetEngine(KbViewControllerRef controller);

/*
 * The view's native window: a child window (WS_CHILD on Windows; an X11 window id, cast to a pointer,
 * on Linux) that the host re-parents into its own top-level window and keeps sized to the client area.
 */
KB_ENGINE_EXPORT void *KbViewControllerGetNativeWindow(KbViewControllerRef controller);

/*
 * Asks the view to draw a new frame even when nothing changed. The first call also shows the view
 * inside the host's (still hidden) window, so call it after re-parenting the native window.
 */
KB_ENGINE_EXPORT void KbViewControllerForceRedraw(KbViewControllerRef controller);

/*
 * Offers a message of the host's top-level window to the engine (Windows: HWND, UINT, WPARAM,
 * LPARAM). Returns true when the engine handled it; then *result holds the message's result.
 */
KB_ENGINE_EXPORT bool KbViewControllerHandleTopLevelMessage(KbViewControllerRef controller, void *window,
                                                            unsigned int message, uintptr_t wparam,
                                                            intptr_t lparam, intptr_t *result);

typedef void (*KbFrameCallback)(void *userData);

/*
 * Calls back once, on the UI thread, after the next frame has been drawn. Frames drawn before the
 * application has put its first content into the view do not count, so a host that shows its window
 * from this callback never shows an empty view.
 */
KB_ENGINE_EXPORT void KbEngineSetNextFrameCallback(KbEngineRef engine, KbFrameCallback callback,
                                                   void *userData);

/* Re-reads the system's fonts after the system font collection changed. */
KB_ENGINE_EXPORT void KbEngineReloadSystemFonts(KbEngineRef engine);

/* The registrar through which the plug-in of this name talks to the application code. */
KB_ENGINE_EXPORT KbPluginRegistrarRef KbEngineGetRegistrarForPlugin(KbEngineRef engine,
                                                                    const char *pluginName);

/*
 * The DPI of a monitor (Windows: HMONITOR), 96 meaning 100 % scaling. Elsewhere the monitor is the
 * primary screen (pass NULL) and the answer is known only once an engine exists.
 */
KB_ENGINE_EXPORT unsigned int KbGetDpiForMonitor(void *monitor);

/* Makes the engine's own output streams follow the process's standard streams again. */
KB_ENGINE_EXPORT void KbResyncOutputStreams(void);

/*
 * Plug-in side: a plug-in serves method calls from the application code on a named channel and
 * may send events to it. Arguments, results and events are JSON texts.
 */
typedef void (*KbMethodHandler)(KbMethodCallRef call, const char *method, const char *argumentsJson,
                                void *userData);

/* Installs (or, with a NULL handler, removes) the handler of a channel. */
KB_ENGINE_EXPORT void KbPluginRegistrarSetMethodHandler(KbPluginRegistrarRef registrar, const char *channel,
                                                        KbMethodHandler handler, void *userData);

/* Answers a call exactly once, now or later on the UI thread. NULL JSON means "no value". */
KB_ENGINE_EXPORT void KbMethodCallSucceed(KbMethodCallRef call, const char *resultJson);
KB_ENGINE_EXPORT void KbMethodCallFail(KbMethodCallRef call, const char *code, const char *message);

/* Sends an event to the application code's listeners of the channel. */
KB_ENGINE_EXPORT void KbPluginRegistrarSendEvent(KbPluginRegistrarRef registrar, const char *channel,
                                                 const char *eventJson);

#ifdef __cplusplus
}
#endif

#endif /* KB_ENGINE_H */
