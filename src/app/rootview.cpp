#include "app/rootview.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <kb/buildconfig.h>

namespace kb {

namespace {

// Stands in for the root view until its screens exist: a window that shows the sign-in state.
const char *placeholderQml =
    "import QtQuick\n"
    "import QtQuick.Window\n"
    "Window {\n"
    "    width: 960; height: 640; visible: true\n"
    "    title: \"Tomevane\"\n"
    "    color: \"#0b1120\"\n"
    "    Text {\n"
    "        objectName: \"startup-placeholder\"\n"
    "        anchors.centerIn: parent\n"
    "        color: \"#e2e8f0\"\n"
    "        text: \"Tomevane \" + appVersion + (signedIn ? \" (signed in)\" : \" (signed out)\")\n"
    "    }\n"
    "}\n";

} // namespace

void launchRootView(supabase::SupabaseClient *client, QSettings *preferences, KbPlatform platform,
                    AppLog *log) {
    Q_UNUSED(preferences);
    Q_UNUSED(platform);
    Q_UNUSED(log);
    auto *engine = new QQmlApplicationEngine(client);
    engine->rootContext()->setContextProperty(QStringLiteral("appVersion"),
                                              QString::fromLatin1(build::version));
    engine->rootContext()->setContextProperty(QStringLiteral("signedIn"),
                                              client->auth()->currentSession().has_value());
    engine->loadData(placeholderQml);
}

} // namespace kb
