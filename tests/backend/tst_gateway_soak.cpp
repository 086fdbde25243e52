// The gateway under a crowd: 500 realtime sockets joined and 200 HTTP connections dribbling request
// heads that never end, while REST requests and changes go on. Every request is answered, every change
// reaches every socket, and the gateway's memory stays bounded.

#include "gatewaytest.h"
#include "support/soakload.h"

#include <QElapsedTimer>
#include <QFloat16>
#include <QTest>
#include <sys/resource.h>

using kb::Json;
using kb::test::LocalBackend;
using kb::test::SoakLoad;
using kb::test::TestSession;

namespace {

constexpr int sockets = 500;
constexpr int slowConnections = 200;
constexpr int soakMs = 15000;
constexpr qint64 memoryBoundKiB = 160 * 1024;

} // namespace

class TestGatewaySoak : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> backend;
    TestSession alice;

private slots:
    void initTestCase() {
        // This process holds some 700 sockets itself.
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        LocalBackend::Options options;
        options.environment.insert("KB_HTTP_HEAD_TIMEOUT", "5");
        backend = std::make_unique<LocalBackend>(options);
        QVERIFY2(backend->isReady(), qPrintable(backend->errorString()));
        alice = backend->signInAs("alice@example.com");
    }

    void gatewayKeepsAnsweringUnderACrowd() {
        const QString kbId = backend->runSql(
            "insert into public.kbs (owner_id, name) values ($1, 'soak') returning id", {alice.userId})[0][0];
        SoakLoad load(*backend, alice.accessToken, sockets, slowConnections);
        QString error;
        QVERIFY2(load.start(120000, &error), qPrintable(error));
        QCOMPARE(load.joinedSockets(), sockets);

        int answered = 0;
        int refused = 0;
        int changes = 0;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < soakMs) {
            const int status =
                backend
                    ->request("GET", "/rest/v1/kbs?select=*&id=eq." + kbId, {}, alice.accessToken,
                              {{"Accept", "application/vnd.pgrst.object+json"}})
                    .status;
            (status == 200 ? answered : refused) += 1;
            if (answered % 50 == 0) {
                // A change for all 500 channels.
                backend->runSql("update public.kbs set name = $2 where id = $1",
                                {kbId, QString::number(++changes)});
            }
        }
        const qint64 peak = kb::test::peakResidentKiB(backend->gatewayPid());
        qInfo("REST answered %d, refused %d; %d changes to %d sockets; %d slow connections open, %d dropped "
              "and reopened; gateway peak memory %lld KiB",
              answered, refused, changes, load.joinedSockets(), load.openSlowConnections(),
              load.slowConnectionsDropped(), peak);
        QCOMPARE(refused, 0);
        QVERIFY(answered > 100);
        QVERIFY(load.slowConnectionsDropped() >= slowConnections);
        QVERIFY2(peak > 0, "no peak memory of the gateway");
        if (kb::test::residentMemoryIsTheGateways)
            QVERIFY2(peak < memoryBoundKiB, qPrintable(QString::number(peak)));
        QTRY_COMPARE_WITH_TIMEOUT(load.changesReceived(), qint64(changes) * sockets, 30000);
        load.stop();
        QCOMPARE(backend->request("GET", "/health").status, 200);
    }

    void cleanupTestCase() { backend.reset(); }
};

QTEST_GUILESS_MAIN(TestGatewaySoak)
#include "tst_gateway_soak.moc"
