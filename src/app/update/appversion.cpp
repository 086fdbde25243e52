#include "app/update/appversion.h"

#include "app/update/releasemanifest.h"

#include <kb/buildconfig.h>

#ifdef Q_OS_WIN
#include "app/update/winproductversion.h"
#endif

namespace kb {

AppVersion splitProductVersion(const QString &text) {
    const QStringList parts = text.split(u'+');
    AppVersion result;
    result.version = parts.value(0);
    result.build = parseDecimal(parts.value(1)).value_or(0);
    return result;
}

std::optional<AppVersion> runningAppVersion() {
#ifdef Q_OS_WIN
    const std::optional<std::wstring> text = executableProductVersion();
    if (!text)
        return std::nullopt;
    return splitProductVersion(QString::fromStdWString(*text));
#else
    return splitProductVersion(QString::fromUtf8(build::version) + u'+' +
                               QString::number(build::buildNumber));
#endif
}

} // namespace kb
