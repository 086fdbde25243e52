// A start-up that fails must end the process with code 1 through the host, whether it fails at once or
// after waiting for something; one that succeeds ends nothing.
#include "app/startup.h"

#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

enum class Outcome { completes, failsAtOnce, failsLater };

QCoro::Task<> fakeStartUp(Outcome outcome) {
    if (outcome == Outcome::failsAtOnce)
        throw std::runtime_error("the backend client cannot be made");
    QTimer timer;
    timer.start(20ms);
    co_await timer;
    if (outcome == Outcome::failsLater)
        throw std::runtime_error("the backend client cannot be made");
}

} // namespace

class TestStartUp : public QObject {
    Q_OBJECT

private slots:
    void failureEndsTheProcess_data() {
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QList<int>>("exitCodes");
        QTest::newRow("completes") << Outcome::completes << QList<int>{};
        QTest::newRow("fails at once") << Outcome::failsAtOnce << QList<int>{1};
        QTest::newRow("fails after a wait") << Outcome::failsLater << QList<int>{1};
    }

    void failureEndsTheProcess() {
        QFETCH(Outcome, outcome);
        QFETCH(QList<int>, exitCodes);
        if (outcome != Outcome::completes)
            QTest::ignoreMessage(QtCriticalMsg, "Start-up failed: the backend client cannot be made");
        QList<int> exits;
        bool finished = false;
        QCoro::Task<> running = kb::runStartUp([outcome] { return fakeStartUp(outcome); },
                                               [&exits](int code) { exits.append(code); });
        running.then([&finished] { finished = true; });
        QTRY_VERIFY(finished);
        QCOMPARE(exits, exitCodes);
    }
};

QTEST_GUILESS_MAIN(TestStartUp)
#include "tst_startup.moc"
