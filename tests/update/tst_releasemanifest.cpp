/*
 * Table-driven tests for reading a release manifest and deciding whether to update. The JSON rows
 * pass through doc(), become a ReleaseManifest or ReleaseArtifact, and are compared with the
 * expected columns. The tables build on each other: version order first, then single fields, the
 * fallback from the windows artifact to the top level, and finally the decision that combines
 * them. Two version helpers are tested on plain strings.
 */
#include "app/update/appversion.h"
#include "app/update/releasemanifest.h"

#include <QTest>

using namespace kb;

namespace {

// Documents are written with single quotes to keep them readable.
Json doc(const char *text) {
    // Replaces every single quote, so the test documents cannot contain an apostrophe in their
    // text. The QByteArray is a copy; the literal stays as it is.
    return parseJson(QByteArray(text).replace('\'', '"'));
}

// 64 lower-case hex digits, the length of a SHA-256 in hex. The decision rows derive their
// 63-character, 65-character and upper-case variants from it.
const char *const digest64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

} // namespace

// Lets UpdateAction be the type of a test column. The macro has to stand outside any namespace and
// before the first use of the type.
Q_DECLARE_METATYPE(kb::UpdateAction)

class TestReleaseManifest : public QObject {
    Q_OBJECT
private slots:
    // QtTest finds the table of a test by the suffix _data and runs the test once per row, so the
    // two names must change together.
    void compareVersions_data();
    void compareVersions();
    void manifestFields_data();
    void manifestFields();
    void artifact_data();
    void artifact();
    void offeredRelease_data();
    void offeredRelease();
    void decision_data();
    void decision();
    void productVersion_data();
    void productVersion();
};

// The values of a row must follow the order and types of the columns. QtTest stores a plain string
// literal as QString, which is why columns of other types need explicit conversions such as
// qint64(4) or QByteArray("...").
void TestReleaseManifest::compareVersions_data() {
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::newRow("equal") << "1.2.0"
                           << "1.2.0" << 0;
    QTest::newRow("missing part is 0") << "1.2"
                                       << "1.2.0" << 0;
    // The second parts compare as 10 > 9; as text, "1.10" would sort before "1.9".
    QTest::newRow("numeric, not text order") << "1.10"
                                             << "1.9" << 1;
    QTest::newRow("lower") << "1.2.0"
                           << "1.2.1" << -1;
    QTest::newRow("pre-release suffix ignored") << "1.2.0-rc2"
                                                << "1.2.0" << 0;
    QTest::newRow("build suffix ignored") << "1.2.0+9"
                                          << "1.2.0" << 0;
    // The cut comes at the "-", before the dots are counted. Otherwise ".5+2" would add a third
    // part and make the left side higher.
    QTest::newRow("suffix cut at first sign") << "1.3-beta.5+2"
                                              << "1.3" << 0;
    QTest::newRow("letters count as 0") << "1.2.x"
                                        << "1.2.0" << 0;
    QTest::newRow("blanks around parts") << " 1 . 3 "
                                         << "1.3" << 0;
    QTest::newRow("empty equals 0") << ""
                                    << "0" << 0;
    // The first parts are both 0; the missing second part counts as 0 and is lower than 1.
    QTest::newRow("empty lower than 0.1") << ""
                                          << "0.1" << -1;
    QTest::newRow("longer list higher") << "1.2.0.1"
                                        << "1.2" << 1;
    // Twenty nines exceed the largest qint64, 9223372036854775807; the row expects 0 instead of a
    // wrapped or clamped number.
    QTest::newRow("overflowing part counts as 0") << "99999999999999999999"
                                                  << "0" << 0;
}

void TestReleaseManifest::compareVersions() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    // The kb:: prefix is needed because the test slot of the same name hides the function here.
    // Only the sign is checked, so the size of the result is free to change.
    const qint64 result = kb::compareVersions(a, b);
    QCOMPARE(result > 0 ? 1 : result < 0 ? -1 : 0, sign);
    // Swapping the arguments must flip the sign, which covers the opposite order without a second
    // set of rows.
    const qint64 reverse = kb::compareVersions(b, a);
    QCOMPARE(reverse > 0 ? 1 : reverse < 0 ? -1 : 0, -sign);
}

void TestReleaseManifest::manifestFields_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("version");
    QTest::addColumn<qint64>("build");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<bool>("hasWindows");
    QTest::addColumn<bool>("hasAndroid");

    QTest::newRow("complete") << QByteArray("{'version':'1.3.0','build':4,'notes':'Faster sync',"
                                            "'windows':{'url':'https://x/a.exe','sha256':'ab'},"
                                            "'android':{'url':'https://x/a.apk'}}")
                              << "1.3.0" << qint64(4) << "Faster sync" << true << true;
    QTest::newRow("empty object") << QByteArray("{}") << "" << qint64(0) << "" << false << false;
    // An explicit null must give the same values as a missing field.
    QTest::newRow("nulls") << QByteArray("{'version':null,'build':null,'notes':null,'windows':null}") << ""
                           << qint64(0) << "" << false << false;
    // Wrong types are turned into text instead of rejected: the number 1.5 becomes "1.5" and the
    // object becomes compact JSON.
    QTest::newRow("version as number, notes as object")
        << QByteArray("{'version':1.5,'notes':{'a':[1,true]}}") << "1.5" << qint64(0) << "{\"a\":[1,true]}"
        << false << false;
    QTest::newRow("build as digits") << QByteArray("{'build':'17'}") << "" << qint64(17) << "" << false
                                     << false;
    // JSON 4.0 is a floating-point number and does not count as an integer build, although the
    // string '17' above does.
    QTest::newRow("build as 4.0 is 0")
        << QByteArray("{'build':4.0}") << "" << qint64(0) << "" << false << false;
    QTest::newRow("build as letters is 0")
        << QByteArray("{'build':'4a'}") << "" << qint64(0) << "" << false << false;
    QTest::newRow("build as true is 0")
        << QByteArray("{'build':true}") << "" << qint64(0) << "" << false << false;
    // A string or an array in place of the object means no artifact, and the rest of the manifest
    // still loads.
    QTest::newRow("artifacts of the wrong type")
        << QByteArray("{'windows':'https://x/a.exe','android':[{'url':'u'}]}") << "" << qint64(0) << ""
        << false << false;
    // An artifact without a usable URL is treated as absent even when it has a digest.
    QTest::newRow("windows with empty url")
        << QByteArray("{'windows':{'url':'','sha256':'ab'}}") << "" << qint64(0) << "" << false << false;
}

void TestReleaseManifest::manifestFields() {
    QFETCH(QByteArray, document);
    const ReleaseManifest manifest = ReleaseManifest::fromJson(doc(document.constData()));
    // QTEST compares with the column of that name in the current row; the type of the expression
    // must match the column's.
    QTEST(manifest.version(), "version");
    QTEST(manifest.build(), "build");
    QTEST(manifest.notes(), "notes");
    QTEST(manifest.windows().has_value(), "hasWindows");
    QTEST(manifest.android().has_value(), "hasAndroid");
}

// Optional columns keep "absent" apart from "present but empty or 0". The distinction matters
// later, since only absent values fall back to the top level.
void TestReleaseManifest::artifact_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("sha256");
    QTest::addColumn<std::optional<QString>>("version");
    QTest::addColumn<std::optional<qint64>>("build");

    using V = std::optional<QString>;
    using B = std::optional<qint64>;
    // The digest is expected in lower case: 'AbCd' becomes "abcd".
    QTest::newRow("all fields")
        << QByteArray("{'url':'https://x/a.exe','sha256':'AbCd','version':'1.3.0','build':4}") << true
        << "https://x/a.exe"
        << "abcd" << V("1.3.0") << B(4);
    // The URL is neither trimmed nor checked for a valid scheme at this stage.
    QTest::newRow("url kept as is") << QByteArray("{'url':'  ftp:x '}") << true << "  ftp:x "
                                    << "" << V() << B();
    QTest::newRow("not an object") << QByteArray("'https://x/a.exe'") << false << ""
                                   << "" << V() << B();
    QTest::newRow("url missing") << QByteArray("{'sha256':'ab'}") << false << ""
                                 << "" << V() << B();
    QTest::newRow("url empty") << QByteArray("{'url':''}") << false << ""
                               << "" << V() << B();
    QTest::newRow("url not a string") << QByteArray("{'url':7}") << false << ""
                                      << "" << V() << B();
    // A digest of the wrong type becomes empty but does not invalidate the artifact; the decision
    // test covers refusing to install without one.
    QTest::newRow("sha256 not a string") << QByteArray("{'url':'u','sha256':12}") << true << "u"
                                         << "" << V() << B();
    QTest::newRow("empty version is present") << QByteArray("{'url':'u','version':''}") << true << "u"
                                              << "" << V("") << B();
    QTest::newRow("version not a string is absent") << QByteArray("{'url':'u','version':2}") << true << "u"
                                                    << "" << V() << B();
    QTest::newRow("build 0 is present") << QByteArray("{'url':'u','build':0}") << true << "u"
                                        << "" << V() << B(0);
    // Blanks around the digits are accepted, so ' 12 ' gives 12.
    QTest::newRow("build as digits") << QByteArray("{'url':'u','build':' 12 '}") << true << "u"
                                     << "" << V() << B(12);
    QTest::newRow("build 4.0 is absent") << QByteArray("{'url':'u','build':4.0}") << true << "u"
                                         << "" << V() << B();
    QTest::newRow("build null is absent") << QByteArray("{'url':'u','build':null}") << true << "u"
                                          << "" << V() << B();
}

void TestReleaseManifest::artifact() {
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    const std::optional<ReleaseArtifact> artifact = ReleaseArtifact::tryParse(doc(value.constData()));
    // QCOMPARE leaves the function on a mismatch. Past the next check the artifact exists, and for
    // invalid rows the remaining columns are mere fillers that are not compared.
    QCOMPARE(artifact.has_value(), valid);
    if (!artifact)
        return;
    QTEST(artifact->url(), "url");
    QTEST(artifact->sha256(), "sha256");
    QTEST(artifact->version(), "version");
    QTEST(artifact->build(), "build");
}

// Which version and build a manifest offers, and whether that is newer than the running 1.2.0 build 3.
void TestReleaseManifest::offeredRelease_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("offeredVersion");
    QTest::addColumn<qint64>("offeredBuild");

    QTest::newRow("windows values win") << QByteArray("{'version':'9.0.0','build':9,'windows':{'url':'u',"
                                                      "'version':'1.3.0','build':4}}")
                                        << "1.3.0" << qint64(4);
    QTest::newRow("windows without version and build")
        << QByteArray("{'version':'1.3.0','build':4,'windows':{'url':'u'}}") << "1.3.0" << qint64(4);
    // Version and build fall back separately: the empty version is present and wins over 1.3.0,
    // while the missing build is taken from the top level as 4.
    QTest::newRow("windows with empty version")
        << QByteArray("{'version':'1.3.0','build':4,'windows':{'url':'u','version':''}}") << "" << qint64(4);
    // Zero is a present value too, so it hides the top-level build 4.
    QTest::newRow("windows with build 0") << QByteArray("{'version':'1.3.0','build':4,'windows':{'url':'u',"
                                                        "'build':0}}")
                                          << "1.3.0" << qint64(0);
    // Without an artifact the top-level values are still offered, though the decision test expects
    // no update in that case.
    QTest::newRow("no windows artifact")
        << QByteArray("{'version':'1.3.0','build':4}") << "1.3.0" << qint64(4);
}

void TestReleaseManifest::offeredRelease() {
    QFETCH(QByteArray, document);
    const ReleaseManifest manifest = ReleaseManifest::fromJson(doc(document.constData()));
    QTEST(manifest.versionFor(), "offeredVersion");
    QTEST(manifest.buildFor(), "offeredBuild");
}

// The rows pin down one rule: builds decide when both sides have one other than 0, otherwise
// versions do. A digest of 64 characters is needed for an install, and a busy app turns an install
// into waiting.
void TestReleaseManifest::decision_data() {
    QTest::addColumn<QByteArray>("windows");
    QTest::addColumn<QString>("currentVersion");
    QTest::addColumn<qint64>("currentBuild");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<UpdateAction>("action");

    // Puts the fields into an artifact that has a URL and a digest. The comma is added only when
    // there are fields, since artifact("") would otherwise end in a trailing comma and not be
    // valid JSON.
    const auto artifact = [](const char *fields, const char *sha = digest64) {
        return QByteArray("{'url':'https://x/s.exe','sha256':'") + sha + "'" + (*fields ? "," : "") + fields +
               "}";
    };
    const QByteArray digestUpper = QByteArray(digest64).toUpper();

    // Offered build 3 equals running build 3, so the higher version 1.3.0 does not matter.
    QTest::newRow("same build, higher version: builds decide")
        << artifact("'version':'1.3.0','build':3") << "1.2.0" << qint64(3) << false << UpdateAction::none;
    // Build 4 beats 3 although version 1.1.0 is lower than 1.2.0.
    QTest::newRow("higher build, lower version: builds decide")
        << artifact("'version':'1.1.0','build':4") << "1.2.0" << qint64(3) << false
        << UpdateAction::installNow;
    QTest::newRow("running build 0: versions decide") << artifact("'version':'1.2.1','build':2") << "1.2.0"
                                                      << qint64(0) << false << UpdateAction::installNow;
    // Comparing builds would refuse this row, as 0 is below 9. The offered 0 switches to versions,
    // where 1.2.1 is above 1.2.0.
    QTest::newRow("offered build 0: versions decide") << artifact("'version':'1.2.1','build':0") << "1.2.0"
                                                      << qint64(9) << false << UpdateAction::installNow;
    // The artifact names no build, so 4 is offered from the top level. The running build 0 is what
    // makes versions decide here and in the next three rows.
    QTest::newRow("release candidate is not newer")
        << artifact("'version':'1.2.0-rc2'") << "1.2.0" << qint64(0) << false << UpdateAction::none;
    QTest::newRow("build suffix is not newer")
        << artifact("'version':'1.2.0+9'") << "1.2.0" << qint64(0) << false << UpdateAction::none;
    QTest::newRow("1.10 is newer than 1.9")
        << artifact("'version':'1.10'") << "1.9" << qint64(0) << false << UpdateAction::installNow;
    QTest::newRow("1.2 is not newer than 1.2.0")
        << artifact("'version':'1.2'") << "1.2.0" << qint64(0) << false << UpdateAction::none;
    QTest::newRow("busy waits") << artifact("'build':4") << "1.2.0" << qint64(3) << true
                                << UpdateAction::waitForTask;
    // Build 4 is newer than 3, so the missing digest alone accounts for the refusal.
    QTest::newRow("digest missing") << QByteArray("{'url':'u','build':4}") << "1.2.0" << qint64(3) << false
                                    << UpdateAction::none;
    // Starting one character into the literal leaves 63.
    QTest::newRow("digest 63 characters")
        << artifact("'build':4", digest64 + 1) << "1.2.0" << qint64(3) << false << UpdateAction::none;
    // The temporary QByteArray lives until the end of the full expression, so the pointer is still
    // valid while the lambda copies the text.
    QTest::newRow("digest 65 characters") << artifact("'build':4", (QByteArray(digest64) + "0").constData())
                                          << "1.2.0" << qint64(3) << false << UpdateAction::none;
    QTest::newRow("digest upper case") << artifact("'build':4", digestUpper.constData()) << "1.2.0"
                                       << qint64(3) << false << UpdateAction::installNow;
    // The top level 1.3.0 build 4 is newer, but without an artifact there is nothing to install.
    QTest::newRow("empty url: no windows artifact")
        << QByteArray("{'url':'','sha256':'") + digest64 + "','build':4}"
        << "1.2.0" << qint64(3) << false << UpdateAction::none;
    QTest::newRow("artifact without version and build uses top level 1.3.0/4")
        << artifact("") << "1.2.0" << qint64(3) << false << UpdateAction::installNow;
    // The empty version counts as 0 and is below 1.2.0. Had 1.3.0 replaced it, the row would
    // expect installNow.
    QTest::newRow("empty artifact version is not replaced by top level 1.3.0")
        << artifact("'version':''") << "1.2.0" << qint64(0) << false << UpdateAction::none;
}

void TestReleaseManifest::decision() {
    QFETCH(QByteArray, windows);
    QFETCH(QString, currentVersion);
    QFETCH(qint64, currentBuild);
    QFETCH(bool, busy);
    // Every row shares the top level 1.3.0 build 4, which fills in whatever the artifact leaves
    // out. Changing it alters the meaning of the rows without their own version or build.
    const QByteArray document = "{'version':'1.3.0','build':4,'windows':" + windows + "}";
    const ReleaseManifest manifest = ReleaseManifest::fromJson(doc(document.constData()));
    QTEST(decideUpdate(manifest, currentVersion, currentBuild, busy), "action");
}

// The text is split at the first "+"; without a usable number after it, the build is 0.
void TestReleaseManifest::productVersion_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("version");
    QTest::addColumn<qint64>("build");
    QTest::newRow("version and build") << "1.2.0+3"
                                       << "1.2.0" << qint64(3);
    QTest::newRow("no build") << "1.2.0"
                              << "1.2.0" << qint64(0);
    QTest::newRow("build not an integer") << "1.2.0+abc"
                                          << "1.2.0" << qint64(0);
    // Only the part between the first and second plus counts as the build, here 7.
    QTest::newRow("text after a second plus") << "1.2.0+7+meta"
                                              << "1.2.0" << qint64(7);
    QTest::newRow("empty") << ""
                           << "" << qint64(0);
}

void TestReleaseManifest::productVersion() {
    QFETCH(QString, text);
    const AppVersion parsed = splitProductVersion(text);
    QTEST(parsed.version, "version");
    QTEST(parsed.build, "build");
}

// Runs with a QCoreApplication and no GUI. The test class is declared in a .cpp file, so its moc
// output has to be included below it.
QTEST_GUILESS_MAIN(TestReleaseManifest)
#include "tst_releasemanifest.moc"
