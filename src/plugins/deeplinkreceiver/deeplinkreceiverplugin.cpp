// kb_deep_link_receiver: links of the application's own scheme that reach the program, on the channel
// "kb/deep_link_receiver".
//
//   getInitialLink {} → the link the program was started with, or null
//
// The operating system hands a link to the program it is registered for as a command-line argument;
// only arguments of the scheme com.varnholt.kbapp count as links.
#include "plugincall.h"

#include <QCoreApplication>
#include <QUrl>
#include <kb_plugins.h>

namespace {

const char *const channel = "kb/deep_link_receiver";

QString initialLink() {
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QUrl url(arguments.at(i), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("com.varnholt.kbapp"))
            return arguments.at(i);
    }
    return {};
}

void handle(KbMethodCallRef call, const char *method, const char *, void *) {
    if (std::string(method ? method : "") != "getInitialLink") {
        KbMethodCallFail(call, "unknown_method", "the deep-link receiver has only getInitialLink");
        return;
    }
    const QString link = initialLink();
    kb::plugins::succeed(call, link.isEmpty() ? kb::Json() : kb::Json(link.toStdString()));
}

} // namespace

void KbDeepLinkReceiverRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, channel, handle, nullptr);
}
