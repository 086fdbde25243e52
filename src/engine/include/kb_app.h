/*
 * The application library's entry ("app.so"): the engine loads the library named by the project
 * settings and calls its one entry point once, on the UI thread's first turn of the host's loop (after
 * the host has registered the plug-ins), with the services below.
 *
 * Plain C, like kb_engine.h. The view travels as a pointer to the engine's QQuickView: the engine and
 * the application share one copy of the toolkit in the process.
 */
#ifndef KB_APP_H
#define KB_APP_H

#include <stdbool.h>
#include <stddef.h>

#if defined(_WIN32)
#define KB_APP_EXPORT __declspec(dllexport)
#else
#define KB_APP_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KbAppContext_ *KbAppContextRef;

/*
 * The answer to a method call: on success errorCode is NULL and resultJson is the result (NULL for
 * "no value"); on failure errorCode and errorMessage say why. Called exactly once, on the UI thread,
 * possibly before invokeMethod returns (when the plug-in answers at once). Never called once the
 * engine has begun to shut down.
 */
typedef void (*KbAppMethodResultCallback)(void *userData, const char *resultJson, const char *errorCode,
                                          const char *errorMessage);

/* An event a plug-in sent on a channel. */
typedef void (*KbAppEventCallback)(void *userData, const char *eventJson);

typedef struct {
    size_t structSize; /* sizeof(KbAppServices) */
    KbAppContextRef context;

    void *view;             /* QQuickView *: the view the application fills; owned by the engine */
    const char *assetsPath; /* absolute path of the asset folder */
    int argc;               /* the application's entry arguments */
    const char *const *argv;

    /* Whether a plug-in serves the channel (registered and has installed its handler). */
    bool (*hasChannel)(KbAppContextRef context, const char *channel);

    /*
     * Calls a method of the plug-in serving the channel; arguments and result are JSON texts. A channel
     * nobody serves fails with the code "unavailable".
     */
    void (*invokeMethod)(KbAppContextRef context, const char *channel, const char *method,
                         const char *argumentsJson, KbAppMethodResultCallback callback, void *userData);

    /*
     * Installs (or, with a NULL callback, removes) the listener of a channel's events. Events sent while
     * no listener was installed are kept and handed to the next listener first.
     */
    void (*setEventListener)(KbAppContextRef context, const char *channel, KbAppEventCallback callback,
                             void *userData);

    /*
     * Ends the whole process with the exit code: the engine asks its host to end the message loop.
     * Returns to the caller; the process ends once the loop has unwound.
     */
    void (*exit)(KbAppContextRef context, int exitCode);
} KbAppServices;

/*
 * The entry point's name and type. The services stay valid until the engine shuts down. When it does,
 * the engine deletes the view: the application parents its long-lived objects to the view, so that they
 * go with it, after the view's content. The engine never unloads the library.
 */
#define KB_APP_ENTRY_NAME "KbAppMain"
typedef void (*KbAppEntry)(const KbAppServices *services);

#ifdef __cplusplus
}
#endif

#endif /* KB_APP_H */
