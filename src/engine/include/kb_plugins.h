/*
 * The three platform plug-ins. Each library exports one registration function that takes the
 * engine's registrar for its name; the host calls them in the order listed here.
 */
#ifndef KB_PLUGINS_H
#define KB_PLUGINS_H

#include "kb_engine.h"

#if defined(_WIN32)
#if defined(KB_PLUGIN_BUILDING)
#define KB_PLUGIN_EXPORT __declspec(dllexport)
#else
#define KB_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define KB_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Registrar names, as passed to KbEngineGetRegistrarForPlugin. */
#define KB_PLUGIN_DEEP_LINK_RECEIVER "DeepLinkReceiver"
#define KB_PLUGIN_SECURE_STORE "SecureStore"
#define KB_PLUGIN_URL_OPENER "UrlOpener"

#ifdef __cplusplus
extern "C" {
#endif

/* kb_deep_link_receiver: hands incoming custom-scheme links to the application code. */
KB_PLUGIN_EXPORT void KbDeepLinkReceiverRegister(KbPluginRegistrarRef registrar);

/* kb_secure_store: the operating system's secure key-value store. */
KB_PLUGIN_EXPORT void KbSecureStoreRegister(KbPluginRegistrarRef registrar);

/* kb_url_opener: opens URLs in the external browser. */
KB_PLUGIN_EXPORT void KbUrlOpenerRegister(KbPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

#endif /* KB_PLUGINS_H */
