#include "app/core/applog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

using kb::AppLog;

namespace {

const QString jwt =
    QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlX3Bh-_rt");

QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        return {QStringLiteral("<no final line feed>")};
    QStringList lines = text.split(u'\n');
    lines.removeLast();
    return lines;
}

void writeNumberedLines(const QString &path, int count) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 1; i <= count; ++i)
        file.write("old " + QByteArray::number(i) + '\n');
}

// QCoro::waitFor does not hand exceptions over, so the failure is caught inside a coroutine.
QCoro::Task<QString> openFailure(QString folder) {
    try {
        co_await AppLog::open(folder);
    } catch (const kb::AppLogError &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return QString();
}

} // namespace

class TestAppLog : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString _folder;

    std::unique_ptr<AppLog> openLog() { return QCoro::waitFor(AppLog::open(_folder)); }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _folder = _dir->filePath(QStringLiteral("app/data"));
    }

    void opensInMissingFolderWithNativePath() {
        auto log = openLog();
        QVERIFY(QDir(_folder).exists());
        QCOMPARE(log->path(), QDir::toNativeSeparators(_folder + QStringLiteral("/kb-app.log")));
    }

    void openFailsWhenFolderCannotBeCreated() {
        QFile blocker(_dir->filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(!QCoro::waitFor(openFailure(blocker.fileName() + QStringLiteral("/sub"))).isEmpty());
    }

    void lineFormat_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("status");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("expected");

        const auto none = std::optional<QString>();
        const auto text = [](const QString &t) { return std::optional<QString>(t); };
        const QString a300(300, u'a');

        QTest::newRow("plain") << "device"
                               << "start failed" << none << "channel=device status=start failed";
        QTest::newRow("error present") << "device"
                                       << "x" << text("boom") << "channel=device status=x error=boom";
        QTest::newRow("empty error still shown") << "c"
                                                 << "s" << text("") << "channel=c status=s error=";
        QTest::newRow("empty channel and status") << ""
                                                  << "" << none << "channel= status=";
        QTest::newRow("white space collapsed") << " dev\tice "
                                               << "line one\r\n\tline  two \n"
                                               << none << "channel=dev ice status=line one line two";
        QTest::newRow("300 characters whole") << "c" << a300 << none << "channel=c status=" + a300;
        QTest::newRow("301 characters cut")
            << "c" << a300 + "b" << none << "channel=c status=" + a300 + "...";
        QTest::newRow("white space collapsed before the cut")
            << "c" << QString(299, u'a') + "   \n b" << none
            << "channel=c status=" + QString(299, u'a') + " ...";
        QTest::newRow("redaction before the cut") << "c" << QString(289, u'a') + " " + jwt << none
                                                  << "channel=c status=" + QString(289, u'a') + " [redacted]";
        QTest::newRow("token straddling the cut leaves no fragment")
            << "c" << QString(295, u'a') + " " + jwt << none
            << "channel=c status=" + QString(295, u'a') + " [red...";
        QTest::newRow("jwt in error") << "c"
                                      << "s" << text("call failed: " + jwt + " (401)")
                                      << "channel=c status=s error=call failed: [redacted] (401)";
        QTest::newRow("api keys") << "c"
                                  << "key sb_publishable_abc-DEF_1 and sb_secret_XYZ9." << none
                                  << "channel=c status=key [redacted] and [redacted].";
        QTest::newRow("other vendor prefix kept") << "c"
                                                  << "sb_other_abc xx_publishable_abc" << none
                                                  << "channel=c status=sb_other_abc xx_publishable_abc";
        QTest::newRow("refresh_token colon value")
            << "c"
            << "s" << text("refresh_token: v1.abc-def more")
            << "channel=c status=s error=refresh_token: [redacted] more";
        QTest::newRow("access_token equals value comma")
            << "c"
            << "access_token=abc123,next=1" << none << "channel=c status=access_token=[redacted],next=1";
        QTest::newRow("json field value") << "c"
                                          << "{\"refresh_token\":\"r-123\",\"n\":1}" << none
                                          << "channel=c status={\"refresh_token\":\"[redacted]\",\"n\":1}";
        QTest::newRow("value up to closing brace")
            << "c"
            << "{apikey:k1}" << none << "channel=c status={apikey:[redacted]}";
        QTest::newRow("key word matched regardless of case")
            << "c"
            << "APIKEY=\"k\" Access_Token:t" << none
            << "channel=c status=APIKEY=\"[redacted]\" Access_Token:[redacted]";
        QTest::newRow("authorization bearer opaque token")
            << "c"
            << "Authorization: Bearer opaque-token-123" << none
            << "channel=c status=Authorization: [redacted] [redacted]";
        QTest::newRow("authorization bearer jwt") << "c"
                                                  << "Authorization: Bearer " + jwt << none
                                                  << "channel=c status=Authorization: [redacted] [redacted]";
        QTest::newRow("bearer with several blanks")
            << "c"
            << "Bearer     secret1" << none << "channel=c status=Bearer [redacted]";
        QTest::newRow("more than three separators keeps the value")
            << "c"
            << "apikey=:=:value" << none << "channel=c status=apikey=:=[redacted]";
        QTest::newRow("key word inside a word still counts")
            << "c"
            << "xbearer=abc" << none << "channel=c status=xbearer=[redacted]";
        QTest::newRow("key word without separator kept")
            << "c"
            << "bearertoken abc" << none << "channel=c status=bearertoken abc";
        QTest::newRow("control characters count as white space")
            << "c" << QStringLiteral("\x1b[31mred\x1b[0m\x07 \u0085end\u0000") << none
            << "channel=c status=[31mred [0m end";
        QTest::newRow("cut keeps a character outside the basic plane whole")
            << "c" << QString(299, u'a') + QStringLiteral("\U0001F600") << none
            << "channel=c status=" + QString(299, u'a') + "...";
        QTest::newRow("non-ascii kept") << "gerät"
                                        << "größe ✓" << none << "channel=gerät status=größe ✓";
    }

    void lineFormat() {
        QFETCH(QString, channel);
        QFETCH(QString, status);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, expected);

        auto log = openLog();
        QCoro::waitFor(log->write(channel, status, error));
        const QStringList lines = readLines(log->path());
        QCOMPARE(lines.size(), 1);

        static const QRegularExpression stamp(
            QStringLiteral("^(\\d{4})-(\\d\\d)-(\\d\\d)T(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})(\\d{3})?Z "));
        const auto match = stamp.match(lines[0]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[0]));
        QVERIFY2(match.captured(8) != QStringLiteral("000"), "zero microseconds are left out");
        const QDateTime when = QDateTime::fromString(lines[0].left(23) + u'Z', Qt::ISODateWithMs);
        QVERIFY(qAbs(when.msecsTo(QDateTime::currentDateTimeUtc())) < 60'000);
        QCOMPARE(lines[0].mid(match.capturedLength()), expected);
    }

    void callQueuesLinesInOrder() {
        auto log = openLog();
        const auto fn = log->fn();
        for (int i = 0; i < 20; ++i)
            fn(QStringLiteral("c"), QString::number(i), std::nullopt);
        QCoro::waitFor(log->trim());
        const QStringList lines = readLines(log->path());
        QCOMPARE(lines.size(), 20);
        for (int i = 0; i < 20; ++i)
            QVERIFY(lines[i].endsWith(QStringLiteral(" status=") + QString::number(i)));
    }

    void trimsAtOpenBeforeTheFirstLine() {
        QVERIFY(QDir().mkpath(_folder));
        writeNumberedLines(_folder + QStringLiteral("/kb-app.log"), 600);
        auto log = openLog();
        QStringList lines = readLines(log->path());
        QCOMPARE(lines.size(), 500);
        QCOMPARE(lines.first(), QStringLiteral("old 101"));
        QCOMPARE(lines.last(), QStringLiteral("old 600"));

        QCoro::waitFor(log->write(QStringLiteral("c"), QStringLiteral("new")));
        lines = readLines(log->path());
        QCOMPARE(lines.size(), 501);
        QCOMPARE(lines[499], QStringLiteral("old 600"));
    }

    void shortFileUntouchedAtOpen() {
        QVERIFY(QDir().mkpath(_folder));
        writeNumberedLines(_folder + QStringLiteral("/kb-app.log"), 500);
        auto log = openLog();
        QCOMPARE(readLines(log->path()).size(), 500);
    }

    // The 50th, 100th, ... successful write trims; a failed write in between is not counted.
    void trimsAfterEveryFiftiethSuccessfulWrite() {
        QVERIFY(QDir().mkpath(_folder));
        const QString path = _folder + QStringLiteral("/kb-app.log");
        writeNumberedLines(path, 500);
        auto log = openLog();
        const auto writeMany = [&](const QString &prefix, int count) {
            for (int i = 1; i < count; ++i)
                log->call(QStringLiteral("c"), prefix + QString::number(i));
            QCoro::waitFor(log->write(QStringLiteral("c"), prefix + QString::number(count)));
        };

        writeMany(QStringLiteral("a"), 49);
        QCOMPARE(readLines(path).size(), 549);

        // Make the next append fail: the log file's place is taken by a folder.
        const QString aside = path + QStringLiteral(".aside");
        QVERIFY(QFile::rename(path, aside));
        QVERIFY(QDir().mkdir(path));
        QCoro::waitFor(log->write(QStringLiteral("c"), QStringLiteral("lost")));
        QVERIFY(QDir().rmdir(path));
        QVERIFY(QFile::rename(aside, path));

        writeMany(QStringLiteral("b"), 1);
        QStringList lines = readLines(path);
        QCOMPARE(lines.size(), 500);
        QVERIFY(lines.last().endsWith(QStringLiteral("status=b1")));
        QVERIFY(!lines.join(u'\n').contains(QStringLiteral("status=lost")));

        writeMany(QStringLiteral("c"), 49);
        QCOMPARE(readLines(path).size(), 549);
        writeMany(QStringLiteral("d"), 1);
        lines = readLines(path);
        QCOMPARE(lines.size(), 500);
        QVERIFY(lines.last().endsWith(QStringLiteral("status=d1")));
    }

    void recreatesDeletedFolder() {
        auto log = openLog();
        QCoro::waitFor(log->write(QStringLiteral("c"), QStringLiteral("first")));
        QVERIFY(QDir(_dir->filePath(QStringLiteral("app"))).removeRecursively());
        QCoro::waitFor(log->write(QStringLiteral("c"), QStringLiteral("second")));
        const QStringList lines = readLines(log->path());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].endsWith(QStringLiteral("status=second")));
    }

    void pendingLinesWrittenBeforeDestruction() {
        QString path;
        {
            auto log = openLog();
            path = log->path();
            for (int i = 0; i < 30; ++i)
                log->call(QStringLiteral("c"), QString::number(i));
        }
        QCOMPARE(readLines(path).size(), 30);
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "tst_applog.moc"
