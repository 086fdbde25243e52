// kb_url_opener: opens web addresses in the external browser, on the channel "kb/url_opener".
//
//   openUrl {"url": text} → true when the browser was asked to open it, false otherwise
//
// Only http and https addresses are opened: an address from outside (a release manifest, say) must not
// be able to start a local program through the desktop's file associations.
//
// KB_URL_OPENER_PROGRAM, when set, names the program that plays the browser (end-to-end tests use a
// small one that follows the sign-in over HTTP); it gets the address as its only argument.
#include "plugincall.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <kb_plugins.h>

namespace {

const char *const channel = "kb/url_opener";

bool openInBrowser(const QUrl &url) {
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return false;
    const QString program = qEnvironmentVariable("KB_URL_OPENER_PROGRAM");
    if (!program.isEmpty())
        return QProcess::startDetached(program, {url.toString(QUrl::FullyEncoded)});
    return QDesktopServices::openUrl(url);
}

void handle(KbMethodCallRef call, const char *method, const char *argumentsJson, void *) {
    if (std::string(method ? method : "") != "openUrl") {
        KbMethodCallFail(call, "unknown_method", "the URL opener has only openUrl");
        return;
    }
    const std::optional<kb::Json> arguments = kb::plugins::callArguments(argumentsJson);
    const std::optional<QString> address =
        arguments ? kb::plugins::textArgument(*arguments, "url") : std::nullopt;
    if (!address) {
        KbMethodCallFail(call, "bad_arguments", "openUrl needs a url");
        return;
    }
    kb::plugins::succeed(call, kb::Json(openInBrowser(QUrl(*address, QUrl::StrictMode))));
}

} // namespace

void KbUrlOpenerRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, channel, handle, nullptr);
}
