// SupabaseBackend and the backend client's REST queries and live queries against a private local backend
// on real PostgreSQL: the rows each operation sends, what it reads back, the errors of the service, and
// the live lists through insert, update, delete, a gateway restart and a corrupted row.

#include "app/core/connectionhealth.h"
#include "backendfixture.h"
#include "supabase/livequery.h"

#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

using namespace kb;
using namespace kb::test;
using namespace std::chrono_literals;

namespace {

QStringList keysOf(const Json &object) {
    QStringList keys;
    for (const auto &item : object.items())
        keys.append(toQString(item.key()));
    return keys;
}

template <typename T>
QCoro::Task<std::pair<std::optional<T>, std::exception_ptr>> settle(QCoro::Task<T> task) {
    try {
        T value = co_await std::move(task); // own statement: g++ 12 miscompiles co_await in initialisers
        co_return std::pair(std::optional<T>(std::move(value)), std::exception_ptr());
    } catch (...) {
        co_return std::pair(std::optional<T>(), std::current_exception());
    }
}

struct Settled {
    std::exception_ptr failure;
};
QCoro::Task<Settled> settleVoid(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        co_return Settled{std::current_exception()};
    }
    co_return Settled{};
}

[[noreturn]] void rethrow(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        qWarning("operation failed: %s", error.what()); // QtTest does not print what() of an exception
        throw;
    }
}

// Waits for a task and rethrows its failure here, where QtTest reports it.
template <typename T> T run(QCoro::Task<T> task) {
    auto [value, failure] = QCoro::waitFor(settle(std::move(task)));
    if (failure)
        rethrow(failure);
    return std::move(*value);
}
void run(QCoro::Task<> task) {
    if (std::exception_ptr failure = QCoro::waitFor(settleVoid(std::move(task))).failure)
        rethrow(failure);
}

template <typename T> QCoro::Task<QString> failureOf(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

// The error message of a task, empty when it succeeds. (QCoro::waitFor never returns when the awaited
// task throws, so the failure is caught inside a coroutine first.)
template <typename T> QString errorOf(QCoro::Task<T> task) {
    return QCoro::waitFor(failureOf(std::move(task)));
}

// Delays of the resilient streams shortened to a few milliseconds. A stream gone meanwhile does not end
// them: each test waits for those still under way, so none is left suspended when the program ends.
int shortDelaysUnderWay = 0;
QCoro::Task<> shortDelay(std::chrono::milliseconds) {
    ++shortDelaysUnderWay;
    QCoro::Task<> waiting = QCoro::sleepFor(50ms);
    co_await std::move(waiting);
    --shortDelaysUnderWay;
}

// The latest list a live stream delivered.
template <typename Record> struct Latest {
    explicit Latest(Stream *stream) {
        QObject::connect(stream, &Stream::value, stream, [this](const QVariant &delivered) {
            value = liveRowsOf<Record>(delivered).rows;
            ++count;
        });
    }
    QList<Record> value;
    int count = 0;
};

struct LogLines {
    LogFn fn() {
        return [this](const QString &channel, const QString &status, const std::optional<QString> &error) {
            lines.append(channel + QLatin1Char(' ') + status +
                         (error ? QStringLiteral(" | ") + *error : QString()));
        };
    }
    bool contains(const QString &text) const { return count(text) > 0; }
    qsizetype count(const QString &text) const {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.contains(text); });
    }
    QStringList lines;
};

} // namespace

class TestSupabaseBackend : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> _backend;
    std::unique_ptr<SignedInClient> _alice;
    QString _kbId;
    QString _deviceId;
    QString _nodeId;

    QString insertDevice(const QString &userId, const QString &name) {
        return _backend->runSql(
            "insert into public.devices (owner_id, name, platform) values ($1, $2, 'linux') "
            "returning id",
            {userId, name})[0][0];
    }

private slots:
    void initTestCase() {
        _backend = std::make_unique<LocalBackend>();
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
        _alice = std::make_unique<SignedInClient>(*_backend, QStringLiteral("alice@example.com"));
        _kbId =
            _backend->runSql("insert into public.kbs (owner_id, name) values ($1, 'Fixture') returning id",
                             {_alice->session.userId})[0][0];
        _deviceId = insertDevice(_alice->session.userId, QStringLiteral("desk"));
        _nodeId = _backend->runSql("insert into public.kb_nodes (owner_id, kb_id, type, label) "
                                   "values ($1, $2, 'topic', 'Anchor') returning id",
                                   {_alice->session.userId, _kbId})[0][0];
    }
    void cleanup() { QTRY_COMPARE(shortDelaysUnderWay, 0); }

    void knowledgeBasesAndNodes() {
        LocalBackend &backend = *_backend;
        SignedInClient bob(backend, QStringLiteral("bob@example.com"));
        SupabaseBackend data(bob.services(), {});
        QVERIFY(run(data.listKbs()).isEmpty());

        const Kb alpha = run(data.createKb(QStringLiteral("  Alpha ")));
        QVERIFY(!alpha.id.isEmpty());
        QCOMPARE(alpha.name, QStringLiteral("  Alpha ")); // sent unchanged
        QVERIFY(alpha.createdAt && alpha.createdAt->isValid());
        QVERIFY(bob.bodiesSent("POST", QStringLiteral("kbs")).constLast() == Json({{"name", "  Alpha "}}));
        const Kb beta = run(data.createKb(QStringLiteral("Beta")));

        const QList<Kb> kbs = run(data.listKbs());
        QCOMPARE(kbs.size(), 2);
        QCOMPARE(kbs[0].id, beta.id); // newest first
        QCOMPARE(kbs[1].id, alpha.id);

        QVERIFY(run(data.loadNodes(alpha.id)).isEmpty());
        for (const QString &ord : {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("2")}) {
            backend.runSql("insert into public.kb_nodes (owner_id, kb_id, type, label, ord) "
                           "values ($1, $2, 'topic', $3, $4::int)",
                           {bob.session.userId, alpha.id, QStringLiteral("n") + ord, ord});
        }
        const QList<KbNode> nodes = run(data.loadNodes(alpha.id));
        QCOMPARE(nodes.size(), 3);
        QCOMPARE(nodes[0].ord, 3);
        QCOMPARE(nodes[2].ord, 1);
        // Row-level security: another user's knowledge base reads as empty.
        QVERIFY(run(SupabaseBackend(_alice->services(), {}).loadNodes(alpha.id)).isEmpty());
    }

    void agentsAreSentWithExactlyTheirKeys() {
        SupabaseBackend data(_alice->services(), {});
        run(data.createAgent(Json{{"url", "https://agents.example/x"}}, std::nullopt, QStringLiteral("url"),
                             QStringLiteral("Web")));
        QCOMPARE(keysOf(_alice->bodiesSent("POST", QStringLiteral("agents")).constLast()),
                 (QStringList{"kind", "name", "config"}));
        run(data.createAgent(Json{{"folder", "/srv/a"}, {"agent", "writer"}}, _deviceId,
                             QStringLiteral("local"), QStringLiteral("Writer")));
        const Json local = _alice->bodiesSent("POST", QStringLiteral("agents")).constLast();
        QCOMPARE(keysOf(local), (QStringList{"kind", "name", "config", "device_id"}));
        QCOMPARE(keysOf(local["config"]), (QStringList{"folder", "agent"}));

        QList<Agent> agents = run(data.listAgents());
        QCOMPARE(agents.size(), 2);
        QCOMPARE(agents[0].name, QStringLiteral("Writer"));
        QCOMPARE(agents[0].deviceId, std::optional(_deviceId));
        QCOMPARE(agents[1].deviceId, std::nullopt);

        run(data.deleteAgent(agents[0].id));
        run(data.deleteAgent(agents[0].id)); // already gone: not an error
        agents = run(data.listAgents());
        QCOMPARE(agents.size(), 1);
        run(data.deleteAgent(agents[0].id));
    }

    void devicesAndCommands() {
        SupabaseBackend data(_alice->services(), {});
        const QList<Device> devices = run(data.listDevices());
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].id, _deviceId);
        QCOMPARE(devices[0].name, QStringLiteral("desk"));

        run(data.sendCommand(_deviceId, QStringLiteral("run_research"),
                             Json{{"topic", "x"}, {"kb_id", "k"}}));
        const Json sent = _alice->bodiesSent("POST", QStringLiteral("device_commands")).constLast();
        QCOMPARE(keysOf(sent), (QStringList{"device_id", "kind", "payload"}));
        const auto stored = _backend->runSql("select status, payload::text from public.device_commands "
                                             "where device_id = $1",
                                             {_deviceId});
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored[0][0], QStringLiteral("pending"));
        QCOMPARE(stored[0][1], QStringLiteral("{\"topic\":\"x\",\"kb_id\":\"k\"}"));
        _backend->runSql("delete from public.device_commands");
    }

    void serviceRefusalsCarryTheServiceMessage() {
        // A command for somebody else's device is refused by row-level security.
        SignedInClient mallory(*_backend, QStringLiteral("mallory@example.com"));
        SupabaseBackend data(mallory.services(), {});
        const QString error = errorOf(data.sendCommand(_deviceId, QStringLiteral("ping"), Json::object()));
        QVERIFY2(error.contains(QStringLiteral("row-level security")), qPrintable(error));
        QCOMPARE(_backend->runSql("select count(*) from public.device_commands")[0][0], QStringLiteral("0"));
    }

    void startResearchSendsTheKeysOfItsRunner_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("runner");
        QTest::addColumn<bool>("anchored");
        QTest::addColumn<QStringList>("keys");
        QTest::newRow("existing, cloud")
            << "existing"
            << "cloud" << true << QStringList{"kb_id", "topic", "mode", "anchor_node"};
        QTest::newRow("zero, device")
            << "zero"
            << "device" << false << QStringList{"kb_id", "topic", "mode", "runner", "device_id", "agent_id"};
    }
    void startResearchSendsTheKeysOfItsRunner() {
        QFETCH(QString, mode);
        QFETCH(QString, runner);
        QFETCH(bool, anchored);
        QFETCH(QStringList, keys);
        const QString agentId =
            _backend->runSql("insert into public.agents (owner_id, kind, name, device_id) "
                             "values ($1, 'local', 'a', $2) returning id",
                             {_alice->session.userId, _deviceId})[0][0];
        const QString anchor = _nodeId;
        SupabaseBackend data(_alice->services(), {});
        run(data.startResearch(agentId, anchored ? std::optional(anchor) : std::nullopt, _deviceId, _kbId,
                               mode, runner, QStringLiteral("Tides")));
        QCOMPARE(keysOf(_alice->bodiesSent("POST", QStringLiteral("research_requests")).constLast()), keys);
        const auto row =
            _backend->runSql("select mode, runner, coalesce(device_id::text, '-'), "
                             "coalesce(agent_id::text, '-'), coalesce(anchor_node::text, '-'), status "
                             "from public.research_requests");
        QCOMPARE(row.size(), 1);
        QCOMPARE(row[0],
                 (QStringList{mode, runner, runner == "device" ? _deviceId : "-",
                              runner == "device" ? agentId : "-", anchored ? anchor : "-", "planning"}));
        _backend->runSql("delete from public.research_requests");
        _backend->runSql("delete from public.agents");
    }

    void decidePlanOnlyChangesARequestAwaitingApproval() {
        const QString id =
            _backend->runSql("insert into public.research_requests (owner_id, kb_id, topic, status) "
                             "values ($1, $2, 't', 'awaiting_approval') returning id",
                             {_alice->session.userId, _kbId})[0][0];
        SupabaseBackend data(_alice->services(), {});
        run(data.decidePlan(id, true));
        run(data.decidePlan(id, false)); // too late: changes nothing, no error
        QCOMPARE(_backend->runSql("select status from public.research_requests where id = $1", {id})[0][0],
                 QStringLiteral("approved"));
        const QUrl patch = _alice->network.sent.constLast().url;
        QVERIFY2(patch.query().contains(QStringLiteral("status=eq.awaiting_approval")),
                 qPrintable(patch.toString()));
        _backend->runSql("delete from public.research_requests");
    }

    void sessionValues() {
        SupabaseBackend data(_alice->services(), {});
        QCOMPARE(data.userEmail(), QStringLiteral("alice@example.com"));
        QCOMPARE(data._uid(), _alice->session.userId);
        _alice->signedIn = false;
        QCOMPARE(data.userEmail(), QString());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, data._uid());
        _alice->signedIn = true;
    }

    void queryFiltersAndCardinality() {
        const QStringList names{"a,b",       "say \"hi\"", "back\\slash", "dot.(paren):star*",
                                "plus+&amp", "plain"};
        for (const QString &name : names)
            _backend->runSql("insert into public.kbs (owner_id, name) values ($1, $2)",
                             {_alice->session.userId, name});
        const supabase::PostgrestClient &rest = _alice->connections->rest();

        Json wanted = Json::array();
        for (const QString &name : names.mid(0, 5))
            wanted.push_back(name.toStdString());
        const Json found =
            run(rest.from("kbs").select("name").in("name", wanted).order("name", true).execute());
        QStringList foundNames;
        for (const Json &row : found)
            foundNames.append(toQString(row["name"].get<std::string>()));
        QStringList expected = names.mid(0, 5);
        std::sort(expected.begin(), expected.end());
        QCOMPARE(foundNames, expected);

        const Json one =
            run(rest.from("kbs").select().eq("name", QStringLiteral("plus+&amp")).maybeSingle().execute());
        QVERIFY(one.is_object());
        QCOMPARE(toQString(one["name"].get<std::string>()), QStringLiteral("plus+&amp"));
        QVERIFY(run(rest.from("kbs").select().eq("name", QStringLiteral("none")).maybeSingle().execute())
                    .is_null());
        QVERIFY(!errorOf(rest.from("kbs").select().maybeSingle().execute()).isEmpty());
        const QString single =
            errorOf(rest.from("kbs").select().eq("name", QStringLiteral("none")).single().execute());
        QVERIFY2(!single.isEmpty(), "single() of no row must fail");

        _backend->runSql("insert into public.research_requests (owner_id, kb_id, topic, anchor_node) "
                         "values ($1, $2, 'anchored', $3), ($1, $2, 'free', null)",
                         {_alice->session.userId, _kbId, _nodeId});
        const Json free = run(rest.from("research_requests").select("topic").isNull("anchor_node").execute());
        QVERIFY(free == Json::parse("[{\"topic\":\"free\"}]"));

        // An update that matches nothing is no error; with returned columns it yields the changed rows.
        const Json changed = run(rest.from("kbs")
                                     .update(Json{{"name", "renamed"}})
                                     .eq("name", QStringLiteral("plain"))
                                     .select("name")
                                     .execute());
        QVERIFY(changed == Json::parse("[{\"name\":\"renamed\"}]"));
        QVERIFY(run(rest.from("kbs").remove().eq("name", QStringLiteral("gone")).execute()).is_null());

        _backend->runSql("delete from public.research_requests");
        _backend->runSql("delete from public.kbs where id <> $1", {_kbId});
    }

    void liveListsFollowInsertUpdateAndDelete_data() {
        QTest::addColumn<bool>("research");
        QTest::newRow("device commands") << false;
        QTest::newRow("research requests") << true;
    }
    void liveListsFollowInsertUpdateAndDelete() {
        QFETCH(bool, research);
        SupabaseBackend data(_alice->services(), {}, nullptr, shortDelay);
        const QString table =
            research ? QStringLiteral("research_requests") : QStringLiteral("device_commands");
        // Rows with their own creation times, so that the list's order does not hang on the clock.
        const QString insert =
            research
                ? QStringLiteral("insert into public.research_requests (owner_id, kb_id, topic, created_at) "
                                 "values ($1, $2, 'live', $3) returning id")
                : QStringLiteral("insert into public.device_commands (owner_id, device_id, kind, created_at) "
                                 "values ($1, $2, 'live', $3) returning id");
        const QString older = QStringLiteral("2025-03-01T10:00:00Z");
        const QString newer = QStringLiteral("2025-03-01T10:00:01Z");
        std::unique_ptr<Stream> stream = research ? data.watchResearch() : data.watchCommands(_deviceId);
        QList<QStringList> seen; // status of every row, per delivered list
        QObject::connect(stream.get(), &Stream::value, stream.get(), [&](const QVariant &value) {
            QStringList statuses;
            if (research) {
                for (const ResearchRequest &request : liveRowsOf<ResearchRequest>(value).rows)
                    statuses.append(request.status);
            } else {
                for (const DeviceCommand &command : liveRowsOf<DeviceCommand>(value).rows)
                    statuses.append(command.status);
            }
            seen.append(statuses);
        });
        stream->start();
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 10000);
        QCOMPARE(seen[0], QStringList());

        const QString other =
            research ? QString() : insertDevice(_alice->session.userId, QStringLiteral("other"));
        const QString first =
            _backend->runSql(insert, {_alice->session.userId, research ? _kbId : _deviceId, older})[0][0];
        QTRY_COMPARE_WITH_TIMEOUT(seen.constLast().size(), 1, 10000);
        _backend->runSql(insert, {_alice->session.userId, research ? _kbId : _deviceId, newer});
        QTRY_COMPARE_WITH_TIMEOUT(seen.constLast().size(), 2, 10000);
        if (!research) // a command of another device stays out of this device's list
            _backend->runSql(insert, {_alice->session.userId, other, newer});

        _backend->runSql(QStringLiteral("update public.%1 set status = $2 where id = $1").arg(table),
                         {first, research ? QStringLiteral("awaiting_approval") : QStringLiteral("running")});
        const QStringList updated = research ? QStringList{"planning", "awaiting_approval"}
                                             : QStringList{"pending", "running"}; // newest first
        QTRY_COMPARE_WITH_TIMEOUT(seen.constLast(), updated, 10000);

        // An update that makes the older row the newest moves it to the top.
        _backend->runSql(QStringLiteral("update public.%1 set created_at = $2 where id = $1").arg(table),
                         {first, QStringLiteral("2025-03-01T10:00:01.000001Z")});
        QTRY_COMPARE_WITH_TIMEOUT(seen.constLast(), (QStringList{updated[1], updated[0]}), 10000);

        _backend->runSql(QStringLiteral("delete from public.%1 where id = $1").arg(table), {first});
        QTRY_COMPARE_WITH_TIMEOUT(seen.constLast(), updated.mid(0, 1), 10000);
        QVERIFY(!data.connectionHealth()->reconnecting());

        stream->stop();
        _backend->runSql(QStringLiteral("delete from public.%1").arg(table));
        if (!research)
            _backend->runSql("delete from public.devices where id = $1", {other});
    }

    void liveListRecoversAfterTheGatewayComesBack() {
        LogLines log;
        SupabaseBackend data(_alice->services(), log.fn(), nullptr, shortDelay);
        QList<bool> health;
        connect(data.connectionHealth(), &ConnectionHealth::reconnectingChanged, this,
                [&](bool reconnecting) { health.append(reconnecting); });
        std::unique_ptr<Stream> stream = data.watchResearch();
        Latest<ResearchRequest> latest(stream.get());
        stream->start();
        QTRY_COMPARE_WITH_TIMEOUT(latest.count, 1, 10000);

        QVERIFY(_backend->stopGateway());
        QTRY_COMPARE_WITH_TIMEOUT(health, QList<bool>{true}, 10000);
        // Written while the list is disconnected: no event will ever carry it.
        _backend->runSql(
            "insert into public.research_requests (owner_id, kb_id, topic) values ($1, $2, 'offline')",
            {_alice->session.userId, _kbId});
        QVERIFY(_backend->startGateway());
        QTRY_COMPARE_WITH_TIMEOUT(health, (QList<bool>{true, false}), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(latest.value.size(), 1, 10000);
        QCOMPARE(latest.value[0].topic, QStringLiteral("offline"));
        QVERIFY(log.contains(QStringLiteral("research_requests stream error")));
        QVERIFY(log.contains(QStringLiteral("research_requests retry in 2s")));
        stream->stop();
        _backend->runSql("delete from public.research_requests");
    }

    void corruptedResearchRowKeepsTheListReconnectingUntilMended() {
        LogLines log;
        SupabaseBackend data(_alice->services(), log.fn(), nullptr, shortDelay);
        const QString id =
            _backend->runSql("insert into public.research_requests (owner_id, kb_id, topic, plan) "
                             "values ($1, $2, 'p', '{\"nodes\":[{\"key\":\"a\",\"label\":\"A\"}]}') "
                             "returning id",
                             {_alice->session.userId, _kbId})[0][0];
        std::unique_ptr<Stream> stream = data.watchResearch();
        Latest<ResearchRequest> latest(stream.get());
        stream->start();
        QTRY_COMPARE_WITH_TIMEOUT(latest.count, 1, 10000);

        _backend->runSql(
            "update public.research_requests set plan = '{\"nodes\":[{\"key\":\"a\"}]}' where id = $1", {id});
        QTRY_VERIFY_WITH_TIMEOUT(data.connectionHealth()->reconnecting(), 10000);
        // Several tries meet the bad row, and none of them delivers a list.
        QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("research_requests retry in")) >= 3, 10000);
        QVERIFY(data.connectionHealth()->reconnecting());
        QCOMPARE(latest.count, 1);
        QVERIFY2(log.contains(QStringLiteral("label")), qPrintable(log.lines.join('\n')));

        _backend->runSql(
            "update public.research_requests set plan = '{\"nodes\":[{\"key\":\"a\",\"label\":\"B\"}]}' "
            "where id = $1",
            {id});
        QTRY_VERIFY_WITH_TIMEOUT(!data.connectionHealth()->reconnecting(), 10000);
        QCOMPARE(latest.value.size(), 1);
        QCOMPARE(latest.value[0].plan.at(0).label, QStringLiteral("B"));
        stream->stop();
        _backend->runSql("delete from public.research_requests");
    }

    void researchListWithoutSessionRetriesAndNeverDelivers() {
        LogLines log;
        _alice->signedIn = false;
        SupabaseBackend data(_alice->services(), log.fn(), nullptr, shortDelay);
        std::unique_ptr<Stream> stream = data.watchResearch();
        Latest<ResearchRequest> latest(stream.get());
        stream->start();
        QTRY_VERIFY_WITH_TIMEOUT(log.lines.size() >= 4, 5000);
        QVERIFY(data.connectionHealth()->reconnecting());
        QCOMPARE(latest.count, 0);
        QVERIFY2(log.lines.first().startsWith(QStringLiteral("research_requests create error")),
                 qPrintable(log.lines.join('\n')));
        stream->stop();
        QVERIFY(!data.connectionHealth()->reconnecting());
        _alice->signedIn = true;
    }
};

QTEST_GUILESS_MAIN(TestSupabaseBackend)
#include "tst_supabasebackend.moc"
