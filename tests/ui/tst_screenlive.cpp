// The research screens' view models on the program's wiring against a private local backend: a request
// that another client inserts or changes reaches the open section through the live list, and approving
// a plan in the detail sends the conditional update whose new status comes back the same way.

#include "app/core/platform.h"
#include "app/ui/clientframeservices.h"
#include "app/ui/research/researchdetailmodel.h"
#include "app/ui/research/researchsectionmodel.h"
#include "support/localbackend.h"
#include "support/signedinclient.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace kb;
using namespace kb::test;
using namespace std::chrono_literals;

namespace {

class MemoryPreferences : public Preferences {
public:
    std::optional<QString> text(const QString &key) const override { return _values.value(key); }
    void setText(const QString &key, const QString &value) override { _values.insert(key, value); }

private:
    QHash<QString, QString> _values;
};

QString statusIn(const ResearchListModel &list, const QString &id) {
    const ResearchRequest *request = list.find(id);
    return request ? request->status : QString();
}

// Another client's change must show in the open section within a second of its commit.
constexpr qint64 liveWithinMs = 1000;

// The time from start() to the first change of the list's rows after which `arrived` holds: taken in
// the model's own signal, so that it does not depend on how often a test polls.
class Arrival {
public:
    Arrival(QAbstractItemModel *list, std::function<bool()> arrived) : _arrived(std::move(arrived)) {
        const auto check = [this] {
            if (_at < 0 && _clock.isValid() && _arrived())
                _at = _clock.elapsed();
        };
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            _connections.append(QObject::connect(list, signal, list, check));
        _connections.append(QObject::connect(list, &QAbstractItemModel::dataChanged, list, check));
        _connections.append(QObject::connect(list, &QAbstractItemModel::modelReset, list, check));
    }
    ~Arrival() {
        for (const auto &connection : std::as_const(_connections))
            QObject::disconnect(connection);
    }
    void start() { _clock.start(); }
    qint64 ms() const { return _at; }

private:
    std::function<bool()> _arrived;
    QElapsedTimer _clock;
    qint64 _at = -1;
    QList<QMetaObject::Connection> _connections;
};

} // namespace

class TestScreenLive : public QObject {
    Q_OBJECT

private slots:
    void researchArrivesLiveAndAPlanIsApproved() {
        LocalBackend backend;
        QVERIFY2(backend.isReady(), qPrintable(backend.errorString()));
        const TestSession alice = backend.signInAs(QStringLiteral("alice@example.com"));
        auto client = signedInClient(backend.url(), backend.key(), alice, true);
        MemoryPreferences preferences;
        ClientFrameServices::Options options;
        options.realtime.backoff = [](int) { return 200ms; };
        ClientFrameServices frame(client.get(), &preferences, nullptr, KbPlatform::desktop, options);
        const QString kbId =
            backend.runSql("insert into public.kbs (owner_id, name) values ($1, 'Mosses') returning id",
                           {alice.userId})[0][0];

        ResearchSectionModel section;
        section.setBackend(frame.backend());
        section.setWide(true);
        section.setShown(true);
        QTRY_VERIFY_WITH_TIMEOUT(section.loaded(), 10000);
        QCOMPARE(section.requests()->rowCount(), 0);

        // Another client inserts a request: it arrives as one inserted row and is shown.
        // The statement runs in its own transaction: its commit is done once runSql returns, and no event
        // of this thread is handled before that.
        QSignalSpy resets(section.requests(), &QAbstractItemModel::modelReset);
        Arrival inserted(section.requests(), [&section] { return section.requests()->rowCount() == 1; });
        const QString id = backend.runSql("insert into public.research_requests (owner_id, kb_id, topic) "
                                          "values ($1, $2, 'Peat mosses') returning id",
                                          {alice.userId, kbId})[0][0];
        inserted.start();
        QTRY_COMPARE_WITH_TIMEOUT(section.requests()->rowCount(), 1, 10000);
        QVERIFY2(inserted.ms() >= 0 && inserted.ms() <= liveWithinMs,
                 qPrintable(QStringLiteral("inserted row shown %1 ms after its commit").arg(inserted.ms())));
        QCOMPARE(section.shownId(), id);

        // The worker proposes a plan: the update reaches the open detail.
        ResearchDetailModel detail;
        detail.setBackend(frame.backend());
        detail.setList(section.requests());
        detail.setRequestId(id);
        QVERIFY(detail.found());
        QVERIFY(!detail.awaitingApproval());
        Arrival updated(section.requests(), [&section, &id] {
            return statusIn(*section.requests(), id) == QLatin1String("awaiting_approval");
        });
        backend.runSql(
            "update public.research_requests set status = 'awaiting_approval', "
            "plan = "
            "'{\"nodes\":[{\"key\":1,\"label\":\"Peat\"},{\"key\":2,\"label\":\"Bogs\",\"parent\":1}]}' "
            "where id = $1",
            {id});
        updated.start();
        QTRY_VERIFY_WITH_TIMEOUT(detail.awaitingApproval(), 10000);
        QVERIFY2(updated.ms() >= 0 && updated.ms() <= liveWithinMs,
                 qPrintable(QStringLiteral("updated row shown %1 ms after its commit").arg(updated.ms())));
        QCOMPARE(detail.plan()->rowCount(), 2);

        // Approving: the status comes back through the live list, the buttons go.
        detail.decide(true);
        QVERIFY(detail.busy());
        QTRY_VERIFY_WITH_TIMEOUT(!detail.busy(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(detail.status(), QStringLiteral("approved"), 10000);
        QVERIFY(!detail.awaitingApproval());
        QCOMPARE(backend.runSql("select status from public.research_requests where id = $1", {id})[0][0],
                 QStringLiteral("approved"));
        QCOMPARE(statusIn(*section.requests(), id), QStringLiteral("approved"));
        QCOMPARE(section.shownId(), id);
        QCOMPARE(resets.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestScreenLive)
#include "tst_screenlive.moc"
