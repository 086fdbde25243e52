#include "app/theme/apptheme.h"

#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QImageReader>
#include <QQuickStyle>

namespace kb::theme {

QStringList fontFiles() {
    const QString folder = QStringLiteral(":/Tomevane/Theme/assets/fonts/");
    return {folder + QStringLiteral("Inter-Regular.otf"),    folder + QStringLiteral("Inter-Medium.otf"),
            folder + QStringLiteral("Inter-SemiBold.otf"),   folder + QStringLiteral("Inter-Bold.otf"),
            folder + QStringLiteral("Poppins-SemiBold.ttf"), folder + QStringLiteral("Poppins-Bold.ttf")};
}

QStringList registerFontFiles() {
    QStringList failed;
    for (const QString &file : fontFiles()) {
        if (QFontDatabase::addApplicationFont(file) < 0)
            failed.append(file);
    }
    if (!failed.isEmpty())
        qWarning() << "fonts not registered, using fallbacks:" << failed;
    return failed;
}

void addFontFallbacks() {
    // Used by the font matcher when a family is not installed, in this order.
    QFont::insertSubstitutions(QStringLiteral("Inter"),
                               {QStringLiteral("system-ui"), QStringLiteral("-apple-system"),
                                QStringLiteral("Segoe UI"), QStringLiteral("Roboto"),
                                QStringLiteral("Helvetica Neue"), QStringLiteral("Arial"),
                                QStringLiteral("sans-serif")});
    QFont::insertSubstitutions(QStringLiteral("Poppins"),
                               {QStringLiteral("Segoe UI"), QStringLiteral("Roboto"),
                                QStringLiteral("Helvetica Neue"), QStringLiteral("Arial"),
                                QStringLiteral("sans-serif")});
}

QStringList registerFonts() {
    addFontFallbacks();
    return registerFontFiles();
}

void loadImagePlugins() {
    QImageReader reader(QStringLiteral(":/Tomevane/Theme/assets/brand/avatar.svg"));
    reader.setScaledSize(QSize(64, 64));
    if (reader.read().isNull())
        qWarning() << "the brand mark could not be read:" << reader.errorString();
}

void useBasicStyle() {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
}

} // namespace kb::theme
