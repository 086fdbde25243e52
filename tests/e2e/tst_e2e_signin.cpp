// The real program against a local backend at the address the build points at: the sign-in page
// first, with the update that the site's manifest offers; signing in through the local sign-in page with
// the test browser; the shell; signing out back to the sign-in page. The program's session goes through
// the secure-store plug-in into the test keyring, and the device registers itself on the backend.
#include "app/core/keychainsecretstore.h"
#include "programdriver.h"
#include "support/localbackend.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTest>
#include <kb/buildconfig.h>
#include <memory>
#include <qcoro/qcorotask.h>

namespace {

// Element keys of the views.
const QString signInButton = QStringLiteral("google-sign-in");
const QString updateBanner = QStringLiteral("update-banner");
const QString updateNow = QStringLiteral("update-now");
const QString updateDismiss = QStringLiteral("update-dismiss");
const QString updateTitle = QStringLiteral("update-title");
const QString shell = QStringLiteral("adaptive-shell");
const QString accountButton = QStringLiteral("account-button");
const QString signOutEntry = QStringLiteral("account-sign-out");

const QString sessionKey = QStringLiteral("kb_supabase_session");

constexpr int waitMs = kb::test::ProgramDriver::defaultWaitMs;

// What the program keeps in the keyring under its own name.
std::optional<QString> storedSession() {
    kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
    return QCoro::waitFor(store.read(sessionKey));
}

void forgetStoredSession() {
    kb::KeychainSecretStore store(QStringLiteral("Tomevane"));
    QCoro::waitFor(store.remove(sessionKey));
}

} // namespace

class TestEndToEndSignIn : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _downloads;
    std::unique_ptr<kb::test::LocalBackend> _backend;

private slots:
    void initTestCase() {
        // The site offers a newer build than this one.
        QVERIFY(_downloads.isValid());
        const QByteArray installer = "not really an installer";
        QFile installerFile(_downloads.filePath("TomevaneSetup-9.0.0+99.exe"));
        QVERIFY(installerFile.open(QIODevice::WriteOnly));
        installerFile.write(installer);
        installerFile.close();
        QFile manifest(_downloads.filePath("version.json"));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        const QByteArray digest = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex();
        manifest.write(R"({"version": "9.0.0", "build": 99, "notes": "Faster sync.",
                           "windows": {"url": ")" +
                       QByteArray(kb::build::siteUrl) +
                       R"(/downloads/TomevaneSetup-9.0.0+99.exe", "sha256": ")" + digest + R"("}})");
        manifest.close();

        // The program talks to the address it was built with.
        const QUrl backendUrl(QString::fromLatin1(kb::build::backendUrl));
        kb::test::LocalBackend::Options options;
        options.environment.insert("KB_GATEWAY_PORT", QString::number(backendUrl.port()));
        options.environment.insert("KB_DOWNLOADS_DIR", _downloads.path());
        _backend = std::make_unique<kb::test::LocalBackend>(options);
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        forgetStoredSession();
    }

    void cleanupTestCase() { _backend.reset(); }

    void signInShellSignOut() {
        const QString email = QStringLiteral("e2e-%1@example.com").arg(QCoreApplication::applicationPid());
        kb::test::ProgramDriver::Options options;
        options.browserEmail = email;
        kb::test::ProgramDriver program(options);
        QVERIFY2(program.start(), qPrintable(program.errorString()));

        // Signed out: the sign-in page, under the banner that offers the site's newer build.
        QVERIFY2(program.waitForVisible(signInButton), qPrintable(program.diagnostics()));
        QVERIFY2(program.waitForVisible(updateBanner), qPrintable(program.diagnostics()));
        QTRY_COMPARE_WITH_TIMEOUT(program.property(updateTitle, "text").toString(),
                                  QStringLiteral("Update available 9.0.0"), waitMs);
        QVERIFY(program.waitForEnabled(updateNow));
        QVERIFY(program.isVisible(updateDismiss));

        // The button opens the test browser, which signs in at the local sign-in page.
        QVERIFY(program.click(signInButton));
        QVERIFY2(program.waitForVisible(shell), qPrintable(program.diagnostics()));
        QVERIFY(program.isVisible(accountButton));
        QVERIFY(!program.isVisible(signInButton));
        QTRY_VERIFY2_WITH_TIMEOUT(program.browserLog().contains("done: the program answered"),
                                  qPrintable(program.browserLog()), waitMs);
        QCOMPARE(_backend->runSql("select count(*) from auth.users where email = $1", {email}),
                 (QList<QStringList>{{"1"}}));
        QTRY_VERIFY2_WITH_TIMEOUT(storedSession().has_value(), "the session did not reach the keyring",
                                  waitMs);
        // The signed-in frame registers this desktop as a device of the user.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return _backend->runSql(
                           "select count(*) from public.devices d join auth.users u on u.id = d.owner_id "
                           "where u.email = $1",
                           {email}) == QList<QStringList>{{"1"}};
            },
            waitMs));

        // Signing out brings the sign-in page back and drops the stored session.
        QVERIFY(program.click(accountButton));
        QVERIFY2(program.waitForVisible(signOutEntry), qPrintable(program.diagnostics()));
        QVERIFY(program.click(signOutEntry));
        QVERIFY2(program.waitForVisible(signInButton), qPrintable(program.diagnostics()));
        QVERIFY(!program.isVisible(shell));
        QTRY_VERIFY_WITH_TIMEOUT(!storedSession().has_value(), waitMs);

        // The offer can be put away.
        QVERIFY(program.click(updateDismiss));
        QVERIFY2(program.waitForGone(updateBanner), qPrintable(program.diagnostics()));

        QCOMPARE(program.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndSignIn)
#include "tst_e2e_signin.moc"
