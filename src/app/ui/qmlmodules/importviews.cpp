// Compiled into every program and test that shows the views: registers the two static QML modules.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tomevane_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Tomevane_UiPlugin)
