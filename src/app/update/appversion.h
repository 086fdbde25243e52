#pragma once

#include <QString>
#include <optional>

namespace kb {

// Version text and build number of the running program.
struct AppVersion {
    QString version;
    qint64 build = 0;
};

// Splits a product version text of the form "version+build": the version is what stands before the
// first '+', the build what stands between the first and a second '+'. A build that is not an integer
// counts as 0.
AppVersion splitProductVersion(const QString &text);

// On Windows the product version of the executable's version resource; elsewhere the text compiled
// into the build. Nothing when the version information cannot be read.
std::optional<AppVersion> runningAppVersion();

} // namespace kb
