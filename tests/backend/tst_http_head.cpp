// The gateway's request head reader on its own: what it accepts and what it refuses, row by row.

#include "gateway/http.h"

#include <QTest>

using namespace kb::gateway;

class TestHttpHead : public QObject {
    Q_OBJECT

private slots:
    void refusesMalformedHeads_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status");
        const QByteArray line = "GET /rest/v1/kbs HTTP/1.1\r\n";
        const QByteArray host = "Host: 127.0.0.1\r\n";
        // Heads as the reader gets them: without the empty line that ends them.
        auto head = [&](const QByteArray &fields) { return line + host + fields; };
        QTest::newRow("duplicate Content-Length") << head("Content-Length: 3\r\nContent-Length: 3") << 400;
        QTest::newRow("differing Content-Length") << head("Content-Length: 3\r\nContent-Length: 30") << 400;
        QTest::newRow("Content-Length list") << head("Content-Length: 3, 3") << 400;
        QTest::newRow("signed Content-Length") << head("Content-Length: +3") << 400;
        QTest::newRow("Content-Length with a blank inside") << head("Content-Length: 3 0") << 400;
        QTest::newRow("white space before the colon") << head("Content-Length : 3") << 400;
        QTest::newRow("tab before the colon") << head("Accept\t: */*") << 400;
        QTest::newRow("line without a colon") << head("Accept */*") << 400;
        QTest::newRow("folded line") << head("Accept: a\r\n b") << 400;
        QTest::newRow("bare LF between fields") << head("Accept: a\nX-A: b") << 400;
        QTest::newRow("bare LF after the request line") << QByteArray("GET / HTTP/1.1\nHost: x") << 400;
        QTest::newRow("bare CR") << head("Accept: a\rX-A: b") << 400;
        QTest::newRow("control character in a value") << head(QByteArray("X-A: a\0b", 8)) << 400;
        QTest::newRow("empty name") << head(": value") << 400;
        QTest::newRow("two Host fields") << line + host + host.chopped(2) << 400;
        QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET / HTTP/1.1\r\nAccept: */*") << 400;
        QTest::newRow("Transfer-Encoding with Content-Length")
            << head("Transfer-Encoding: chunked\r\nContent-Length: 3") << 400;
        QTest::newRow("Transfer-Encoding") << head("Transfer-Encoding: chunked") << 411;
        QTest::newRow("two blanks in the request line") << QByteArray("GET  / HTTP/1.1\r\nHost: x") << 400;
        QTest::newRow("no version") << QByteArray("GET /\r\nHost: x") << 400;
        QTest::newRow("lower-case version") << QByteArray("GET / http/1.1\r\nHost: x") << 400;
        QTest::newRow("other version") << QByteArray("GET / HTTP/2.0\r\nHost: x") << 505;
        QTest::newRow("method with a slash") << QByteArray("G/T / HTTP/1.1\r\nHost: x") << 400;
        QTest::newRow("too many fields") << head(QByteArray("X-A: a\r\n").repeated(100) + "X-B: b") << 431;
    }
    void refusesMalformedHeads() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        HttpRequest request;
        QByteArray reason;
        QCOMPARE(parseRequestHead(head, &request, &reason), status);
        QVERIFY(!reason.isEmpty());
    }

    void acceptsWellFormedHeads_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("blanks around a value") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nAccept: \t */* \t")
                                               << QByteArray("accept") << QByteArray("*/*");
        QTest::newRow("names in any case") << QByteArray("GET / HTTP/1.1\r\nHOST: x\r\nX-Thing: 1")
                                           << QByteArray("x-thing") << QByteArray("1");
        QTest::newRow("repeated field joined")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nAccept: a\r\nAccept: b") << QByteArray("accept")
            << QByteArray("a, b");
        QTest::newRow("empty line before the request line")
            << QByteArray("\r\nGET / HTTP/1.1\r\nHost: x") << QByteArray("host") << QByteArray("x");
        QTest::newRow("empty repeat adds no element")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nAccept: a\r\nAccept:") << QByteArray("accept")
            << QByteArray("a");
        QTest::newRow("repeat after an empty field")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nAccept: \r\nAccept: b") << QByteArray("accept")
            << QByteArray("b");
        QTest::newRow("HTTP/1.0 without Host")
            << QByteArray("GET / HTTP/1.0\r\nAccept: a") << QByteArray("accept") << QByteArray("a");
        QTest::newRow("empty value") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-Empty:")
                                     << QByteArray("x-empty") << QByteArray("");
        QTest::newRow("bytes past ASCII in a value")
            << QByteArray("GET / HTTP/1.1\r\nHost: x\r\nX-Name: J\xc3\xbcrgen") << QByteArray("x-name")
            << QByteArray("J\xc3\xbcrgen");
    }
    void acceptsWellFormedHeads() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        HttpRequest request;
        QByteArray reason;
        QCOMPARE(parseRequestHead(head, &request, &reason), 0);
        QCOMPARE(request.header(header), value);
        QCOMPARE(request.method, QByteArray("GET"));
    }

    // The end of a head found as its bytes arrive, in pieces of any size: at the right place, no sooner
    // (not inside a CRLF pair split over two pieces) and with each byte looked at once, so a 16 KiB head
    // sent a byte per packet is read in 16 Ki steps of one byte, not in 16 Ki rereads of all it has.
    void headEndIsFoundLookingAtEachByteOnce_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("piece");  // bytes per arrival
        QTest::addColumn<int>("result"); // HeadScanner::Result
        QTest::addColumn<int>("end");    // head end, or the arrivals' length at which the scan gave up
        const QByteArray start = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        const QByteArray big = start + QByteArray(16 * 1024, 'a');
        const int complete = int(HeadScanner::Result::complete);
        QTest::newRow("16 KiB byte by byte") << big + "\r\n\r\nnext" << 1 << complete << int(big.size());
        QTest::newRow("16 KiB in odd pieces") << big + "\r\n\r\nnext" << 7 << complete << int(big.size());
        QTest::newRow("16 KiB whole") << big + "\r\n\r\n"
                                      << int(big.size() + 4) << complete << int(big.size());
        QTest::newRow("CRLF pairs across pieces") << start + "a\r\nX-B: b\r\n\r\n"
                                                  << 2 << complete << int(start.size() + 9);
        QTest::newRow("bare LF byte by byte")
            << start + "a\n\nmore" << 1 << int(HeadScanner::Result::bareLf) << int(start.size() + 3);
        QTest::newRow("too large") << big + QByteArray(20 * 1024, 'a') << 512
                                   << int(HeadScanner::Result::tooLarge) << 32 * 1024 + 512;
    }
    void headEndIsFoundLookingAtEachByteOnce() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, piece);
        QFETCH(int, result);
        QFETCH(int, end);
        constexpr qsizetype maxBytes = 32 * 1024;
        const int complete = int(HeadScanner::Result::complete);
        HeadScanner scanner;
        QByteArray received;
        HeadScanner::Result outcome = HeadScanner::Result::incomplete;
        while (outcome == HeadScanner::Result::incomplete && received.size() < bytes.size()) {
            received += bytes.mid(received.size(), piece);
            outcome = scanner.scan(received, maxBytes);
        }
        QCOMPARE(int(outcome), result);
        if (int(outcome) == complete)
            QCOMPARE(int(scanner.headEnd()), end);
        else
            QVERIFY2(received.size() <= end, qPrintable(QString::number(received.size())));
        QVERIFY2(scanner.bytesExamined() <= received.size(),
                 qPrintable(
                     QString("%1 bytes looked at for %2").arg(scanner.bytesExamined()).arg(received.size())));
        // The next head on the same connection is looked for from its own start.
        scanner.reset();
        QCOMPARE(int(scanner.scan("GET / HTTP/1.1\r\nHost: x\r\n\r\n", maxBytes)), complete);
        QCOMPARE(int(scanner.headEnd()), 23);
    }

    void requestLineIsDecoded() {
        HttpRequest request;
        QByteArray reason;
        QCOMPARE(parseRequestHead("PATCH /rest/v1/a%20b?x=1&y=a+b HTTP/1.1\r\nHost: h", &request, &reason),
                 0);
        QCOMPARE(request.method, QByteArray("PATCH"));
        QCOMPARE(request.path, QStringLiteral("/rest/v1/a b"));
        QCOMPARE(request.rawQuery, QByteArray("x=1&y=a+b"));
        QCOMPARE(queryValue(request.query, "y"), QStringLiteral("a b"));
    }
};

QTEST_APPLESS_MAIN(TestHttpHead)
#include "tst_http_head.moc"
