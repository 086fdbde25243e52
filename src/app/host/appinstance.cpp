#include "app/host/appinstance.h"

#include "app/host/channelsecretstore.h"
#include "app/host/methodchannel.h"
#include "app/rootview.h"

#include <QLoggingCategory>
#include <QQuickView>

Q_LOGGING_CATEGORY(lcAppInstance, "kb.app")

namespace kb {

AppInstance::AppInstance(const KbAppServices *services)
    : QObject(static_cast<QQuickView *>(services->view)), _services(services) {}

AppInstance::~AppInstance() {
    // The root view (the view's content) is gone by now; the client goes before the rest it may use.
    _appServices.client.reset();
    // A start-up ended early may still be reading the fonts or an image, which needs the application object.
    waitForLookReading();
}

AppHost AppInstance::host() const {
    const KbAppServices *services = _services;
    AppHost host;
    host.view = static_cast<QQuickView *>(services->view);
    host.exit = [services](int exitCode) { services->exit(services->context, exitCode); };

    const MethodChannel urlOpener(services, urlOpenerChannel);
    host.openUrl = [urlOpener](const QUrl &url) {
        try {
            // The plug-in answers at once; an answer that does not come counts as not opened.
            const std::optional<Json> opened =
                urlOpener.callNow("openUrl", Json{{"url", url.toString(QUrl::FullyEncoded).toStdString()}});
            return opened && opened->is_boolean() && opened->get<bool>();
        } catch (const MethodCallError &error) {
            qCWarning(lcAppInstance) << "the browser could not be asked:" << error.what();
            return false;
        }
    };

    const MethodChannel secureStore(services, secureStoreChannel);
    if (secureStore.isServed())
        host.secureStore = std::make_shared<ChannelSecretStore>(secureStore);

    const MethodChannel deepLinks(services, deepLinkChannel);
    host.watchLinks = [deepLinks](std::function<void(const QUrl &)> handler) {
        if (!deepLinks.isServed())
            return;
        try {
            const std::optional<Json> link = deepLinks.callNow("getInitialLink", Json::object());
            if (link && link->is_string())
                handler(QUrl(toQString(link->get<std::string>())));
        } catch (const MethodCallError &error) {
            qCWarning(lcAppInstance) << "the deep-link receiver failed:" << error.what();
        }
    };

    const std::pair<const char *, const MethodChannel *> plugins[] = {
        {"deep-link receiver", &deepLinks}, {"secure store", &secureStore}, {"URL opener", &urlOpener}};
    for (const auto &[name, channel] : plugins) {
        if (!channel->isServed())
            host.missingPlugins.append(QString::fromLatin1(name));
    }
    return host;
}

void AppInstance::start() {
    const AppHost appHost = host();
    AppServices *services = &_appServices;
    runStartUp([services, appHost] { return startUp(services, appHost); }, appHost.exit);
}

} // namespace kb
