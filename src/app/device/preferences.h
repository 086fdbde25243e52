/*
 * Lets callers remember texts by key without knowing where they are kept, with QSettings as the
 * provided storage.
 */
#pragma once

#include <QString>
#include <optional>

class QSettings;

namespace kb {

// A small persistent store of texts.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<QString> text(const QString &key) const = 0;
    virtual void setText(const QString &key, const QString &value) = 0;
};

// Preferences kept in QSettings.
class SettingsPreferences : public Preferences {
public:
    explicit SettingsPreferences(QSettings *settings) : _settings(settings) {}
    std::optional<QString> text(const QString &key) const override;
    void setText(const QString &key, const QString &value) override;

private:
    // Not owned: whoever passes it in must keep it alive as long as this object.
    QSettings *_settings;
};

} // namespace kb
