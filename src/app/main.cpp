#include "app/startup.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <kb/buildconfig.h>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    // Names the per-user folders (application data, preferences) and the keyring entries.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("Tomevane"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kb::build::version));

    kb::AppServices services;
    auto startUp = kb::startUp(&services);
    startUp.then([] {},
                 [](const std::exception &error) {
                     qCritical("Start-up failed: %s", error.what());
                     QCoreApplication::exit(1);
                 });
    const int code = app.exec();
    // The root view and its engine go before the services they use.
    services.client.reset();
    return code;
}
