#include "app/update/releasemanifest.h"

#include <QStringList>
#include <limits>

namespace kb {
namespace {

const Json *field(const Json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer that fits a signed 64-bit number; anything else goes through its text.
std::optional<qint64> integerValue(const Json &value) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned() && value.get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(value.get<quint64>());
    return std::nullopt;
}

// "build" as the manifest and the artifact read it: an integer, else its text parsed as an integer.
// A missing or null value reads as the empty text, which does not parse.
std::optional<qint64> buildValue(const Json *value) {
    if (!value || value->is_null())
        return std::nullopt;
    if (auto integer = integerValue(*value))
        return integer;
    return parseDecimal(jsonText(*value));
}

QString textOrEmpty(const Json *value) {
    if (!value || value->is_null())
        return {};
    return jsonText(*value);
}

std::optional<QString> stringValue(const Json *value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return toQString(value->get_ref<const std::string &>());
}

QList<qint64> versionNumbers(const QString &version) {
    qsizetype cut = version.size();
    for (qsizetype i = 0; i < version.size(); ++i) {
        if (version[i] == u'-' || version[i] == u'+') {
            cut = i;
            break;
        }
    }
    QList<qint64> numbers;
    for (const QString &part : version.left(cut).split(u'.'))
        numbers.append(parseDecimal(part).value_or(0));
    return numbers;
}

} // namespace

std::optional<qint64> parseDecimal(const QString &text) {
    const QString trimmed = text.trimmed();
    qsizetype i = 0;
    if (i < trimmed.size() && (trimmed[i] == u'+' || trimmed[i] == u'-'))
        ++i;
    if (i == trimmed.size())
        return std::nullopt;
    for (qsizetype j = i; j < trimmed.size(); ++j) {
        if (trimmed[j] < u'0' || trimmed[j] > u'9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<ReleaseArtifact> ReleaseArtifact::tryParse(const Json &value) {
    if (!value.is_object())
        return std::nullopt;
    const std::optional<QString> url = stringValue(field(value, "url"));
    if (!url || url->isEmpty())
        return std::nullopt;
    ReleaseArtifact artifact;
    artifact._url = *url;
    artifact._sha256 = stringValue(field(value, "sha256")).value_or(QString()).toLower();
    artifact._version = stringValue(field(value, "version"));
    artifact._build = buildValue(field(value, "build"));
    return artifact;
}

ReleaseManifest ReleaseManifest::fromJson(const Json &object) {
    ReleaseManifest manifest;
    manifest._version = textOrEmpty(field(object, "version"));
    manifest._build = buildValue(field(object, "build")).value_or(0);
    manifest._notes = textOrEmpty(field(object, "notes"));
    if (const Json *windows = field(object, "windows"))
        manifest._windows = ReleaseArtifact::tryParse(*windows);
    if (const Json *android = field(object, "android"))
        manifest._android = ReleaseArtifact::tryParse(*android);
    return manifest;
}

QString ReleaseManifest::versionFor() const {
    if (_windows && _windows->version())
        return *_windows->version();
    return _version;
}

qint64 ReleaseManifest::buildFor() const {
    if (_windows && _windows->build())
        return *_windows->build();
    return _build;
}

qint64 compareVersions(const QString &a, const QString &b) {
    const QList<qint64> left = versionNumbers(a);
    const QList<qint64> right = versionNumbers(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x - y; // both are >= 0: signs were cut away with the suffix
    }
    return 0;
}

bool isNewerBuild(qint64 currentBuild, const QString &currentVersion, qint64 offeredBuild,
                  const QString &offeredVersion) {
    if (offeredBuild >= 1 && currentBuild >= 1)
        return offeredBuild > currentBuild;
    return compareVersions(offeredVersion, currentVersion) > 0;
}

bool isNewerRelease(const ReleaseManifest &manifest, qint64 currentBuild, const QString &currentVersion) {
    return isNewerBuild(currentBuild, currentVersion, manifest.buildFor(), manifest.versionFor());
}

UpdateAction decideUpdate(const std::optional<ReleaseManifest> &manifest, const QString &currentVersion,
                          qint64 currentBuild, bool busy) {
    if (!manifest || !manifest->windows())
        return UpdateAction::none;
    if (!isNewerRelease(*manifest, currentBuild, currentVersion))
        return UpdateAction::none;
    if (manifest->windows()->sha256().size() != 64)
        return UpdateAction::none;
    return busy ? UpdateAction::waitForTask : UpdateAction::installNow;
}

} // namespace kb
