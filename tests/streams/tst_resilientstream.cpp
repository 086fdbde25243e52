#include "app/core/resilientstream.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorosignal.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// An underlying stream the test drives by hand.
class FakeStream : public kb::Stream {
    Q_OBJECT
public:
    enum class OnStart { stayOpen, fail, end };
    explicit FakeStream(OnStart onStart) : _onStart(onStart) {}

    void start() override {
        started = true;
        if (_onStart == OnStart::fail)
            emit error(QStringLiteral("boom"));
        else if (_onStart == OnStart::end)
            emit finished();
    }
    void stop() override { stopped = true; }

    bool started = false;
    bool stopped = false;

private:
    OnStart _onStart;
};

// Makes the underlying streams. Each call follows the next planned outcome; when none is left, it
// opens a stream that stays open. With hold set, calls wait until release().
class FakeFactory : public QObject {
    Q_OBJECT
public:
    enum class Outcome { open, throwError, noStream, streamFails, streamEnds };

    QList<Outcome> plan;
    bool hold = false;
    int calls = 0;
    QList<QPointer<FakeStream>> streams;

    kb::StreamFactory function() {
        return [this] { return create(this); };
    }
    void release() { emit released(); }
    FakeStream *last() const { return streams.isEmpty() ? nullptr : streams.last().data(); }

signals:
    void released();

private:
    static QCoro::Task<std::unique_ptr<kb::Stream>> create(FakeFactory *factory) {
        ++factory->calls;
        const Outcome outcome = factory->plan.isEmpty() ? Outcome::open : factory->plan.takeFirst();
        if (factory->hold)
            co_await qCoro(factory, &FakeFactory::released);
        if (outcome == Outcome::throwError)
            throw std::runtime_error("offline");
        if (outcome == Outcome::noStream)
            co_return std::unique_ptr<kb::Stream>();
        const auto onStart = outcome == Outcome::streamFails  ? FakeStream::OnStart::fail
                             : outcome == Outcome::streamEnds ? FakeStream::OnStart::end
                                                              : FakeStream::OnStart::stayOpen;
        auto stream = std::make_unique<FakeStream>(onStart);
        factory->streams.append(stream.get());
        co_return stream;
    }
};

// The delay seam: records each wait and lets it end only when the test says so.
class FakeDelay : public QObject {
    Q_OBJECT
public:
    QList<qint64> requestedSeconds;

    kb::DelayFn function() {
        return [this](std::chrono::milliseconds delay) { return wait(this, delay); };
    }
    void elapse() { emit elapsed(); }

signals:
    void elapsed();

private:
    static QCoro::Task<> wait(FakeDelay *delay, std::chrono::milliseconds length) {
        delay->requestedSeconds.append(std::chrono::duration_cast<std::chrono::seconds>(length).count());
        co_await qCoro(delay, &FakeDelay::elapsed);
    }
};

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

class TestResilientStream : public QObject {
    Q_OBJECT

    // One fixture per test: a factory, a delay, a health object and the log lines.
    std::unique_ptr<FakeFactory> factory;
    std::unique_ptr<FakeDelay> delay;
    std::unique_ptr<kb::ConnectionHealth> health;
    QStringList log;
    QList<int> values;

    std::unique_ptr<kb::ResilientStream>
    makeStream(const QString &name = QStringLiteral("research_requests")) {
        auto stream = kb::resilientStream(
            factory->function(), health.get(),
            [this](const QString &channel, const QString &status, const std::optional<QString> &error) {
                log.append(channel + " | " + status + (error ? " | " + *error : QString()));
            },
            name, delay->function());
        kb::onStreamValue<int>(stream.get(), this, [this](int value) { values.append(value); });
        return stream;
    }

private slots:
    void init() {
        factory = std::make_unique<FakeFactory>();
        delay = std::make_unique<FakeDelay>();
        health = std::make_unique<kb::ConnectionHealth>();
        log.clear();
        values.clear();
    }
    void cleanup() {
        delay->elapse(); // no wait is left hanging
        settle();
    }

    void failedTriesClimbTheDelays_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("logged"); // the line each failed try writes before its retry line

        QTest::newRow("create throws")
            << int(FakeFactory::Outcome::throwError) << "research_requests | create error | offline";
        QTest::newRow("create yields nothing")
            << int(FakeFactory::Outcome::noStream) << "research_requests | create error | no stream";
        QTest::newRow("stream fails")
            << int(FakeFactory::Outcome::streamFails) << "research_requests | stream error | boom";
        QTest::newRow("stream ends") << int(FakeFactory::Outcome::streamEnds) << "";
    }
    void failedTriesClimbTheDelays() {
        QFETCH(int, outcome);
        QFETCH(QString, logged);
        factory->plan = QList<FakeFactory::Outcome>(5, FakeFactory::Outcome(outcome));
        auto stream = makeStream();
        stream->start();
        settle();

        QCOMPARE(factory->calls, 1);
        QVERIFY(health->reconnecting());
        QCOMPARE(delay->requestedSeconds, QList<qint64>{2});
        for (int i = 0; i < 4; ++i) {
            delay->elapse();
            settle();
        }
        QCOMPARE(factory->calls, 5);
        QCOMPARE(delay->requestedSeconds, (QList<qint64>{2, 5, 10, 30, 30}));

        QStringList expected;
        for (const int seconds : {2, 5, 10, 30, 30}) {
            if (!logged.isEmpty())
                expected.append(logged);
            expected.append(QStringLiteral("research_requests | retry in %1s").arg(seconds));
        }
        QCOMPARE(log, expected);
        for (const auto &underlying : factory->streams)
            QVERIFY(!underlying); // every failed stream was let go
        QVERIFY(values.isEmpty());

        // The sixth try opens and delivers: the listener hears it and health recovers.
        delay->elapse();
        settle();
        QVERIFY(factory->last() && factory->last()->started);
        emit factory->last()->value(42);
        QCOMPARE(values, QList<int>{42});
        QVERIFY(!health->reconnecting());
    }

    void valueResetsTheAttempt() {
        factory->plan = {FakeFactory::Outcome::throwError, FakeFactory::Outcome::streamFails};
        auto stream = makeStream();
        stream->start();
        settle();
        delay->elapse();
        settle();
        delay->elapse();
        settle();
        QCOMPARE(delay->requestedSeconds, (QList<qint64>{2, 5}));

        // The stream goes once it has failed: watched, not held.
        QPointer<FakeStream> open = factory->last();
        QVERIFY(open && open->started);
        emit open->value(1);
        emit open->value(2);
        QCOMPARE(values, (QList<int>{1, 2}));
        QVERIFY(!health->reconnecting());

        emit open->error(QStringLiteral("socket closed"));
        settle();
        QVERIFY(open == nullptr || open->stopped);
        QCOMPARE(delay->requestedSeconds, (QList<qint64>{2, 5, 2}));
        QCOMPARE(log.mid(log.size() - 2), (QStringList{"research_requests | stream error | socket closed",
                                                       "research_requests | retry in 2s"}));
        QVERIFY(health->reconnecting());
    }

    void errorsAfterTheFirstAreIgnored() {
        auto stream = makeStream();
        stream->start();
        settle();
        FakeStream *open = factory->last();
        emit open->error(QStringLiteral("first"));
        emit open->error(QStringLiteral("second"));
        emit open->value(5);
        emit open->finished();
        QCOMPARE(log, (QStringList{"research_requests | stream error | first",
                                   "research_requests | retry in 2s"}));
        QVERIFY(values.isEmpty());
        QCOMPARE(delay->requestedSeconds, QList<qint64>{2});
    }

    void cancelWhileCreating() {
        factory->hold = true;
        auto stream = makeStream();
        stream->start();
        settle();
        QCOMPARE(factory->calls, 1);
        stream->stop();
        factory->release();
        settle();

        QCOMPARE(factory->streams.size(), 1);
        QVERIFY(!factory->streams.first()); // destroyed without being listened to
        QVERIFY(log.isEmpty());
        QVERIFY(!health->reconnecting());
        QCOMPARE(factory->calls, 1);
    }

    void destroyWhileCreating() {
        factory->hold = true;
        auto stream = makeStream();
        stream->start();
        settle();
        stream.reset();
        factory->release();
        settle();
        QVERIFY(!factory->streams.first());
        QVERIFY(log.isEmpty());
    }

    void cancelDuringTheWait() {
        factory->plan = {FakeFactory::Outcome::throwError};
        auto stream = makeStream();
        QSignalSpy reconnecting(health.get(), &kb::ConnectionHealth::reconnectingChanged);
        stream->start();
        settle();
        QVERIFY(health->reconnecting());

        stream->stop();
        QVERIFY(!health->reconnecting());
        QCOMPARE(reconnecting.size(), 2);
        delay->elapse();
        settle();
        QCOMPARE(factory->calls, 1);
        QCOMPARE(log.size(), 2);
    }

    void cancelWhileListening() {
        auto stream = makeStream();
        stream->start();
        settle();
        QPointer<FakeStream> open = factory->last();
        emit open->value(1);
        stream->stop();
        QVERIFY(open->stopped);
        settle();
        QVERIFY(!open); // released
        QCOMPARE(values, QList<int>{1});
        QVERIFY(log.isEmpty());
        QCOMPARE(factory->calls, 1);
    }

    void listenedToOnce() {
        auto stream = makeStream();
        stream->start();
        stream->start();
        settle();
        QCOMPARE(factory->calls, 1);
    }

    void twoStreamsShareOneHealth() {
        factory->plan = {FakeFactory::Outcome::streamFails, FakeFactory::Outcome::streamFails};
        QSignalSpy reconnecting(health.get(), &kb::ConnectionHealth::reconnectingChanged);
        auto commands = makeStream(QStringLiteral("device_commands(list)"));
        auto research = makeStream(QStringLiteral("research_requests"));
        commands->start();
        research->start();
        settle();
        QCOMPARE(health->failingNames(), (QSet<QString>{"device_commands(list)", "research_requests"}));
        QCOMPARE(reconnecting.size(), 1);

        delay->elapse(); // both reopen
        settle();
        QCOMPARE(factory->streams.size(), 4);
        emit factory->streams[2]->value(1);
        QVERIFY(health->reconnecting());
        QCOMPARE(health->failingNames(), QSet<QString>{"research_requests"});
        emit factory->streams[3]->value(2);
        QVERIFY(!health->reconnecting());
        QCOMPARE(reconnecting.size(), 2);
        QCOMPARE(reconnecting.last().first().toBool(), false);
    }

    void cancelClearsSharedHealth() {
        factory->plan = {FakeFactory::Outcome::throwError, FakeFactory::Outcome::throwError};
        auto first = makeStream(QStringLiteral("a"));
        auto second = makeStream(QStringLiteral("b"));
        first->start();
        second->start();
        settle();
        first.reset();
        QVERIFY(health->reconnecting());
        second->stop();
        QVERIFY(!health->reconnecting());
    }
};

QTEST_GUILESS_MAIN(TestResilientStream)
#include "tst_resilientstream.moc"
