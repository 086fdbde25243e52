#include "app/core/platform.h"

namespace kb {

QString platformName(KbPlatform platform) {
    switch (platform) {
    case KbPlatform::web:
        return QStringLiteral("web");
    case KbPlatform::mobile:
        return QStringLiteral("mobile");
    case KbPlatform::desktop:
        return QStringLiteral("desktop");
    }
    return {};
}

QMap<QString, QString> platformHeaders(KbPlatform platform) {
    if (platform == KbPlatform::web)
        return {};
    return {{QStringLiteral("x-kb-platform"), platformName(platform)}};
}

} // namespace kb
