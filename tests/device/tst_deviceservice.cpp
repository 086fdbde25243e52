// The device service and its command intake against a private local backend on real PostgreSQL.

#include "app/device/deviceservice.h"
#include "devicefixture.h"
#include "waitfor.h"

#include <QSignalSpy>
#include <QTest>

using namespace kb;
using namespace std::chrono_literals;

class TestDeviceService : public QObject {
    Q_OBJECT

    std::unique_ptr<test::LocalBackend> _backend;
    std::unique_ptr<DeviceClient> _alice;
    MemoryPreferences _preferences;
    QStringList _log;

    DeviceService::Options options() {
        DeviceService::Options o;
        o.deviceName = QStringLiteral("desk-1");
        o.pollInterval = 1h;
        o.retryDelays = {50ms, 50ms, 50ms, 50ms};
        return o;
    }

    std::unique_ptr<DeviceService> makeService(DeviceClient &client, DeviceService::Options o) {
        return std::make_unique<DeviceService>(
            client.services(),
            [this](const QString &channel, const QString &status, const std::optional<QString> &error) {
                _log << channel + u' ' + status + (error ? u' ' + *error : QString());
            },
            &_preferences, std::move(o));
    }

    QString sql1(const QString &statement, const QStringList &params = {}) {
        const auto rows = _backend->runSql(statement, params);
        return rows.isEmpty() || rows[0].isEmpty() ? QString() : rows[0][0];
    }

    QString insertCommand(const QString &deviceId, const QString &kind = QStringLiteral("ping")) {
        return sql1(
            "insert into public.device_commands (owner_id, device_id, kind) values ($1, $2, $3) returning id",
            {_alice->session.userId, deviceId, kind});
    }

    QString statusOf(const QString &commandId) {
        return sql1("select status from public.device_commands where id = $1", {commandId});
    }

    // Waits until the current channel of the service's realtime client reports it is joined.
    bool waitSubscribed(DeviceService &service) {
        return QTest::qWaitFor(
            [&] { return service.deviceId() && _log.contains(QStringLiteral("device_commands subscribed")); },
            5000);
    }

private slots:
    void initTestCase() {
        _backend = std::make_unique<test::LocalBackend>();
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        _alice = std::make_unique<DeviceClient>(*_backend, QStringLiteral("alice@example.com"));
    }
    void init() { _log.clear(); }

    void registersOnceAndReuses() {
        _preferences.values.clear();
        auto service = makeService(*_alice, options());
        QSignalSpy changed(service.get(), &DeviceService::changed);
        testing::waitFor(service->start());
        QVERIFY2(!service->error(), qPrintable(service->error().value_or(QString())));
        QVERIFY(changed.count() >= 1);
        const QString id = service->deviceId().value_or(QString());
        QCOMPARE(_preferences.values.value(QStringLiteral("kb_device_id:") + _alice->session.userId), id);
        QCOMPARE(sql1("select name || '/' || platform from public.devices where id = $1", {id}),
                 QStringLiteral("desk-1/windows"));
        QVERIFY(!sql1("select last_seen from public.devices where id = $1", {id}).isNull());
        const QString installed = sql1("select desktop_installed_at::text from public.profiles where id = $1",
                                       {_alice->session.userId});
        QVERIFY(!installed.isNull());
        testing::waitFor(service->stop());
        QVERIFY(!service->deviceId());

        auto second = makeService(*_alice, options());
        testing::waitFor(second->start());
        QCOMPARE(second->deviceId().value_or(QString()), id);
        QCOMPARE(sql1("select count(*) from public.devices where owner_id = $1", {_alice->session.userId}),
                 QStringLiteral("1"));
        QCOMPARE(sql1("select desktop_installed_at::text from public.profiles where id = $1",
                      {_alice->session.userId}),
                 installed);
        testing::waitFor(second->stop());

        _backend->runSql("delete from public.devices where id = $1", {id});
        auto third = makeService(*_alice, options());
        testing::waitFor(third->start());
        QVERIFY(third->deviceId());
        QVERIFY(third->deviceId() != id);
        QCOMPARE(_preferences.values.value(QStringLiteral("kb_device_id:") + _alice->session.userId),
                 *third->deviceId());
        testing::waitFor(third->stop());
    }

    void failedStartKeepsTheError() {
        _alice->signedIn = false;
        auto service = makeService(*_alice, options());
        QSignalSpy changed(service.get(), &DeviceService::changed);
        testing::waitFor(service->start());
        _alice->signedIn = true;
        QCOMPARE(service->error().value_or(QString()), QStringLiteral("not signed in"));
        QCOMPARE(_log, QStringList{"device start failed not signed in"});
        QCOMPARE(changed.count(), 1);
        QVERIFY(!service->deviceId());
    }

    void realtimeCommandIsClaimedAtOnce() {
        auto service = makeService(*_alice, options());
        testing::waitFor(service->start());
        QVERIFY2(waitSubscribed(*service), qPrintable(_log.join(u'|')));
        QList<int> running;
        connect(service.get(), &DeviceService::changed, this, [&] { running << service->running(); });
        const QString id = insertCommand(*service->deviceId());
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(id), QStringLiteral("done"), 2000);
        QCOMPARE(sql1("select result::text from public.device_commands where id = $1", {id}),
                 QStringLiteral("{\"pong\":true}"));
        QTRY_COMPARE(service->handled(), 1);
        QVERIFY(running.contains(1));
        QCOMPARE(service->running(), 0);
        testing::waitFor(service->stop());
        // After stop nothing is taken in, neither pushed nor polled.
        const QString late = insertCommand(
            sql1("select id from public.devices where owner_id = $1 limit 1", {_alice->session.userId}));
        QTest::qWait(500);
        QCOMPARE(statusOf(late), QStringLiteral("pending"));
        _backend->runSql("delete from public.device_commands where id = $1", {late});
    }

    void channelDownRunsAtNextPoll() {
        DeviceClient offline(*_backend, QStringLiteral("alice@example.com"),
                             QUrl(QStringLiteral("http://127.0.0.1:9")));
        auto o = options();
        o.pollInterval = 300ms;
        auto service = makeService(offline, o);
        testing::waitFor(service->start());
        QVERIFY(service->deviceId());
        const QString id = insertCommand(*service->deviceId());
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(id), QStringLiteral("done"), 3000);
        QVERIFY(!_log.contains(QStringLiteral("device_commands subscribed")));
        testing::waitFor(service->stop());
    }

    void busyFollowsActiveResearch() {
        auto o = options();
        o.heartbeat = 100ms;
        auto service = makeService(*_alice, o);
        testing::waitFor(service->start());
        QVERIFY(!service->isBusy());
        const QString kb = sql1("insert into public.kbs (owner_id, name) values ($1, 'K') returning id",
                                {_alice->session.userId});
        const QString request =
            sql1("insert into public.research_requests (owner_id, kb_id, topic, runner, device_id, status) "
                 "values ($1, $2, 't', 'device', $3, 'approved') returning id",
                 {_alice->session.userId, kb, *service->deviceId()});
        QTRY_COMPARE(service->activeResearch(), 1);
        QVERIFY(service->isBusy());
        const QString seen =
            sql1("select last_seen::text from public.devices where id = $1", {*service->deviceId()});
        _backend->runSql("update public.research_requests set status = 'done' where id = $1", {request});
        QTRY_COMPARE(service->activeResearch(), 0);
        QVERIFY(!service->isBusy());
        QVERIFY(sql1("select last_seen::text from public.devices where id = $1", {*service->deviceId()}) !=
                seen);
        testing::waitFor(service->stop());
    }

    // Two running copies of the app with the same device id: every command ends done exactly once.
    void exactlyOnceAcrossTwoCopies() {
        DeviceClient otherCopy(*_backend, QStringLiteral("alice@example.com"));
        auto o = options();
        o.pollInterval = 200ms;
        auto first = makeService(*_alice, o);
        auto second = makeService(otherCopy, o);
        testing::waitFor(first->start());
        testing::waitFor(second->start());
        QCOMPARE(first->deviceId(), second->deviceId());
        const QString device = *first->deviceId();
        _backend->runSql("delete from public.device_commands where device_id = $1", {device});
        _backend->runSql("insert into public.device_commands (owner_id, device_id, kind) "
                         "select $1, $2, 'ping' from generate_series(1, 200)",
                         {_alice->session.userId, device});
        QTRY_COMPARE_WITH_TIMEOUT(
            sql1("select count(*) from public.device_commands where device_id = $1 and status = 'done'",
                 {device}),
            QStringLiteral("200"), 20000);
        QTRY_COMPARE(first->handled() + second->handled(), 200);
        QTest::qWait(500);
        QCOMPARE(first->handled() + second->handled(), 200);
        testing::waitFor(first->stop());
        testing::waitFor(second->stop());
    }
};

QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_deviceservice.moc"
