// The device service and its command intake against a private local backend on real PostgreSQL.

#include "app/device/completion.h"
#include "app/device/deviceservice.h"
#include "app/device/processholder.h"
#include "devicefixture.h"
#include "fakeclaude.h"
#include "fakerest.h"
#include "waitfor.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <libpq-fe.h>

using namespace kb;
using namespace std::chrono_literals;

// A copy of the device agent in a program of its own (kb_devicehost), whose printed lines are kept.
struct HostCopy {
    QProcess process;
    QList<QByteArray> lines;

    ~HostCopy() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
    void read() {
        _partial += process.readAllStandardOutput();
        const qsizetype end = _partial.lastIndexOf('\n');
        if (end < 0)
            return;
        lines << _partial.left(end).split('\n');
        _partial.remove(0, end + 1);
    }
    qsizetype count(const QByteArray &line) {
        read();
        return lines.count(line);
    }
    bool has(const QByteArray &line) { return count(line) > 0; }

private:
    QByteArray _partial;
};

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

    static LogFn logInto(QStringList *lines) {
        return [lines](const QString &channel, const QString &status, const std::optional<QString> &error) {
            *lines << channel + u' ' + status + (error ? u' ' + *error : QString());
        };
    }

    std::unique_ptr<DeviceService> makeService(DeviceClient &client, DeviceService::Options o,
                                               Preferences *preferences = nullptr) {
        return std::make_unique<DeviceService>(client.services(), logInto(&_log),
                                               preferences ? preferences : &_preferences, std::move(o));
    }

    QString newDevice(const QString &name = QStringLiteral("desk")) {
        return sql1("insert into public.devices (owner_id, name, platform) values ($1, $2, 'windows') "
                    "returning id",
                    {_alice->session.userId, name});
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

    // Starts a device agent for `device` in a program of its own and waits until it has started.
    bool startHost(HostCopy &copy, const QString &device, const QHash<QString, QString> &settings) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KB_TEST_URL"), _backend->url().toString());
        environment.insert(QStringLiteral("KB_TEST_KEY"), QString::fromUtf8(_backend->key()));
        environment.insert(QStringLiteral("KB_TEST_TOKEN"), _alice->accessToken);
        environment.insert(QStringLiteral("KB_TEST_USER"), _alice->session.userId);
        environment.insert(QStringLiteral("KB_TEST_DEVICE"), device);
        environment.insert(QStringLiteral("KB_TEST_HEARTBEAT_MS"), QStringLiteral("60000"));
        environment.insert(QStringLiteral("KB_TEST_LEASE_MS"), QStringLiteral("300000"));
        for (auto it = settings.begin(); it != settings.end(); ++it)
            environment.insert(it.key(), it.value());
        copy.process.setProcessEnvironment(environment);
        copy.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        copy.process.start(QStringLiteral(KB_DEVICE_HOST), QStringList());
        if (!copy.process.waitForStarted())
            return false;
        return QTest::qWaitFor([&] { return copy.has("started " + device.toUtf8()); }, 20000);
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
        const QString device = *service->deviceId();
        const QString id = insertCommand(device);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(id), QStringLiteral("done"), 20000);
        QCOMPARE(sql1("select result::text from public.device_commands where id = $1", {id}),
                 QStringLiteral("{\"pong\":true}"));
        QTRY_COMPARE(service->handled(), 1);
        QVERIFY(running.contains(1));
        QCOMPARE(service->running(), 0);
        testing::waitFor(service->stop());

        // After stop nothing is taken in, neither pushed nor polled. A running copy on another device
        // gets its own command, inserted later, by the time ours would have arrived.
        MemoryPreferences otherPreferences;
        auto other = makeService(*_alice, options(), &otherPreferences);
        testing::waitFor(other->start());
        QTRY_VERIFY_WITH_TIMEOUT(_log.count(QStringLiteral("device_commands subscribed")) == 2, 20000);
        const QString late = insertCommand(device);
        const QString proof = insertCommand(*other->deviceId());
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(proof), QStringLiteral("done"), 20000);
        QCOMPARE(statusOf(late), QStringLiteral("pending"));
        testing::waitFor(other->stop());
        _backend->runSql("delete from public.device_commands where id = $1", {late});
    }

    // A stop that comes while the start waits (for the session before registering, or for the listener's
    // first subscription) leaves nothing running when the start goes on: no channel, no claim, no
    // heartbeat.
    void stopDuringStartLeavesNothingRunning_data() {
        QTest::addColumn<int>("heldCall");
        QTest::newRow("before registration") << 1;
        QTest::newRow("during the listener's start") << 2;
    }
    void stopDuringStartLeavesNothingRunning() {
        QFETCH(int, heldCall);
        MemoryPreferences preferences;
        const QString device = newDevice();
        preferences.setText(QStringLiteral("kb_device_id:") + _alice->session.userId, device);
        auto gate = std::make_shared<Completion>();
        int calls = 0;
        BackendServices services = _alice->services();
        services.ensureFreshSession = [&calls, heldCall, gate]() -> QCoro::Task<> {
            return [](bool hold, std::shared_ptr<Completion> gate) -> QCoro::Task<> {
                if (hold)
                    co_await gate->wait();
            }(++calls == heldCall, gate);
        };
        QStringList log;
        auto o = options();
        o.heartbeat = 50ms;
        DeviceService service(services, logInto(&log), &preferences, o);
        auto starting = service.start();
        QTRY_COMPARE(calls, heldCall);
        testing::waitFor(service.stop());
        gate->complete();
        testing::waitFor(std::move(starting));
        QVERIFY(!service.deviceId());

        // A copy on another device, started now with the same heartbeat, proves by its second heartbeat
        // and its handled command that ours would have shown by then.
        MemoryPreferences otherPreferences;
        auto other = makeService(*_alice, o, &otherPreferences);
        testing::waitFor(other->start());
        const QString otherDevice = *other->deviceId();
        const QString ours = insertCommand(device);
        QTRY_VERIFY_WITH_TIMEOUT(_log.contains(QStringLiteral("device_commands subscribed")), 20000);
        const QString proof = insertCommand(otherDevice);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(proof), QStringLiteral("done"), 20000);
        const QString seen = sql1("select last_seen::text from public.devices where id = $1", {otherDevice});
        QTRY_VERIFY_WITH_TIMEOUT(
            sql1("select last_seen::text from public.devices where id = $1", {otherDevice}) != seen, 20000);
        QCOMPARE(statusOf(ours), QStringLiteral("pending"));
        QVERIFY(sql1("select last_seen::text from public.devices where id = $1", {device}).isNull());
        QVERIFY2(!log.join(u'|').contains(QStringLiteral("device_commands")), qPrintable(log.join(u'|')));
        QCOMPARE(service.running(), 0);
        testing::waitFor(other->stop());
        _backend->runSql("delete from public.device_commands where id = $1", {ours});
    }

    // True while a process of that id exists and is not a zombie waiting for its parent.
    static bool processAlive(qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
    }

    // A copy of the program that dies leaves its command running: another copy of the device ends it as
    // interrupted as soon as it sees the holder gone, while a command that a live copy runs is never
    // touched, past its first lease too.
    // Nothing of the dead copy's run is left behind, and a service that ends takes its own runs with it.
    void abandonedCommandEndsAndNothingIsLeftBehind() {
        QTemporaryDir project;
        QVERIFY(QDir().mkpath(project.filePath(QStringLiteral(".claude/agents"))));
        QFile definition(project.filePath(QStringLiteral(".claude/agents/foo.md")));
        QVERIFY(definition.open(QIODevice::WriteOnly));
        definition.write("---\nname: foo\n---\nYou are foo.\n");
        definition.close();
        QTemporaryDir pids;
        qputenv("KB_TEST_PIDS", pids.path().toUtf8());
        FakeClaude claude;
        claude.setBody("for last; do :; done\n"
                       "dir=\"$KB_TEST_PIDS/$last\"; mkdir -p \"$dir\"\n"
                       "sleep 60 &\n"
                       "echo $! > \"$dir/child\"; echo $$ > \"$dir/tmp\"; mv \"$dir/tmp\" \"$dir/program\"\n"
                       "wait");
        const auto pidOf = [&pids](const QString &run, const char *which) {
            QFile file(pids.filePath(run + u'/' + QLatin1String(which)));
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
        };
        const QString device = newDevice();
        Json config = Json::object();
        config["folder"] = toStdString(project.path());
        config["agent"] = "foo";
        const QString agent = sql1("insert into public.agents (owner_id, kind, name, device_id, config) "
                                   "values ($1, 'local', 'A', $2, $3::json) returning id",
                                   {_alice->session.userId, device, QString::fromUtf8(toJsonBytes(config))});
        const auto runResearch = [&](const char *topic) {
            return sql1(
                "insert into public.device_commands (owner_id, device_id, kind, payload) "
                "values ($1, $2, 'run_research', json_build_object('topic', $3::text, 'agent_id', $4::text)) "
                "returning id",
                {_alice->session.userId, device, QString::fromLatin1(topic), agent});
        };
        const auto leaseOf = [this](const QString &id) {
            return sql1("select lease_expires_at::text from public.device_commands where id = $1", {id});
        };
        // Waits until the database clock has passed the lease, then for a heartbeat of `service` after
        // that (seen through the count of active research it reads in every heartbeat).
        const QString kb = sql1("insert into public.kbs (owner_id, name) values ($1, 'K') returning id",
                                {_alice->session.userId});
        const auto heartbeatAfter = [&](DeviceService &service, const QString &lease, const char *status) {
            QTRY_VERIFY_WITH_TIMEOUT(
                sql1("select clock_timestamp() > $1::timestamptz + interval '300 milliseconds'", {lease}) ==
                    QStringLiteral("t"),
                20000);
            _backend->runSql("delete from public.research_requests where kb_id = $1", {kb});
            if (QByteArray(status) != "none")
                _backend->runSql(
                    "insert into public.research_requests (owner_id, kb_id, topic, runner, device_id, "
                    "agent_id, status) values ($1, $2, 't', 'device', $3, $4, $5)",
                    {_alice->session.userId, kb, device, agent, QString::fromLatin1(status)});
            const int expected = QByteArray(status) != "none" ? 1 : 0;
            QTRY_COMPARE_WITH_TIMEOUT(service.activeResearch(), expected, 20000);
        };

        // The first copy runs in a program of its own and takes the first command.
        HostCopy first;
        QVERIFY(startHost(first, device,
                          {{QStringLiteral("KB_TEST_HEARTBEAT_MS"), QStringLiteral("200")},
                           {QStringLiteral("KB_TEST_LEASE_MS"), QStringLiteral("3000")}}));
        const QString abandoned = runResearch("abandoned");
        QTRY_VERIFY_WITH_TIMEOUT(pidOf(QStringLiteral("abandoned"), "program") > 0, 20000);
        QCOMPARE(statusOf(abandoned), QStringLiteral("running"));

        // The second copy, in this program, leaves the first copy's command alone while that copy lives.
        MemoryPreferences preferences;
        preferences.setText(QStringLiteral("kb_device_id:") + _alice->session.userId, device);
        QStringList log;
        auto o = options();
        o.heartbeat = 200ms;
        o.commandLease = 3000ms;
        auto second = std::make_unique<DeviceService>(_alice->services(), logInto(&log), &preferences, o);
        testing::waitFor(second->start());
        QCOMPARE(second->deviceId().value_or(QString()), device);
        heartbeatAfter(*second, leaseOf(abandoned), "approved");
        QCOMPARE(statusOf(abandoned), QStringLiteral("running"));

        // The first copy dies: nothing of its run survives it, and the second copy, which sees that the
        // command's holder has ended, ends the command as interrupted without waiting for its lease.
        first.process.kill();
        QVERIFY(first.process.waitForFinished(20000));
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pidOf(QStringLiteral("abandoned"), "program")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pidOf(QStringLiteral("abandoned"), "child")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(abandoned), QStringLiteral("failed"), 20000);
        QCOMPARE(sql1("select result::text from public.device_commands where id = $1", {abandoned}),
                 QStringLiteral("{\"error\":\"interrupted: the desktop stopped while the command ran\"}"));
        // The row changes before the reply that makes the copy log it arrives.
        QTRY_VERIFY2_WITH_TIMEOUT(log.contains(QStringLiteral("device_commands ended ") + abandoned +
                                               QStringLiteral(": the program that ran it has ended")),
                                  qPrintable(log.join(u'|')), 10000);

        // The live copy's own command keeps running past its first lease, renewed.
        const QString live = runResearch("live");
        QTRY_VERIFY_WITH_TIMEOUT(pidOf(QStringLiteral("live"), "program") > 0, 20000);
        QCOMPARE(statusOf(live), QStringLiteral("running"));
        heartbeatAfter(*second, leaseOf(live), "none");
        QCOMPARE(statusOf(live), QStringLiteral("running"));

        // The second copy's service ends (its frame goes away): its run ends with it, as interrupted.
        testing::waitFor(second->stop());
        second.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pidOf(QStringLiteral("live"), "program")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pidOf(QStringLiteral("live"), "child")), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(live), QStringLiteral("failed"), 20000);
        QCOMPARE(sql1("select result::text from public.device_commands where id = $1", {live}),
                 QStringLiteral("{\"error\":\"interrupted: the desktop stopped while the command ran\"}"));
        qunsetenv("KB_TEST_PIDS");
    }

    // A reply of the wrong shape leaves the count of active research as it was.
    void activeResearchKeptOnAnOddReply() {
        QList<QByteArray> researchReplies{"[{\"id\":\"r1\"}]", "{\"unexpected\":true}"};
        FakeRest rest([&](const QByteArray &method, const QByteArray &path) -> FakeRest::Answer {
            if (path == "/rest/v1/research_requests")
                return {200,
                        researchReplies.size() > 1 ? researchReplies.takeFirst() : researchReplies.first()};
            if (method == "GET" && path == "/rest/v1/devices")
                return {200, "{\"id\":\"dev-1\"}"};
            return {200, "[]"};
        });
        QNetworkAccessManager network;
        BackendServices services{
            supabase::PostgrestClient(supabase::RestConnection{&network, rest.url(), {}, 10000ms}),
            nullptr,
            {},
            {},
            {}};
        services.userId = [] { return std::optional<QString>(QStringLiteral("user-1")); };
        MemoryPreferences preferences;
        preferences.setText(QStringLiteral("kb_device_id:user-1"), QStringLiteral("dev-1"));
        auto o = options();
        o.heartbeat = 1h;
        o.retryDelays = {1h};
        DeviceService service(services, {}, &preferences, o);
        testing::waitFor(service.start());
        QCOMPARE(service.deviceId().value_or(QString()), QStringLiteral("dev-1"));
        QCOMPARE(service.activeResearch(), 1);
        testing::waitFor(service._refreshActiveResearch());
        QCOMPARE(
            std::count_if(rest.requests.begin(), rest.requests.end(),
                          [](const QByteArray &request) { return request.contains("research_requests"); }),
            2);
        QCOMPARE(service.activeResearch(), 1);
        testing::waitFor(service.stop());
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
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(id), QStringLiteral("done"), 20000);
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

    // Two running copies of the program with the same device id, each in a program of its own with its
    // own realtime channel, both joined before the commands go in at once: every command ends exactly
    // once, and each copy loses claims to the other, so the conditional claim is what keeps them apart.
    // Pings are claimed as they arrive, so the copy that hears of them first tends to win them all;
    // agent tasks are claimed one after another by each copy, each once the copy's previous one has
    // ended (here at once: they name no agent), so a copy busy ending one loses the next to the other.
    void exactlyOnceAcrossTwoCopies() {
        const QString device = newDevice();
        const QHash<QString, QString> settings{{QStringLiteral("KB_TEST_POLL_MS"), QStringLiteral("200")}};
        HostCopy first;
        HostCopy second;
        QVERIFY(startHost(first, device, settings));
        QVERIFY(startHost(second, device, settings));
        QTRY_VERIFY_WITH_TIMEOUT(first.has("log device_commands subscribed") &&
                                     second.has("log device_commands subscribed"),
                                 20000);
        _backend->runSql("insert into public.device_commands (owner_id, device_id, kind) "
                         "select $1, $2, case when i % 3 = 0 then 'agent_task' else 'ping' end "
                         "from generate_series(1, 180) i",
                         {_alice->session.userId, device});
        const auto ended = [&] {
            return first.count("outcome done") + second.count("outcome done") +
                   first.count("outcome failed") + second.count("outcome failed");
        };
        QTRY_COMPARE_WITH_TIMEOUT(
            sql1("select count(*) filter (where status = 'done') || '/' || count(*) filter (where status = "
                 "'failed') from public.device_commands where device_id = $1",
                 {device}),
            QStringLiteral("120/60"), 60000);
        QTRY_COMPARE(ended(), 180);
        // One more command, inserted after all of them, is handled once, and nothing else is by then.
        const QString last = insertCommand(device);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(last), QStringLiteral("done"), 20000);
        QTRY_COMPARE(ended(), 181);
        const qsizetype firstLost = first.count("outcome notPending");
        const qsizetype secondLost = second.count("outcome notPending");
        QVERIFY2(firstLost >= 1 && secondLost >= 1,
                 qPrintable(QStringLiteral("claims lost: %1 and %2").arg(firstLost).arg(secondLost)));
    }

    // A start of the device's service ends at once the running commands whose holder has certainly
    // ended (a program killed during a run, the machine started again since, the process id taken by a
    // later process), and those whose lease ran out; it leaves alone what a live program or a holder it
    // cannot judge holds; and it runs what is pending.
    void startEndsCommandsOfEndedHolders() {
        const QString device = newDevice();
        QProcess live;
        live.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(live.waitForStarted());
        QProcess killed;
        killed.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        QVERIFY(killed.waitForStarted());
        const QString liveHolder = processHolder(live.processId());
        const QString killedHolder = processHolder(killed.processId());
        QVERIFY(!liveHolder.isEmpty() && !killedHolder.isEmpty());
        killed.kill();
        QVERIFY(killed.waitForFinished());
        QStringList parts = liveHolder.split(u'/');
        QCOMPARE(parts.size(), 5); // linux/machine/boot/pid/start
        QStringList earlierBoot = parts;
        earlierBoot[2] = QStringLiteral("00000000-0000-0000-0000-000000000000");
        QStringList laterProcess = parts;
        laterProcess[4] = QString::number(parts[4].toLongLong() + 1);
        QStringList otherMachine = parts;
        otherMachine[1] = QStringLiteral("another-machine");

        struct Case {
            const char *name;
            QString holder;
            const char *lease;
            const char *ending; // the log's reason, or nullptr when the command keeps running
        };
        const QList<Case> cases{
            {"killed program", killedHolder, "10 minutes", "the program that ran it has ended"},
            {"earlier boot", earlierBoot.join(u'/'), "10 minutes", "the program that ran it has ended"},
            {"id of a later process", laterProcess.join(u'/'), "10 minutes",
             "the program that ran it has ended"},
            {"live program", liveHolder, "10 minutes", nullptr},
            {"another machine", otherMachine.join(u'/'), "10 minutes", nullptr},
            {"unknown form", QStringLiteral("holder"), "10 minutes", nullptr},
            {"another machine, lease over", otherMachine.join(u'/'), "-1 second", "its lease ran out"},
        };
        QStringList ids;
        for (const Case &c : cases)
            ids << sql1("insert into public.device_commands (owner_id, device_id, kind, status, "
                        "lease_holder, lease_expires_at) values ($1, $2, 'ping', 'running', $3, "
                        "now() + $4::interval) returning id",
                        {_alice->session.userId, device, c.holder, QString::fromLatin1(c.lease)});
        const QString pending = insertCommand(device);

        MemoryPreferences preferences;
        preferences.setText(QStringLiteral("kb_device_id:") + _alice->session.userId, device);
        QStringList log;
        auto service =
            std::make_unique<DeviceService>(_alice->services(), logInto(&log), &preferences, options());
        testing::waitFor(service->start());
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(pending), QStringLiteral("done"), 20000);
        for (qsizetype i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            const QString line =
                QStringLiteral("device_commands ended %1: %2").arg(ids[i], QLatin1String(c.ending));
            if (c.ending) {
                QCOMPARE(statusOf(ids[i]) + u' ' + c.name, QStringLiteral("failed ") + c.name);
                QCOMPARE(sql1("select result->>'error' from public.device_commands where id = $1", {ids[i]}),
                         commandInterruptedText);
                QVERIFY2(log.contains(line), qPrintable(c.name + (u'|' + log.join(u'|'))));
            } else {
                QCOMPARE(statusOf(ids[i]) + u' ' + c.name, QStringLiteral("running ") + c.name);
            }
        }
        testing::waitFor(service->stop());
        live.kill();
        live.waitForFinished();
        _backend->runSql("delete from public.device_commands where device_id = $1", {device});
    }

    // A stop that comes while a claim waits for the database: the claim still wins there, and the
    // command is handed back to pending instead of run; nothing of it runs or is counted.
    void stopDuringAClaimRunsNothing() {
        // The channel is down, so the command comes through the poll alone.
        DeviceClient offline(*_backend, QStringLiteral("alice@example.com"),
                             QUrl(QStringLiteral("http://127.0.0.1:9")));
        MemoryPreferences preferences;
        const QString device = newDevice();
        preferences.setText(QStringLiteral("kb_device_id:") + _alice->session.userId, device);
        auto o = options();
        o.pollInterval = 200ms;
        QStringList log;
        const QString id = insertCommand(device);
        // A transaction that holds the row keeps the claim waiting in the database.
        PGconn *holder = PQconnectdb(_backend->conninfo().constData());
        QCOMPARE(PQstatus(holder), CONNECTION_OK);
        PQclear(PQexec(holder, "begin"));
        const QByteArray idText = id.toUtf8();
        const char *values[] = {idText.constData()};
        PQclear(PQexecParams(holder, "select 1 from public.device_commands where id = $1 for update", 1,
                             nullptr, values, nullptr, nullptr, 0));
        DeviceService service(offline.services(), logInto(&log), &preferences, o);
        testing::waitFor(service.start());
        const bool waiting = QTest::qWaitFor(
            [&] {
                return sql1("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                            "and query ilike '%update%device_commands%'") == QStringLiteral("1");
            },
            20000);
        if (waiting)
            testing::waitFor(service.stop());
        PQclear(PQexec(holder, "commit"));
        PQfinish(holder);
        QVERIFY(waiting);
        QTRY_VERIFY2_WITH_TIMEOUT(
            log.contains(
                QStringLiteral("device_commands claim of %1 handed back: the intake has stopped").arg(id)),
            qPrintable(log.join(u'|')), 20000);
        QCOMPARE(statusOf(id), QStringLiteral("pending"));
        QVERIFY(sql1("select result::text from public.device_commands where id = $1", {id}).isNull());
        QCOMPARE(service.running(), 0);
        QCOMPARE(service.handled(), 0);
        _backend->runSql("delete from public.device_commands where id = $1", {id});
    }

    // A result that the backend turns down as unauthorized or forbidden is written once the session or
    // the rights are back; one refused because the command ended meanwhile, or is gone, is given up.
    void refusedResultIsWrittenWhenItCanBe_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");
        QTest::newRow("expired token") << "token"
                                       << "done";
        QTest::newRow("rights withdrawn for a while") << "rights"
                                                      << "done";
        QTest::newRow("ended by another copy") << "ended"
                                               << "failed";
    }
    void refusedResultIsWrittenWhenItCanBe() {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        const QString device = newDevice();
        const QString id = insertCommand(device);
        DeviceClient client(*_backend, QStringLiteral("alice@example.com"));
        int refreshes = 0;
        const QString goodToken = client.accessToken;
        SupabaseCommandStore store(client.rest, 5min, [&]() -> QCoro::Task<> {
            ++refreshes;
            client.accessToken = goodToken;
            return []() -> QCoro::Task<> { co_return; }();
        });
        QVERIFY(testing::waitFor(store.claim(id)));
        if (fault == QStringLiteral("token"))
            client.accessToken = QStringLiteral("expired");
        else if (fault == QStringLiteral("rights"))
            _backend->runSql("revoke update (status) on public.device_commands from authenticated");
        else
            _backend->runSql(
                "update public.device_commands set status = 'failed', result = '{\"error\":\"x\"}' "
                "where id = $1",
                {id});
        QString refusal;
        try {
            testing::waitFor(store.finish(id, true, resultObject("pong", true)));
        } catch (const CommandWriteRefused &error) {
            refusal = QStringLiteral("refused: ") + QString::fromUtf8(error.what());
        } catch (const std::exception &) {
            refusal = QStringLiteral("retry");
        }
        _backend->runSql("grant update (status) on public.device_commands to authenticated");
        QCOMPARE(refreshes, 1);
        if (status == QStringLiteral("done")) {
            QCOMPARE(refusal, QStringLiteral("retry"));
            QCOMPARE(statusOf(id), QStringLiteral("running"));
            testing::waitFor(store.finish(id, true, resultObject("pong", true)));
        } else {
            QCOMPARE(refusal, QStringLiteral("refused: the command is already failed"));
        }
        QCOMPARE(statusOf(id), status);
        _backend->runSql("delete from public.device_commands where id = $1", {id});
    }

    // A result whose frame has closed its connections can never be written through them: it is given
    // up at once instead of tried again every minute; the command's lease ends it later.
    void resultIsGivenUpWhenItsConnectionsClosed() {
        auto network = std::make_unique<QNetworkAccessManager>();
        SupabaseCommandStore store(
            supabase::PostgrestClient(supabase::RestConnection{network.get(), _backend->url(), {}}), 5min,
            {});
        network.reset();
        QString refusal;
        try {
            testing::waitFor(store.finish(QStringLiteral("c1"), true, resultObject("pong", true)));
        } catch (const CommandWriteRefused &error) {
            refusal = QString::fromUtf8(error.what());
        } catch (const std::exception &error) {
            refusal = QStringLiteral("retry: ") + QString::fromUtf8(error.what());
        }
        QCOMPARE(refusal, QStringLiteral("the connection to the backend was closed"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceService)
#include "tst_deviceservice.moc"
