#pragma once

#include <QMap>
#include <QString>

namespace kb {

// The client platform; its name travels as the header x-kb-platform and selects capability rows.
enum class KbPlatform { web, mobile, desktop };

QString platformName(KbPlatform platform);

// Extra request headers of a platform: none for web, otherwise x-kb-platform with the platform's name.
QMap<QString, QString> platformHeaders(KbPlatform platform);

} // namespace kb
