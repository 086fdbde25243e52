#include "app/device/commandlistener.h"
#include "app/device/completion.h"
#include "memorystore.h"
#include "waitfor.h"

#include <QTest>
#include <qcoro/qcorotimer.h>

using namespace kb;
using namespace std::chrono_literals;

namespace {

const QString deviceId = QStringLiteral("dev-1");

Json pingRow(const QString &id) {
    Json row = Json::object();
    row["id"] = toStdString(id);
    row["device_id"] = toStdString(deviceId);
    row["kind"] = "ping";
    row["status"] = "pending";
    return row;
}

// A feed whose channels the test drives: it pushes rows and statuses through the callbacks of any
// channel opened so far.
class FakeFeed : public CommandFeed {
public:
    struct Channel {
        QString deviceId;
        RowCallback onRow;
        StatusCallback onStatus;
    };
    QList<Channel> channels;
    int closes = 0;
    bool failOpen = false;

    QCoro::Task<> open(QString device, RowCallback onRow, StatusCallback onStatus) override {
        co_await QCoro::sleepFor(1ms);
        if (failOpen)
            throw std::runtime_error("socket refused");
        channels << Channel{device, std::move(onRow), std::move(onStatus)};
    }
    QCoro::Task<> close() override {
        ++closes;
        co_await QCoro::sleepFor(1ms);
    }
    void status(int channel, const QString &name) {
        QVERIFY2(channel < channels.size(), "no such channel");
        channels[channel].onStatus(name, std::nullopt);
    }
};

} // namespace

class TestCommandListener : public QObject {
    Q_OBJECT

    std::shared_ptr<FakeFeed> _feed;
    std::shared_ptr<MemoryStore> _store;
    std::unique_ptr<CommandListener> _listener;
    QStringList _log;
    QList<qint64> _delays;                  // requested retry delays, in seconds
    int _delaysEnded = 0;                   // retry delays whose wait is over
    std::shared_ptr<Completion> _delayGate; // released by the test
    QList<Json> _pending;                   // what the poll query yields
    int _polls = 0;
    bool _failPoll = false;
    std::function<void()> _authEvent;
    std::shared_ptr<Completion> _preConnectGate; // when set, the pre-connect step waits for it

    CommandListener::Options options() {
        CommandListener::Options o;
        o.pollQuery = [this]() -> QCoro::Task<QList<Json>> {
            ++_polls;
            return [](QList<Json> rows, bool fail) -> QCoro::Task<QList<Json>> {
                co_await QCoro::sleepFor(1ms);
                if (fail)
                    throw std::runtime_error("query refused");
                co_return rows;
            }(_pending, _failPoll);
        };
        o.log = [this](const QString &channel, const QString &status, const std::optional<QString> &error) {
            QVERIFY(channel == QStringLiteral("device_commands"));
            _log << (error ? status + QStringLiteral(" / ") + *error : status);
        };
        o.preConnect = [this]() -> QCoro::Task<> {
            return [](std::shared_ptr<Completion> gate) -> QCoro::Task<> {
                if (gate)
                    co_await gate->wait();
            }(_preConnectGate);
        };
        o.authChanges = [this](std::function<void()> onEvent) {
            _authEvent = std::move(onEvent);
            return std::make_unique<QObject>();
        };
        o.pollInterval = 1h;
        o.delay = [this](std::chrono::milliseconds delay) -> QCoro::Task<> {
            _delays << std::chrono::duration_cast<std::chrono::seconds>(delay).count();
            // The listener goes on from its retry as soon as this ends, in the same turn of the loop.
            return [](std::shared_ptr<Completion> gate, int *ended) -> QCoro::Task<> {
                co_await gate->wait();
                ++*ended;
            }(_delayGate, &_delaysEnded);
        };
        return o;
    }

    void startListener(CommandListener::Options o) {
        auto handler = DeviceCommandHandler::create(deviceId, _store, {}, {});
        _listener = std::make_unique<CommandListener>(deviceId, _feed, handler, std::move(o));
        testing::waitFor(_listener->start());
    }

    // Ends the waiting retry delay and waits until the listener has gone on from it; when a new channel
    // is expected, until that is open.
    void releaseDelay(int channelsAfter = -1) {
        const int ended = _delaysEnded + 1;
        auto gate = std::exchange(_delayGate, std::make_shared<Completion>());
        gate->complete();
        QTRY_COMPARE(_delaysEnded, ended);
        if (channelsAfter >= 0)
            QTRY_COMPARE(_feed->channels.size(), channelsAfter);
    }

private slots:
    void init() {
        _feed = std::make_shared<FakeFeed>();
        _store = std::make_shared<MemoryStore>();
        _log.clear();
        _delays.clear();
        _delaysEnded = 0;
        _delayGate = std::make_shared<Completion>();
        _pending.clear();
        _polls = 0;
        _failPoll = false;
        _preConnectGate.reset();
        startListener(options());
    }
    void cleanup() {
        if (_listener)
            testing::waitFor(_listener->stop());
        // A retry still waiting on the test's delay goes on now, finds the listener stopped and ends.
        _delayGate->complete();
        QTRY_COMPARE(_delaysEnded, int(_delays.size()));
        _listener.reset();
    }

    void rowsOfTheChannelAreHandled() {
        QCOMPARE(_feed->channels.size(), 1);
        QCOMPARE(_feed->channels[0].deviceId, deviceId);
        QCOMPARE(_polls, 0); // no poll at start
        _feed->channels[0].onRow(pingRow("c1"));
        QTRY_COMPARE(_store->rows.value("c1").status, QStringLiteral("done"));
    }

    void subscribedPollsAndRunsPendingRows() {
        _pending = {pingRow("c1"), pingRow("c2")};
        _feed->status(0, QStringLiteral("subscribed"));
        QVERIFY(_listener->isSubscribed());
        QCOMPARE(_polls, 1);
        QTRY_COMPARE(_store->finishes().size(), 2);
        QCOMPARE(_log, QStringList{"subscribed"});
        // A poll while those rows are known again reports them as duplicates.
        QCOMPARE(testing::waitFor(_listener->pollOnce()),
                 (QList<HandleOutcome>{HandleOutcome::duplicate, HandleOutcome::duplicate}));
    }

    void retryDelaysGrowAndResetAfterSubscribed() {
        for (int i = 0; i < 5; ++i) {
            _feed->status(i, QStringLiteral("channelError"));
            releaseDelay(i + 2);
        }
        QCOMPARE(_delays, (QList<qint64>{2, 5, 10, 30, 30}));
        QCOMPARE(_feed->channels.size(), 6);
        QCOMPARE(_log.mid(0, 2), (QStringList{"channelError", "resubscribe in 2s"}));
        _feed->status(5, QStringLiteral("subscribed"));
        QCOMPARE(_listener->retryIndex(), 0);
        _feed->status(5, QStringLiteral("timedOut"));
        QCOMPARE(_delays.last(), 2);
    }

    void secondFailureWhileWaitingSchedulesNothing() {
        _feed->status(0, QStringLiteral("channelError"));
        _feed->status(0, QStringLiteral("closed"));
        QCOMPARE(_delays, QList<qint64>{2});
        QCOMPARE(_listener->retryIndex(), 1);
        releaseDelay(2);
    }

    void oldChannelIsIgnored() {
        _feed->status(0, QStringLiteral("channelError"));
        releaseDelay(2);
        _feed->status(0, QStringLiteral("closed")); // the replaced channel closing
        _feed->channels[0].onRow(pingRow("old"));
        _feed->channels[1].onRow(pingRow("new"));
        // The old row, delivered first, would be done by the time the new one is.
        QTRY_COMPARE(_store->rows.value("new").status, QStringLiteral("done"));
        QCOMPARE(_store->events, (QStringList{"claim new", "finish new done"}));
        QCOMPARE(_delays.size(), 1);
    }

    void otherStatusIsOnlyLogged() {
        _feed->status(0, QStringLiteral("joining"));
        QCOMPARE(_log, QStringList{"joining"});
        QCOMPARE(_delays.size(), 0);
        QCOMPARE(_feed->channels.size(), 1);
    }

    void authChangeResubscribesAtOnce() {
        _feed->status(0, QStringLiteral("channelError"));
        releaseDelay(2);
        _feed->status(1, QStringLiteral("channelError"));
        QCOMPARE(_listener->retryIndex(), 2);
        _authEvent();
        QCOMPARE(_listener->retryIndex(), 0);
        QTRY_COMPARE(_feed->channels.size(), 3);
        QVERIFY(_log.contains(QStringLiteral("auth changed, resubscribing")));
        // The waiting retry finds the new channel subscribed and does nothing.
        _feed->status(2, QStringLiteral("subscribed"));
        releaseDelay();
        QCOMPARE(_feed->channels.size(), 3);
        QCOMPARE(_delays.size(), 2);
    }

    void onlyTheNewestAttemptOpens() {
        _preConnectGate = std::make_shared<Completion>();
        _authEvent();
        _authEvent(); // both wait in the pre-connect step
        const auto gate = _preConnectGate;
        _preConnectGate.reset();
        gate->complete();
        // The older attempt goes on first from the same gate, so it has given up when the newest opens.
        QTRY_COMPARE(_feed->channels.size(), 2); // the start's channel and the newest attempt's
        QCOMPARE(_listener->generation(), 3);
        _feed->status(1, QStringLiteral("subscribed"));
        QVERIFY(_listener->isSubscribed());
    }

    void failedSubscribeIsRetried() {
        testing::waitFor(_listener->stop());
        _feed->failOpen = true;
        startListener(options());
        QCOMPARE(_log, (QStringList{"subscribe failed / socket refused", "resubscribe in 2s"}));
        _feed->failOpen = false;
        releaseDelay(2); // the first listener's channel and the retried one
    }

    // A claim that fails with an error is logged, for pushed and polled rows alike, and the next poll
    // runs the command.
    void failedClaimIsLoggedAndPolledAgain() {
        _store->claimFailures = 2;
        _feed->channels[0].onRow(pingRow("c1"));
        QTRY_COMPARE(_log, QStringList{"handling failed / claim refused"});
        _pending = {pingRow("c1")};
        QCOMPARE(testing::waitFor(_listener->pollOnce()), QList<HandleOutcome>{});
        QCOMPARE(_log.last(), QStringLiteral("poll failed / claim refused"));
        QCOMPARE(testing::waitFor(_listener->pollOnce()), QList<HandleOutcome>{HandleOutcome::done});
        QCOMPARE(_store->rows.value("c1").status, QStringLiteral("done"));
    }

    void pollFailureIsLogged() {
        _failPoll = true;
        QCOMPARE(testing::waitFor(_listener->pollOnce()), QList<HandleOutcome>{});
        QCOMPARE(_log, QStringList{"poll failed / query refused"});
    }

    void pollTimerRunsWithoutChannel() {
        testing::waitFor(_listener->stop());
        CommandListener::Options o = options();
        o.pollInterval = 30ms;
        _pending = {pingRow("c1")};
        startListener(o);
        QTRY_COMPARE(_store->rows.value("c1").status, QStringLiteral("done"));
    }

    void nothingAfterStop() {
        _feed->status(0, QStringLiteral("channelError"));
        testing::waitFor(_listener->stop());
        QVERIFY(_feed->closes >= 2);
        _feed->channels[0].onRow(pingRow("late"));
        _feed->status(0, QStringLiteral("subscribed"));
        _pending = {pingRow("c1")};
        QCOMPARE(testing::waitFor(_listener->pollOnce()), QList<HandleOutcome>{});
        releaseDelay();
        QCOMPARE(_feed->channels.size(), 1);
        QCOMPARE(_polls, 0);
        QVERIFY(_store->events.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCommandListener)
#include "tst_commandlistener.moc"
