// Runs against the real keyring (a Secret Service on the session bus, as scripts/with-test-services
// provides).

#include "app/core/keychainsecretstore.h"
#include "app/core/securesessionstorage.h"
#include "fakesecretstores.h"
#include "supabase/authclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

using kb::KeychainSecretStore;
using kb::SecureSessionStorage;

namespace {

const QString key = QString::fromLatin1(SecureSessionStorage::storageKey);

QString sessionText(qsizetype bytes, QChar fill = u'x') {
    const QString head = QStringLiteral("{\"access_token\":\"");
    const QString tail = QStringLiteral("\"}");
    return head + QString(std::max<qsizetype>(0, bytes - head.size() - tail.size()), fill) + tail;
}

// QCoro::waitFor does not pass exceptions on; this turns a failure into its message.
template <typename T> QCoro::Task<QString> failureOf(QCoro::Task<T> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

// The hanging store answers until every call the storage queued on it has ended (each answer lets the
// next queued call start, which then waits too).
void answerUntilSettled(HangingSecretStore &store, SecureSessionStorage &storage) {
    bool settled = false;
    QObject context;
    QCoro::connect(storage.settled(), &context, [&settled] { settled = true; });
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            store.answerAtLast();
            return settled;
        }(),
        5000);
}

} // namespace

class TestSessionStore : public QObject {
    Q_OBJECT

    std::shared_ptr<KeychainSecretStore> _keychain;
    std::unique_ptr<SecureSessionStorage> _storage;

    std::optional<QString> rawEntry(const QString &name) { return QCoro::waitFor(_keychain->read(name)); }

private slots:
    void init() {
        const QString service = QStringLiteral("tomevane-test-%1").arg(QCoreApplication::applicationPid());
        _keychain = std::make_shared<KeychainSecretStore>(service);
        _storage = std::make_unique<SecureSessionStorage>(_keychain);
        QCoro::waitFor(_storage->removePersistedSession());
    }

    void cleanup() { QCoro::waitFor(_storage->removePersistedSession()); }

    void nothingStoredAtFirst() {
        QCoro::waitFor(_storage->initialize());
        QVERIFY(!QCoro::waitFor(_storage->hasAccessToken()));
        QCOMPARE(QCoro::waitFor(_storage->accessToken()), std::nullopt);
    }

    void roundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty text counts as stored") << QString();
        QTest::newRow("short") << sessionText(120);
        QTest::newRow("one part exactly") << sessionText(KeychainSecretStore::defaultPartBytes - 30);
        QTest::newRow("6 KB session") << sessionText(6 * 1024);
        // A multi-byte character falls on a part boundary somewhere in here.
        QTest::newRow("non-ascii over parts") << sessionText(5000, u'ä');
    }
    void roundTrip() {
        QFETCH(QString, text);
        QCoro::waitFor(_storage->persistSession(text));
        QVERIFY(QCoro::waitFor(_storage->hasAccessToken()));
        QCOMPARE(QCoro::waitFor(_storage->accessToken()), std::optional<QString>(text));
    }

    void shorterOverwriteLeavesNoStaleParts() {
        QCoro::waitFor(_storage->persistSession(sessionText(6 * 1024)));
        QVERIFY(rawEntry(KeychainSecretStore::partKey(key, 1, 3)).has_value());

        const QString shorter = sessionText(300, u'y');
        QCoro::waitFor(_storage->persistSession(shorter));
        QCOMPARE(QCoro::waitFor(_storage->accessToken()), std::optional<QString>(shorter));
        for (int index = 1; index <= 4; ++index) {
            QCOMPARE(rawEntry(KeychainSecretStore::partKey(key, 1, index)), std::nullopt);
            QCOMPARE(rawEntry(KeychainSecretStore::partKey(key, 2, index)), std::nullopt);
        }
    }

    void longerOverwriteReadsWhole() {
        QCoro::waitFor(_storage->persistSession(sessionText(300)));
        const QString longer = sessionText(6 * 1024, u'z');
        QCoro::waitFor(_storage->persistSession(longer));
        QCOMPARE(QCoro::waitFor(_storage->accessToken()), std::optional<QString>(longer));
    }

    void removeDeletesEveryEntry() {
        QCoro::waitFor(_storage->persistSession(sessionText(6 * 1024)));
        QCoro::waitFor(_storage->removePersistedSession());
        QVERIFY(!QCoro::waitFor(_storage->hasAccessToken()));
        QCOMPARE(rawEntry(key), std::nullopt);
        for (int index = 1; index <= 4; ++index)
            QCOMPARE(rawEntry(KeychainSecretStore::partKey(key, 1, index)), std::nullopt);
    }

    void hangingStoreFailsEachCallAfterTheBound() {
        const auto store = std::make_shared<HangingSecretStore>();
        SecureSessionStorage storage(store, std::chrono::milliseconds(200));
        QVERIFY(
            QCoro::waitFor(failureOf(storage.hasAccessToken())).contains(QStringLiteral("did not answer")));
        QVERIFY(QCoro::waitFor(failureOf(storage.persistSession(QStringLiteral("{}"))))
                    .contains(QStringLiteral("did not answer")));
        QVERIFY(QCoro::waitFor(failureOf(storage.removePersistedSession()))
                    .contains(QStringLiteral("did not answer")));
        answerUntilSettled(*store, storage);
    }

    // A save that outlives its bound still ends before the sign-out's delete begins, so the session does
    // not come back.
    void signOutAfterASlowSaveStaysSignedOut() {
        auto store = std::make_shared<SlowSecretStore>();
        store->writeTime = std::chrono::milliseconds(300);
        SecureSessionStorage storage(store, std::chrono::milliseconds(100));
        QVERIFY(QCoro::waitFor(failureOf(storage.persistSession(sessionText(120))))
                    .contains(QStringLiteral("did not answer")));
        QCoro::waitFor(failureOf(storage.removePersistedSession()));
        QCoro::waitFor(storage.settled());
        QTRY_COMPARE(store->writes, 1);
        QVERIFY(!store->entries.contains(key));
        QVERIFY(!QCoro::waitFor(SecureSessionStorage(store).hasAccessToken()));
    }

    // Two saves whose callers gave up early do not mix their parts in the keyring: the later one is what
    // stays, whole.
    void overlappingSavesKeepTheLatest() {
        SecureSessionStorage impatient(_keychain, std::chrono::milliseconds(1));
        const QString older = sessionText(6 * 1024, u'o');
        const QString newer = sessionText(300, u'n');
        QCoro::waitFor(failureOf(impatient.persistSession(older)));
        QCoro::waitFor(failureOf(impatient.persistSession(newer)));
        QCoro::waitFor(impatient.settled());
        QCOMPARE(QCoro::waitFor(_storage->accessToken()), std::optional<QString>(newer));
        for (int index = 1; index <= 4; ++index)
            QCOMPARE(rawEntry(KeychainSecretStore::partKey(key, 1, index)), std::nullopt);
    }

    void hangingStoreStartsSignedOut() {
        const auto store = std::make_shared<HangingSecretStore>();
        auto storage = std::make_shared<SecureSessionStorage>(store, std::chrono::milliseconds(200));
        kb::supabase::HttpClient http(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("key"), {});
        kb::supabase::AuthClient auth(&http, storage, {});
        QElapsedTimer elapsed;
        elapsed.start();
        QCoro::waitFor(auth.initialize());
        QVERIFY(elapsed.elapsed() < 5000); // the store hangs for ever; only the bound ends the wait
        QVERIFY(!auth.currentSession());
        QCOMPARE(auth.latestState().event, kb::supabase::AuthChangeEvent::initialSession);
        answerUntilSettled(*store, *storage);
    }
};

QTEST_GUILESS_MAIN(TestSessionStore)
#include "tst_sessionstore.moc"
