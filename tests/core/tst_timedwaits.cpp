// Timed waits that their owner ends: a wait ends when its time is up, or early when the owner ends its
// waits or destroys them; either way the waiting coroutine goes on and is freed, nothing waits on.

#include "app/core/timedwaits.h"

#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <optional>

using namespace kb;
using namespace std::chrono_literals;

namespace {

// What a waiting coroutine saw; the coroutine holds `alive` while it exists.
struct Seen {
    std::optional<bool> elapsed;
    qint64 afterMs = -1;
};

QCoro::Task<> waitAndRecord(TimedWaits *waits, std::chrono::milliseconds delay, std::shared_ptr<Seen> seen,
                            [[maybe_unused]] std::shared_ptr<int> alive) {
    QElapsedTimer clock;
    clock.start();
    QCoro::Task<bool> waiting = waits->wait(delay);
    const bool elapsed = co_await std::move(waiting);
    seen->elapsed = elapsed;
    seen->afterMs = clock.elapsed();
}

} // namespace

class TestTimedWaits : public QObject {
    Q_OBJECT

private slots:
    void aWaitEndsWithItsTimeOrWithItsOwner_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<bool>("elapsed");
        QTest::newRow("time up") << "time" << true;
        QTest::newRow("ended by the owner") << "endAll" << false;
        QTest::newRow("waits destroyed") << "destroy" << false;
    }
    void aWaitEndsWithItsTimeOrWithItsOwner() {
        QFETCH(QString, ending);
        QFETCH(bool, elapsed);
        const auto delay = ending == "time" ? 30ms : 1h;
        auto waits = std::make_unique<TimedWaits>();
        auto first = std::make_shared<Seen>();
        auto second = std::make_shared<Seen>();
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> held = alive;
        waitAndRecord(waits.get(), delay, first, alive);
        waitAndRecord(waits.get(), delay * 2, second, std::move(alive));
        QCOMPARE(waits->size(), std::size_t(2));
        QVERIFY(!first->elapsed && !second->elapsed);

        if (ending == "endAll")
            waits->endAll();
        else if (ending == "destroy")
            waits.reset();
        else
            QTRY_VERIFY(second->elapsed.has_value());
        // Both coroutines went on (at once when ended early) and are gone with what they held.
        QCOMPARE(first->elapsed, elapsed);
        QCOMPARE(second->elapsed, elapsed);
        QVERIFY(held.expired());
        if (waits)
            QCOMPARE(waits->size(), std::size_t(0));
        if (ending == "time") {
            QVERIFY2(first->afterMs >= 25 && second->afterMs >= 55,
                     qPrintable(QStringLiteral("%1 ms, %2 ms").arg(first->afterMs).arg(second->afterMs)));
        }
    }

    // Ending the waits of a stopping owner leaves the waits usable for the next start.
    void waitsEndedEarlyStillTimeNewOnes() {
        TimedWaits waits;
        auto ended = std::make_shared<Seen>();
        waitAndRecord(&waits, 1h, ended, std::make_shared<int>(0));
        waits.endAll();
        QCOMPARE(ended->elapsed, false);

        auto next = std::make_shared<Seen>();
        waitAndRecord(&waits, 10ms, next, std::make_shared<int>(0));
        QTRY_COMPARE(next->elapsed, true);
    }
};

QTEST_GUILESS_MAIN(TestTimedWaits)
#include "tst_timedwaits.moc"
