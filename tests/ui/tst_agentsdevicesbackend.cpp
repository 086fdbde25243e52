// The agents and devices sections in the program's own frame against a private local backend and the real
// device service: a ping inserted for this desktop by a second client, as a phone would, goes pending,
// running, done in the open device detail without a reload; a local agent added in the dialog, checked
// against its definition file, appears in the list as its definition spells it.

#include "app/ui/clientframeservices.h"
#include "support/localbackend.h"
#include "support/signedinclient.h"
#include "viewharness.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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

QString textOf(QObject *item) {
    return item ? item->property("text").toString() : QStringLiteral("<missing>");
}

} // namespace

class TestAgentsDevicesBackend : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalBackend> _backend;
    QTemporaryDir _home;

    // The root view signed in as a new user, with the program's frame over the local backend.
    struct Program {
        TestSession session;
        std::unique_ptr<supabase::SupabaseClient> client;
        MemoryPreferences preferences;
        std::unique_ptr<ViewHarness> views;

        Program(LocalBackend &backend, const QString &email) {
            session = backend.signInAs(email);
            client = signedInClient(backend.url(), backend.key(), session, true);
            ClientFrameServices::Options options;
            options.realtime.backoff = [](int) { return 200ms; };
            ViewHarness::Options viewOptions;
            viewOptions.signedIn = true;
            viewOptions.frameServices = [this, options]() -> std::unique_ptr<FrameServices> {
                return std::make_unique<ClientFrameServices>(client.get(), &preferences, nullptr,
                                                             KbPlatform::desktop, options);
            };
            views = std::make_unique<ViewHarness>(viewOptions);
        }
        ~Program() { views.reset(); } // the frame (and its device service) goes before the client

        QString deviceId() const { return views->frame() ? views->frame()->deviceIdText() : QString(); }
    };

private slots:
    void initTestCase() {
        prepareViews();
        // Agent definitions are looked up in the home folder too: an empty one of our own.
        QVERIFY(_home.isValid());
        qputenv("HOME", _home.path().toUtf8());
        qunsetenv("USERPROFILE");
        _backend = std::make_unique<LocalBackend>();
        QVERIFY2(_backend->isReady(), qPrintable(_backend->errorString()));
    }

    void cleanupTestCase() { _backend.reset(); }

    void pingFromAPhoneShowsPendingRunningDone() {
        Program program(*_backend, QStringLiteral("ping@example.com"));
        ViewHarness &views = *program.views;
        QTRY_VERIFY_WITH_TIMEOUT(!program.deviceId().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-devices")), viewWaitMs);
        views.click(QStringLiteral("nav-devices"));
        QTRY_COMPARE_WITH_TIMEOUT(textOf(views.find(QStringLiteral("device-detail-about"))),
                                  QStringLiteral("This device. It runs the commands below."), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("commands-empty")), 20000);

        // Every status the first row shows, as the list model tells it.
        auto *list =
            views.find(QStringLiteral("command-list"))->property("model").value<QAbstractItemModel *>();
        QVERIFY(list);
        QStringList seen;
        int resets = 0;
        auto record = [&] {
            const QString status =
                list->rowCount() > 0 ? list->index(0, 0).data(Qt::UserRole + 3).toString() : QString();
            if (!status.isEmpty() && (seen.isEmpty() || seen.last() != status))
                seen << status;
        };
        connect(list, &QAbstractItemModel::rowsInserted, this, record);
        connect(list, &QAbstractItemModel::dataChanged, this, record);
        connect(list, &QAbstractItemModel::modelReset, this, [&] { ++resets; });

        // The phone's insert: device, kind and payload, nothing else.
        const HttpResult inserted =
            _backend->request("POST", QStringLiteral("/rest/v1/device_commands"),
                              QStringLiteral(R"({"device_id":"%1","kind":"ping","payload":{}})")
                                  .arg(program.deviceId())
                                  .toUtf8(),
                              program.session.accessToken,
                              {{"content-type", "application/json"},
                               {"x-kb-platform", "mobile"},
                               {"prefer", "return=minimal"}});
        QVERIFY2(inserted.status == 201, inserted.body.constData());

        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("command-tile-0")), 20000);
        QPointer<QQuickItem> tile = views.find(QStringLiteral("command-tile-0"));
        QTRY_COMPARE_WITH_TIMEOUT(views.find(QStringLiteral("command-status"))->property("status").toString(),
                                  QStringLiteral("done"), 30000);
        QCOMPARE(seen, (QStringList{"pending", "running", "done"}));
        QCOMPARE(resets, 0);
        QVERIFY(tile && views.find(QStringLiteral("command-tile-0")) == tile); // the same row, redrawn
        QTRY_VERIFY_WITH_TIMEOUT(
            textOf(views.find(QStringLiteral("command-detail"))).endsWith(QStringLiteral("{\"pong\":true}")),
            viewWaitMs);
    }

    void localAgentAddedInTheDialogAppearsInTheList() {
        QTemporaryDir project;
        QVERIFY(QDir(project.path()).mkpath(QStringLiteral(".claude/agents")));
        QFile definition(project.filePath(QStringLiteral(".claude/agents/researcher.md")));
        QVERIFY(definition.open(QIODevice::WriteOnly));
        definition.write("---\nname: Researcher\ndescription: digs\n---\nYou research.\n");
        definition.close();

        Program program(*_backend, QStringLiteral("agents@example.com"));
        ViewHarness &views = *program.views;
        QTRY_VERIFY_WITH_TIMEOUT(!program.deviceId().isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("nav-agents")), viewWaitMs);
        views.click(QStringLiteral("nav-agents"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agents-empty")), 20000);

        views.click(QStringLiteral("new-agent"));
        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agent-folder-field")), viewWaitMs);
        for (const auto &[field, text] :
             {std::pair{"agent-name-field", QStringLiteral("Deep digger")},
              std::pair{"agent-folder-field", project.path()},
              std::pair{"agent-agent-name-field", QStringLiteral("researcher")}}) {
            views.type(QString::fromLatin1(field), text);
        }
        views.click(QStringLiteral("agent-dialog-save"));
        QTRY_VERIFY_WITH_TIMEOUT(!views.find(QStringLiteral("agent-dialog")), 20000);

        QTRY_VERIFY_WITH_TIMEOUT(views.shows(QStringLiteral("agent-row-0")), 20000);
        QQuickItem *row = views.find(QStringLiteral("agent-row-0"));
        QCOMPARE(textOf(ViewHarness::findItem(row, QStringLiteral("agent-name"))),
                 QStringLiteral("Deep digger"));
        QCOMPARE(textOf(ViewHarness::findItem(row, QStringLiteral("agent-subtitle"))),
                 QStringLiteral("local - this device\n%1 (Researcher)").arg(project.path()));
        const QList<QStringList> stored = _backend->runSql(
            QStringLiteral("select kind, name, device_id::text, config->>'agent' from public.agents a "
                           "join auth.users u on u.id = a.owner_id where u.email = $1"),
            {QStringLiteral("agents@example.com")});
        QCOMPARE(stored, (QList<QStringList>{{"local", "Deep digger", program.deviceId(), "Researcher"}}));
    }
};

QTEST_MAIN(TestAgentsDevicesBackend)
#include "tst_agentsdevicesbackend.moc"
