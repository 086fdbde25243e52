// A stand-in plug-in: its registration function claims its channel through the registrar it is
// given, which the test engine records. Built three times, once per plug-in name.
#include <kb_plugins.h>

namespace {

void ignoreCall(KbMethodCallRef call, const char *, const char *, void *) {
    KbMethodCallSucceed(call, nullptr);
}

} // namespace

#if defined(KB_TEST_PLUGIN_DEEP_LINK_RECEIVER)
void KbDeepLinkReceiverRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, "kb/deep_link_receiver", ignoreCall, nullptr);
}
#elif defined(KB_TEST_PLUGIN_SECURE_STORE)
void KbSecureStoreRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, "kb/secure_store", ignoreCall, nullptr);
}
#elif defined(KB_TEST_PLUGIN_URL_OPENER)
void KbUrlOpenerRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, "kb/url_opener", ignoreCall, nullptr);
}
#endif
