// Requests still under way when their network manager goes (a signed-out frame's connections close
// with their calls unanswered): the REST query and the wire client's call end at once with an error,
// instead of waiting for an answer that can no longer come.

#include "supabase/httpclient.h"
#include "supabase/postgrestquery.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <optional>

using namespace kb::supabase;

namespace {

// Takes connections on loopback and never answers.
class SilentServer {
public:
    SilentServer() {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { ++requests; });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }

    int requests = 0; // reads of request bytes

private:
    QTcpServer _server;
};

template <typename T>
QCoro::Task<> recordFailure(QCoro::Task<T> task, std::shared_ptr<std::optional<QString>> failure) {
    try {
        co_await std::move(task);
        *failure = QString();
    } catch (const std::exception &error) {
        *failure = QString::fromUtf8(error.what());
    }
}

} // namespace

class TestRequestLifetime : public QObject {
    Q_OBJECT

private slots:
    void requestEndsWhenItsNetworkGoes_data() {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("error");
        QTest::newRow("rest query") << "rest"
                                    << "The connection to the backend was closed.";
        QTest::newRow("wire client") << "http"
                                     << "The backend client was closed.";
    }
    void requestEndsWhenItsNetworkGoes() {
        QFETCH(QString, client);
        QFETCH(QString, error);
        SilentServer server;
        auto failure = std::make_shared<std::optional<QString>>();
        std::optional<QCoro::Task<>> running;
        auto network = std::make_unique<QNetworkAccessManager>();
        std::unique_ptr<HttpClient> wire;
        if (client == "rest") {
            const PostgrestClient rest(RestConnection{network.get(), server.url(), {}});
            running = recordFailure(rest.from(QStringLiteral("kbs")).select().execute(), failure);
        } else {
            wire = std::make_unique<HttpClient>(server.url(), QStringLiteral("key"), HeaderList());
            HttpRequest request;
            request.path = QStringLiteral("/auth/v1/user");
            running = recordFailure(wire->send(std::move(request)), failure);
        }
        QTRY_VERIFY(server.requests > 0); // the request is on the wire, its answer outstanding
        QVERIFY(!failure->has_value());

        if (wire)
            wire.reset(); // its network manager is its child
        else
            network.reset();
        QVERIFY(running->isReady());
        QCOMPARE(failure->value_or(QStringLiteral("(still waiting)")), error);
    }
};

QTEST_GUILESS_MAIN(TestRequestLifetime)
#include "tst_requestlifetime.moc"
