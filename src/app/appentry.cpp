// data/app.so's entry: the engine calls it once, on the first turn of the host's loop.
#include "app/host/appinstance.h"

#include <QCoreApplication>
#include <kb/buildconfig.h>
#include <kb_app.h>

extern "C" KB_APP_EXPORT void KbAppMain(const KbAppServices *services) {
    // Names the per-user folders (application data, preferences) and the keyring entries.
    QCoreApplication::setOrganizationName(QStringLiteral("Varnholt"));
    QCoreApplication::setApplicationName(QStringLiteral("Tomevane"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kb::build::version));

    auto *application = new kb::AppInstance(services); // a child of the view
    application->start();
}
