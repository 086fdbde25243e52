// The signed-in frame's production wiring against a private local backend: the platform header on
// every request and on the websocket hand-shake, a session close to expiry refreshed once before a live
// list opens, and the capability rows deciding the sections.

#include "app/core/platform.h"
#include "app/ui/clientframeservices.h"
#include "app/ui/shellmodel.h"
#include "recordingproxy.h"
#include "supabase/supabaseclient.h"
#include "support/localbackend.h"
#include "support/signedinclient.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace kb::test;
using namespace std::chrono_literals;

namespace {

ClientFrameServices::Options quickOptions() {
    ClientFrameServices::Options options;
    options.realtime.backoff = [](int) { return 200ms; };
    return options;
}

// Waits for the first value of a live list.
bool firstValueArrives(Stream *stream) {
    QSignalSpy values(stream, &Stream::value);
    stream->start();
    return values.wait(10000) || !values.isEmpty();
}

class MemoryPreferences : public Preferences {
public:
    std::optional<QString> text(const QString &key) const override { return _values.value(key); }
    void setText(const QString &key, const QString &value) override { _values.insert(key, value); }

private:
    QHash<QString, QString> _values;
};

} // namespace

class TestFrameWiring : public QObject {
    Q_OBJECT

private slots:
    void everyRequestAndTheHandshakeCarryThePlatform() {
        LocalBackend backend;
        QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
        RecordingProxy proxy(backend.url());
        const TestSession alice = backend.signInAs(QStringLiteral("alice@example.com"));
        auto client = signedInClient(proxy.url(), backend.key(), alice, true);
        MemoryPreferences preferences;
        ClientFrameServices frame(client.get(), &preferences, nullptr, KbPlatform::desktop, quickOptions());

        QCoro::waitFor(frame.loadCapabilities());
        QCoro::waitFor(frame.backend()->listKbs());
        QCoro::waitFor(frame.device()->start());
        QCOMPARE(frame.device()->error(), std::nullopt);
        std::unique_ptr<Stream> research = frame.backend()->watchResearch();
        QVERIFY(firstValueArrives(research.get()));
        QCoro::waitFor(frame.device()->stop());

        QVERIFY(std::any_of(proxy.requests.begin(), proxy.requests.end(),
                            [](const auto &request) { return request.isUpgrade(); }));
        QVERIFY(proxy.requests.size() >= 5);
        for (const RecordingProxy::Request &request : proxy.requests)
            QVERIFY2(request.headers.value("x-kb-platform") == "desktop",
                     (request.method + " " + request.target).constData());
    }

    void sessionCloseToExpiryRefreshesOnceBeforeTheLiveList() {
        LocalBackend backend;
        QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
        RecordingProxy proxy(backend.url());
        TestSession alice = backend.signInAs(QStringLiteral("alice@example.com"));
        // The stored session says it ends in 30 seconds (its token is good for longer; the client goes
        // by the session's expiry).
        alice.json["expires_at"] = QDateTime::currentSecsSinceEpoch() + 30;
        alice.json["expires_in"] = 30;
        // Tokens carry their issue time in whole seconds, so one issued in the sign-in's second would be
        // the same text: the client starts in a later second. Starting, it refreshes the session in the
        // background; the live list's own check joins that refresh or finds the session fresh.
        const qint64 signedInSecond = QDateTime::currentSecsSinceEpoch();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > signedInSecond, 5000);
        auto client = signedInClient(proxy.url(), backend.key(), alice, false);
        MemoryPreferences preferences;
        ClientFrameServices frame(client.get(), &preferences, nullptr, KbPlatform::desktop, quickOptions());

        std::unique_ptr<Stream> research = frame.backend()->watchResearch();
        QVERIFY(firstValueArrives(research.get()));

        QStringList order;
        for (const RecordingProxy::Request &request : proxy.requests) {
            if (request.target.startsWith("/auth/v1/token"))
                order << QStringLiteral("refresh");
            else if (request.isUpgrade())
                order << QStringLiteral("socket");
        }
        QCOMPARE(order, (QStringList{"refresh", "socket"}));
        const QString fresh = client->auth()->accessToken();
        const auto join =
            std::find_if(proxy.socketMessages.begin(), proxy.socketMessages.end(),
                         [](const QByteArray &message) { return message.contains("phx_join"); });
        QVERIFY(join != proxy.socketMessages.end());
        QVERIFY(join->contains(fresh.toUtf8()));
        QVERIFY(fresh != QString::fromUtf8(alice.accessToken));
        QVERIFY(!join->contains(alice.accessToken));
    }

    void capabilityRowsDecideTheSections_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("sections");
        QTest::newRow("seeded rows") << "" << QStringList{"kbs", "research", "agents", "devices"};
        QTest::newRow("one row")
            << "delete from public.platform_capabilities;"
               "insert into public.platform_capabilities (platform, capability, allowed) "
               "values ('desktop', 'kb.read', true);"
            << QStringList{"kbs"};
        QTest::newRow("rows of other platforms only")
            << "delete from public.platform_capabilities where platform = 'desktop';" << QStringList{};
        QTest::newRow("table refused: built-in table")
            << "delete from public.platform_capabilities;"
               "revoke select on public.platform_capabilities from anon, authenticated;"
            << QStringList{"kbs", "research", "agents", "devices"};
    }
    void capabilityRowsDecideTheSections() {
        QFETCH(QString, setup);
        LocalBackend backend;
        QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
        if (!setup.isEmpty())
            backend.runSqlScript(setup);
        const TestSession alice = backend.signInAs(QStringLiteral("alice@example.com"));
        auto client = signedInClient(backend.url(), backend.key(), alice, true);
        MemoryPreferences preferences;
        ClientFrameServices frame(client.get(), &preferences, nullptr, KbPlatform::desktop);
        FrameCapabilities capabilities(QCoro::waitFor(frame.loadCapabilities()));
        ShellModel shell;
        shell.setCapabilities(&capabilities);
        QTEST(shell.sectionNames(), "sections");
    }
};

QTEST_GUILESS_MAIN(TestFrameWiring)
#include "tst_framewiring.moc"
