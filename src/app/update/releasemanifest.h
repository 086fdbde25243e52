#pragma once

// The release manifest published at /downloads/version.json, the order of versions and builds, and the
// update decision. Everything here is pure: parsing never rejects a document, it falls back to defaults.

#include "json/json.h"
#include <QObject>
#include <QString>
#include <optional>

namespace kb {

namespace updates {
Q_NAMESPACE

enum class UpdateAction {
    none,         // nothing to offer
    waitForTask,  // a newer release exists, but the device is running a task
    installNow,   // a newer release exists and may be downloaded and installed now
    openDownload, // the update is offered as a link to open (never chosen for Windows)
};
Q_ENUM_NS(UpdateAction)
} // namespace updates

using updates::UpdateAction;

// Reads a decimal integer: surrounding blanks and one leading sign are allowed, nothing else.
std::optional<qint64> parseDecimal(const QString &text);

class ReleaseArtifact {
public:
    // Yields nothing for a value that is not an object or has no non-empty string "url".
    static std::optional<ReleaseArtifact> tryParse(const Json &value);

    const QString &url() const { return _url; }
    const QString &sha256() const { return _sha256; } // lower case; empty when the document gave none
    const std::optional<QString> &version() const { return _version; }
    const std::optional<qint64> &build() const { return _build; }

    bool operator==(const ReleaseArtifact &) const = default;

private:
    ReleaseArtifact() = default;

    QString _url;
    QString _sha256;
    std::optional<QString> _version;
    std::optional<qint64> _build;
};

class ReleaseManifest {
public:
    static ReleaseManifest fromJson(const Json &object);

    const QString &version() const { return _version; }
    qint64 build() const { return _build; }
    const QString &notes() const { return _notes; }
    const std::optional<ReleaseArtifact> &windows() const { return _windows; }
    const std::optional<ReleaseArtifact> &android() const { return _android; }

    // The Windows artifact's own version and build win over the top-level ones.
    QString versionFor() const;
    qint64 buildFor() const;

    bool operator==(const ReleaseManifest &) const = default;

private:
    ReleaseManifest() = default;

    QString _version;
    qint64 _build = 0;
    QString _notes;
    std::optional<ReleaseArtifact> _windows;
    std::optional<ReleaseArtifact> _android;
};

// Positive when a is higher, negative when lower, 0 when equal. Suffixes after '-' or '+' are ignored,
// missing parts count as 0 and so do parts that are not integers: 1.2 == 1.2.0, 1.10 > 1.9.
qint64 compareVersions(const QString &a, const QString &b);

// Builds decide when both are given (>= 1); otherwise the version texts do.
bool isNewerBuild(qint64 currentBuild, const QString &currentVersion, qint64 offeredBuild,
                  const QString &offeredVersion);

bool isNewerRelease(const ReleaseManifest &manifest, qint64 currentBuild, const QString &currentVersion);

UpdateAction decideUpdate(const std::optional<ReleaseManifest> &manifest, const QString &currentVersion,
                          qint64 currentBuild, bool busy);

} // namespace kb
