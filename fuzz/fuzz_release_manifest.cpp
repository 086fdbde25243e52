// The release manifest reader and the order of versions. A manifest written back out in plain form
// reads back equal, and never offers itself as an update to the program it describes; version order is
// a strict weak order (the input's lines are taken as versions).

#include "app/update/releasemanifest.h"
#include "fuzzcheck.h"

using namespace kb;

namespace {

Json artifactJson(const ReleaseArtifact &artifact) {
    Json out{{"url", toStdString(artifact.url())}, {"sha256", toStdString(artifact.sha256())}};
    if (artifact.version())
        out["version"] = toStdString(*artifact.version());
    if (artifact.build())
        out["build"] = *artifact.build();
    return out;
}

Json manifestJson(const ReleaseManifest &manifest) {
    Json out{{"version", toStdString(manifest.version())},
             {"build", manifest.build()},
             {"notes", toStdString(manifest.notes())}};
    if (manifest.windows())
        out["windows"] = artifactJson(*manifest.windows());
    if (manifest.android())
        out["android"] = artifactJson(*manifest.android());
    return out;
}

int sign(qint64 value) {
    return value > 0 ? 1 : value < 0 ? -1 : 0;
}

void checkOrder(const QString &a, const QString &b, const QString &c) {
    const QString shown = a + QStringLiteral(" | ") + b + QStringLiteral(" | ") + c;
    KB_FUZZ_CHECK(compareVersions(a, a) == 0, shown);
    const int ab = sign(compareVersions(a, b));
    const int bc = sign(compareVersions(b, c));
    const int ac = sign(compareVersions(a, c));
    KB_FUZZ_CHECK(ab == -sign(compareVersions(b, a)), shown);
    // Transitive, and so is being equal.
    if (ab <= 0 && bc <= 0)
        KB_FUZZ_CHECK(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)), shown);
    if (ab >= 0 && bc >= 0)
        KB_FUZZ_CHECK(ac >= 0 && (ac > 0 || (ab == 0 && bc == 0)), shown);
    KB_FUZZ_CHECK(!isNewerBuild(0, a, 0, a), shown);
    KB_FUZZ_CHECK(!(isNewerBuild(0, a, 0, b) && isNewerBuild(0, b, 0, a)), shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text = kb::fuzz::view(data, size);
    const QStringList lines = QString::fromUtf8(text.data(), qsizetype(text.size())).split(u'\n');
    checkOrder(lines.value(0), lines.value(1), lines.value(2));
    if (const std::optional<qint64> number = parseDecimal(lines.value(0)))
        KB_FUZZ_CHECK(parseDecimal(QString::number(*number)) == number, lines.value(0));

    Json document;
    try {
        document = parseJson(text);
    } catch (const JsonParseError &) {
        return 0;
    }
    const ReleaseManifest manifest = ReleaseManifest::fromJson(document);
    const ReleaseManifest reread = ReleaseManifest::fromJson(manifestJson(manifest));
    const QString shown = QString::fromUtf8(toJsonBytes(manifestJson(manifest)));
    KB_FUZZ_CHECK(reread == manifest,
                  shown + QStringLiteral("\n") + QString::fromUtf8(toJsonBytes(manifestJson(reread))));
    if (manifest.windows())
        KB_FUZZ_CHECK(manifest.windows()->sha256() == manifest.windows()->sha256().toLower(), shown);
    for (const bool busy : {false, true}) {
        KB_FUZZ_CHECK(decideUpdate(manifest, manifest.versionFor(), manifest.buildFor(), busy) ==
                          UpdateAction::none,
                      shown);
    }
    const UpdateAction action = decideUpdate(manifest, QStringLiteral("0"), 0, false);
    KB_FUZZ_CHECK(action != UpdateAction::installNow || manifest.windows()->sha256().size() == 64, shown);
    return 0;
}
