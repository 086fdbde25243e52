/*
 * Keeps texts in QSettings; an absent key gives nothing, a stored empty text stays empty.
 */
#include "app/device/preferences.h"

#include <QSettings>

namespace kb {

std::optional<QString> SettingsPreferences::text(const QString &key) const {
    const QVariant value = _settings->value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void SettingsPreferences::setText(const QString &key, const QString &value) {
    _settings->setValue(key, value);
    // Writes at once rather than at QSettings' next delayed sync.
    _settings->sync();
}

} // namespace kb
