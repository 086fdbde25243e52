#include "app/data/supabaseauthapi.h"
#include "app/ui/viewformat.h"
#include "supabase/apierror.h"

#include <QTest>

using namespace kb;

Q_DECLARE_METATYPE(std::exception_ptr)

class TestViewFormat : public QObject {
    Q_OBJECT

private slots:
    void shortDate_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QDateTime() << QString();
        QTest::newRow("UTC shown as local winter time")
            << QDateTime(QDate(2025, 3, 5), QTime(8, 7, 59), Qt::UTC) << QStringLiteral("2025-03-05 09:07");
        QTest::newRow("UTC shown as local summer time, next day")
            << QDateTime(QDate(2025, 7, 31), QTime(22, 30), Qt::UTC) << QStringLiteral("2025-08-01 00:30");
        QTest::newRow("local time, small year without leading zeros")
            << QDateTime(QDate(987, 1, 2), QTime(3, 4), Qt::LocalTime) << QStringLiteral("987-01-02 03:04");
    }
    void shortDate() {
        QFETCH(QDateTime, time);
        QFETCH(QString, expected);
        QCOMPARE(kb::shortDate(time.isValid() ? std::optional(time) : std::nullopt), expected);
        QCOMPARE(Format().shortDate(time), expected);
    }

    void statusColor_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("colour");
        for (const char *status : {"done", "approved", "filled", "scored"})
            QTest::newRow(status) << status << "#28bc5e";
        QTest::newRow("failed") << "failed"
                                << "#fa6863";
        QTest::newRow("rejected") << "rejected"
                                  << "#fa6863";
        QTest::newRow("awaiting_approval") << "awaiting_approval"
                                           << "#d38f00";
        QTest::newRow("archived") << "archived"
                                  << "#9a9fa6";
        QTest::newRow("running") << "running"
                                 << "#679cff";
        QTest::newRow("empty") << ""
                               << "#679cff";
        QTest::newRow("case differs") << "Done"
                                      << "#679cff";
        QTest::newRow("blank around") << " failed"
                                      << "#679cff";
    }
    void statusColor() {
        QFETCH(QString, status);
        QFETCH(QString, colour);
        QCOMPARE(kb::statusColor(status).name(), colour);
    }

    void statusLabelReadsUnderscoresAsBlanks() {
        QCOMPARE(statusLabel(QStringLiteral("awaiting_approval")), QStringLiteral("awaiting approval"));
        QCOMPARE(statusLabel(QStringLiteral("a__b_")), QStringLiteral("a  b "));
    }

    void errorMessage_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("expected");
        const QString busy =
            QStringLiteral("Port 53682 is busy. Close the other sign-in window and try again.");
        QTest::newRow("sign-in error word for word")
            << std::make_exception_ptr(SignInError(busy.toStdString())) << busy;
        QTest::newRow("service message")
            << std::make_exception_ptr(supabase::ApiError(409, QStringLiteral("duplicate key value")))
            << QStringLiteral("duplicate key value");
        QTest::newRow("service without a message")
            << std::make_exception_ptr(supabase::ApiError(503, QString()))
            << QStringLiteral("The service answered HTTP 503.");
        QTest::newRow("service not reached") << std::make_exception_ptr(supabase::ApiError(0, QString()))
                                             << QStringLiteral("The service could not be reached.");
        QTest::newRow("plain message") << std::make_exception_ptr(std::runtime_error("Name is taken"))
                                       << QStringLiteral("Name is taken");
        QTest::newRow("empty message")
            << std::make_exception_ptr(std::runtime_error("")) << QStringLiteral("Something went wrong.");
        QTest::newRow("not an exception")
            << std::make_exception_ptr(42) << QStringLiteral("Something went wrong.");
    }
    void errorMessage() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, expected);
        QCOMPARE(kb::errorMessage(error), expected);
    }
};

int main(int argc, char **argv) {
    // A zone with an offset and summer time, so a UTC time cannot pass for local time.
    qputenv("TZ", "Europe/Berlin");
    QCoreApplication app(argc, argv);
    TestViewFormat test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_viewformat.moc"
