// The desktop sign-in's listener on port 53682: reachable through the loopback interface only, and
// waiting for the callback as long as the browser keeps talking to it. Run through
// tests/support/in-private-network.sh, which gives the test a network of its own with addresses that
// are not loopback (and a free port 53682).

#include "app/data/loopbackcallbackserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <optional>
#include <qcoro/qcorotask.h>

using namespace kb;
using namespace std::chrono_literals;

namespace {

constexpr quint16 callbackPort = 53682;

QByteArray page(bool cancelled) {
    return cancelled ? "cancelled" : "signed in";
}

// Every address of the machine's interfaces that are up, except loopback ones (and IPv6 link-local
// addresses, which need an interface to be named).
QList<QHostAddress> otherAddresses() {
    QList<QHostAddress> addresses;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        if (!(interface.flags() & QNetworkInterface::IsUp) ||
            (interface.flags() & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (!entry.ip().isLoopback() && !entry.ip().isLinkLocal())
                addresses.append(entry.ip());
        }
    }
    return addresses;
}

QString connectTo(const QHostAddress &address, quint16 port) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(address, port);
    if (socket.waitForConnected(10000))
        return QStringLiteral("connected");
    return socket.error() == QAbstractSocket::ConnectionRefusedError ? QStringLiteral("refused")
                                                                     : socket.errorString();
}

// The status of a GET to the listener, or -1 when no answer came.
int statusOf(QNetworkAccessManager &network, const QString &pathAndQuery) {
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:53682") + pathAndQuery))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000))
        return -1;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QCoro::Task<> waitForCallback(LoopbackCallbackServer *listener, std::chrono::milliseconds timeLimit,
                              std::optional<LoopbackCallbackServer::Result> *result) {
    const LoopbackCallbackServer::Result outcome = co_await listener->waitForCallback(timeLimit);
    *result = outcome;
}

} // namespace

class TestLoopbackCallbackServer : public QObject {
    Q_OBJECT

private slots:
    void otherAddressesOfTheMachineAreRefused() {
        const QList<QHostAddress> addresses = otherAddresses();
        QVERIFY2(!addresses.isEmpty(),
                 "the machine has no address but loopback: run the test through in-private-network.sh");
        LoopbackCallbackServer listener(QStringLiteral("/auth/callback"), page);
        QVERIFY2(listener.listen(callbackPort), qPrintable(listener.errorString()));
        QCOMPARE(connectTo(QHostAddress::LocalHost, callbackPort), QStringLiteral("connected"));

        // A listener on every interface is reached through each address: a refusal means something.
        QTcpServer everywhere;
        QVERIFY(everywhere.listen(QHostAddress::Any, 0));
        for (const QHostAddress &address : addresses) {
            QCOMPARE(connectTo(address, everywhere.serverPort()), QStringLiteral("connected"));
            QCOMPARE(connectTo(address, callbackPort), QStringLiteral("refused"));
        }
    }

    void everyBrowserRequestRestartsTheTimeLimit() {
        constexpr auto timeLimit = 2000ms;
        LoopbackCallbackServer listener(QStringLiteral("/auth/callback"), page);
        QVERIFY2(listener.listen(callbackPort), qPrintable(listener.errorString()));
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        std::optional<LoopbackCallbackServer::Result> result;
        QElapsedTimer elapsed;
        elapsed.start();
        QCoro::Task<> waiting = waitForCallback(&listener, timeLimit, &result);

        // A request every 400 ms for twice the time limit: the wait goes on.
        while (elapsed.elapsed() < 2 * timeLimit.count()) {
            QTest::qWait(400);
            QVERIFY2(!result, "the wait ended although the browser kept asking");
            QCOMPARE(statusOf(network, QStringLiteral("/favicon.ico")), 404);
        }
        QCOMPARE(statusOf(network, QStringLiteral("/auth/callback?code=abc")), 200);
        QTRY_VERIFY(result.has_value());
        QCOMPARE(int(result->outcome), int(LoopbackCallbackServer::Outcome::code));
        QCOMPARE(result->code, QStringLiteral("abc"));

        // Without requests the same limit ends the wait.
        LoopbackCallbackServer silent(QStringLiteral("/auth/callback"), page);
        QVERIFY(silent.listen(0));
        std::optional<LoopbackCallbackServer::Result> silentResult;
        QCoro::Task<> silentWaiting = waitForCallback(&silent, timeLimit, &silentResult);
        QTRY_VERIFY_WITH_TIMEOUT(silentResult.has_value(), 20000);
        QCOMPARE(int(silentResult->outcome), int(LoopbackCallbackServer::Outcome::timedOut));
    }
};

QTEST_GUILESS_MAIN(TestLoopbackCallbackServer)
#include "tst_loopbackcallbackserver.moc"
