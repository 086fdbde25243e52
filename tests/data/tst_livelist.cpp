// The rows a live list keeps between two reads: a REST answer read into records in the list's order, and
// each change of the feed put in the place a stable sort by time would give it, found by its key. A
// wrong place or a row kept twice shows as a list out of order on screen, so the cases are changes that
// move a row, ties, rows without a time, and the replay of changes that arrived during a read.

#include "app/data/livelist.h"

#include <QTest>

using namespace kb;

namespace {

// "4" is 10:00:04 UTC on the fixture's day, "-" a row without a time; other texts are taken as written.
Json timeOf(const QString &shorthand) {
    if (shorthand == QLatin1String("-"))
        return nullptr;
    if (shorthand.contains(QLatin1Char('T')))
        return shorthand.toStdString();
    return QStringLiteral("2025-03-01T10:00:%1Z")
        .arg(shorthand.toInt(), 2, 10, QLatin1Char('0'))
        .toStdString();
}

// "id@time"
Json commandRow(const QString &row) {
    const QStringList parts = row.split(QLatin1Char('@'));
    return Json{{"id", parts[0].toStdString()},
                {"device_id", "d-1"},
                {"kind", "ping"},
                {"status", "pending"},
                {"created_at", timeOf(parts.value(1, QStringLiteral("-")))}};
}

QByteArray answerOf(const QString &rows) {
    Json answer = Json::array();
    for (const QString &row : rows.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        answer.push_back(commandRow(row));
    return toJsonBytes(answer);
}

QString idsOf(const LiveRecords<DeviceCommand> &rows) {
    QStringList ids;
    for (const DeviceCommand &command : rows.records())
        ids.append(command.id);
    return ids.join(QLatin1Char(' '));
}

QString shown(const std::optional<LiveRowChange> &change) {
    if (!change)
        return QStringLiteral("none");
    return QStringLiteral("%1 %2>%3").arg(change->key).arg(change->from).arg(change->to);
}

} // namespace

class TestLiveList : public QObject {
    Q_OBJECT

private slots:
    // A REST answer, then changes in arrival order ("put id@time", "del id"; "|" between them): the rows'
    // order afterwards, the last change reported, and whether the last removal found its row.
    void changesTakeTheirPlace_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("changes");
        QTest::addColumn<QString>("order");
        QTest::addColumn<QString>("lastChange");
        QTest::newRow("an update to a newer time moves the row up") << "a@3 b@2 c@1"
                                                                    << "put c@4"
                                                                    << "c a b"
                                                                    << "c 2>0";
        QTest::newRow("an update to an older time moves it down") << "a@3 b@2 c@1"
                                                                  << "put a@0"
                                                                  << "b c a"
                                                                  << "a 0>2";
        QTest::newRow("an update keeping its time stays among its ties") << "a@3 b@3 c@3"
                                                                         << "put b@3"
                                                                         << "a b c"
                                                                         << "b 1>1";
        QTest::newRow("moved up onto a tie: after the rows of that time") << "a@5 b@3 c@3 d@1 e@0"
                                                                          << "put e@3"
                                                                          << "a b c e d"
                                                                          << "e 4>3";
        QTest::newRow("moved down onto a tie: before the rows of that time") << "a@5 z@4 b@3 c@3"
                                                                             << "put a@3"
                                                                             << "z a b c"
                                                                             << "a 0>1";
        QTest::newRow("a row losing its time goes among the rows without one, by its place") << "a@3 b@2 c@-"
                                                                                             << "put a@-"
                                                                                             << "b a c"
                                                                                             << "a 0>1";
        QTest::newRow("a new row goes after the rows of its time") << "a@3 b@2 c@1"
                                                                   << "put d@2"
                                                                   << "a b d c"
                                                                   << "d -1>2";
        QTest::newRow("a new row without a time goes last") << "a@3 b@-"
                                                            << "put c@-"
                                                            << "a b c"
                                                            << "c -1>2";
        QTest::newRow("microseconds and zones are compared as instants")
            << "a@2025-03-01T10:00:00.000001Z b@2025-03-01T10:00:00Z"
            << "put c@2025-03-01T12:00:00.5+02:00|put d@2025-03-01 10:00:00.0000009+00"
            << "c a b d"
            << "d -1>3";
        QTest::newRow("a deleted row leaves") << "a@3 b@2 c@1"
                                              << "del b"
                                              << "a c"
                                              << "b 1>-1";
        QTest::newRow("a delete of a row not in the list changes nothing") << "a@3 b@2"
                                                                           << "del x"
                                                                           << "a b"
                                                                           << "none";
        QTest::newRow("a replayed change of a row the read already has is kept once") << "a@3 b@2"
                                                                                      << "put b@2|put a@3"
                                                                                      << "a b"
                                                                                      << "a 0>0";
        QTest::newRow("a replayed update and delete leave the row out") << "a@3 b@2"
                                                                        << "put b@2|del b|del b"
                                                                        << "a"
                                                                        << "b 1>-1";
        QTest::newRow("an answer out of order is ordered, ties as answered") << "c@1 a@3 d@- b@3"
                                                                             << ""
                                                                             << "a b c d"
                                                                             << "none";
    }
    void changesTakeTheirPlace() {
        QFETCH(QString, answer);
        QFETCH(QString, changes);
        QFETCH(QString, order);
        QFETCH(QString, lastChange);
        LiveRecords<DeviceCommand> rows(QStringLiteral("id"), QStringLiteral("created_at"));
        rows.reset(answerOf(answer));
        for (const QString &change : changes.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            const QString row = change.mid(4);
            if (change.startsWith(QLatin1String("put "))) {
                rows.put(commandRow(row));
                continue;
            }
            const bool listed = idsOf(rows).split(QLatin1Char(' ')).contains(row);
            QCOMPARE(rows.remove(Json(row.toStdString())), listed); // found exactly when the list has it
        }
        QCOMPARE(idsOf(rows), order);
        QCOMPARE(shown(rows.lastChange()), lastChange);
        // Every row is found by its key where it stands.
        for (qsizetype i = 0; i < rows.records().size(); ++i)
            QCOMPARE(rows.indexOf(rows.records()[i].id), i);

        // The stream's value is the same list with that change.
        const LiveRows<DeviceCommand> value = liveRowsOf<DeviceCommand>(rows.value(true));
        QCOMPARE(value.rows.size(), rows.records().size());
        QCOMPARE(shown(value.change), lastChange);
        QCOMPARE(shown(liveRowsOf<DeviceCommand>(rows.value(false)).change), QStringLiteral("none"));
    }

    // A row that cannot be read fails the list and leaves the rows as they were.
    void aBadRowChangesNothing() {
        LiveRecords<DeviceCommand> rows(QStringLiteral("id"), QStringLiteral("created_at"));
        rows.reset(answerOf(QStringLiteral("a@3 b@2")));
        Json bad = commandRow(QStringLiteral("b@9"));
        bad.erase("kind");
        QVERIFY_THROWS_EXCEPTION(RowParseError, rows.put(bad));
        QCOMPARE(idsOf(rows), QStringLiteral("a b"));
        QCOMPARE(rows.records()[1].kind, QStringLiteral("ping"));
        QVERIFY_THROWS_EXCEPTION(RowParseError, rows.reset("[{\"device_id\":\"d\"}]"));
        QVERIFY_THROWS_EXCEPTION(RowParseError, rows.reset("{}"));
    }

    void orderKeys_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros");         // -1: none
        const qint64 base = 1740823200LL * 1000000; // 2025-03-01T10:00:00Z
        QTest::newRow("utc") << "2025-03-01T10:00:00Z" << base;
        QTest::newRow("six digits") << "2025-03-01T10:00:00.123456+00:00" << base + 123456;
        QTest::newRow("nine digits cut to six") << "2025-03-01T10:00:00.123456789Z" << base + 123456;
        QTest::newRow("one digit") << "2025-03-01T10:00:00.5Z" << base + 500000;
        QTest::newRow("space and short offset") << "2025-03-01 12:30:00+02:30" << base;
        QTest::newRow("west of utc") << "2025-03-01T05:00:00-05:00" << base;
        QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << 1709164800LL * 1000000;
        QTest::newRow("not a time") << "soon" << qint64(-1);
        QTest::newRow("no digits after the point") << "2025-03-01T10:00:00.Z" << qint64(-1);
        QTest::newRow("month 13") << "2025-13-01T10:00:00Z" << qint64(-1);
    }
    void orderKeys() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const std::string utf8 = text.toStdString();
        const supabase::LiveOrderKey key = supabase::liveOrderKey(std::string_view(utf8));
        QCOMPARE(key.value_or(-1), micros);
    }
};

QTEST_GUILESS_MAIN(TestLiveList)
#include "tst_livelist.moc"
