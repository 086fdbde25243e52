// The program's start-up path when the session bus has no keyring at all: a bus of our own, started
// here with no services, replaces the session bus before anything talks to D-Bus.

#include "app/core/keychainsecretstore.h"
#include "app/core/securesessionstorage.h"
#include "supabase/authclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestSessionStoreNoKeyring : public QObject {
    Q_OBJECT
private slots:
    void missingKeyringStartsSignedOut() {
        auto storage = std::make_shared<kb::SecureSessionStorage>(
            std::make_shared<kb::KeychainSecretStore>(QStringLiteral("tomevane-test")),
            std::chrono::milliseconds(1500));
        kb::supabase::HttpClient http(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("key"), {});
        kb::supabase::AuthClient auth(&http, storage, {});
        QElapsedTimer elapsed;
        elapsed.start();
        QCoro::waitFor(auth.initialize());
        QVERIFY(elapsed.elapsed() < 3 * 1500 + 2000);
        QVERIFY(!auth.currentSession());
    }
};

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" +
                   dir.path().toUtf8() +
                   "</listen>"
                   "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/></policy>"
                   "</busconfig>\n");
    }
    QProcess bus;
    bus.setStandardErrorFile(QProcess::nullDevice());
    bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
    if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000)) {
        qCritical("dbus-daemon did not start");
        return 2;
    }
    const QByteArray address = bus.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    TestSessionStoreNoKeyring test;
    const int result = QTest::qExec(&test, argc, argv);
    bus.kill();
    bus.waitForFinished(5000);
    return result;
}

#include "tst_sessionstore_nokeyring.moc"
