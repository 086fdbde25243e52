// The gateway's request head reader: a head it accepts has a well-formed request line and fields, and
// writing the request back out and reading it again gives the same request.

#include "fuzzcheck.h"
#include "gateway/http.h"

#include <QUrl>

using kb::gateway::HeadScanner;
using kb::gateway::HttpRequest;

namespace {

QString describe(const HttpRequest &request) {
    QString text = QString::fromLatin1(request.method + ' ' + request.version + ' ') + request.path + u'?' +
                   QString::fromLatin1(request.rawQuery);
    QList<QByteArray> names = request.headers.keys();
    std::sort(names.begin(), names.end());
    for (const QByteArray &name : names)
        text += u'\n' + QString::fromLatin1(name + ": " + request.headers.value(name));
    return text;
}

bool isTokenText(const QByteArray &text) {
    static const QByteArray extra = "!#$%&'*+-.^_`|~";
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && !extra.contains(c))
            return false;
    }
    return true;
}

// The end of a head, looked for as the bytes arrive in pieces (of 1 to 16 bytes, by the input's first
// byte), is where a search of all the bytes at once finds it, and each byte is looked at once.
void checkPiecewiseScan(const QByteArray &bytes) {
    using Result = HeadScanner::Result;
    const qsizetype piece = bytes.isEmpty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 16;
    HeadScanner scanner;
    QByteArray received;
    Result result = Result::incomplete;
    while (result == Result::incomplete && received.size() < bytes.size()) {
        received += bytes.mid(received.size(), piece);
        result = scanner.scan(received, 32 * 1024);
    }
    // Which LF decides: the last of "\r\n\r\n" or the second of "\n\n", whichever comes first.
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    const qsizetype bareLf = bytes.indexOf("\n\n");
    const QString detail = QString::number(int(result)) + u' ' + QString::number(piece);
    if (result == Result::complete)
        KB_FUZZ_CHECK(scanner.headEnd() == end && (bareLf < 0 || bareLf + 1 > end + 3), detail);
    else if (result == Result::bareLf)
        KB_FUZZ_CHECK(bareLf >= 0 && (end < 0 || bareLf + 1 < end + 3), detail);
    else if (result == Result::incomplete)
        KB_FUZZ_CHECK(end < 0 && bareLf < 0, detail);
    else
        KB_FUZZ_CHECK(received.size() > 32 * 1024, detail);
    KB_FUZZ_CHECK(scanner.bytesExamined() == received.size(), detail);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray head = kb::fuzz::bytes(data, size);
    checkPiecewiseScan(head);
    HttpRequest request;
    QByteArray reason;
    const int status = kb::gateway::parseRequestHead(head, &request, &reason);
    KB_FUZZ_CHECK(status == 0 || status == 400 || status == 411 || status == 431 || status == 505,
                  QString::number(status));
    KB_FUZZ_CHECK(status == 0 || !reason.isEmpty(), QString::number(status));
    if (status != 0)
        return 0;

    KB_FUZZ_CHECK(isTokenText(request.method), describe(request));
    KB_FUZZ_CHECK(request.version == "HTTP/1.1" || request.version == "HTTP/1.0", describe(request));
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        KB_FUZZ_CHECK(isTokenText(it.key()) && it.key() == it.key().toLower(), describe(request));
        for (const char c : it.value())
            KB_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', describe(request));
    }
    const QByteArray length = request.header("content-length");
    if (request.headers.contains("content-length")) {
        bool ok = false;
        KB_FUZZ_CHECK(length.toLongLong(&ok) >= 0 && ok, describe(request));
    }
    KB_FUZZ_CHECK(!request.headers.contains("transfer-encoding"), describe(request));

    // The same request written out plainly reads back the same.
    QByteArray again = request.method + ' ' + QUrl::toPercentEncoding(request.path, "/");
    if (!request.rawQuery.isNull())
        again += '?' + request.rawQuery;
    again += ' ' + request.version;
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it)
        again += "\r\n" + it.key() + ": " + it.value();
    HttpRequest reread;
    const int rereadStatus = kb::gateway::parseRequestHead(again, &reread, &reason);
    KB_FUZZ_CHECK(rereadStatus == 0, QString::fromLatin1(reason + '\n' + again));
    KB_FUZZ_CHECK(describe(reread) == describe(request),
                  describe(request) + QStringLiteral("\n----\n") + describe(reread));
    KB_FUZZ_CHECK(reread.query == request.query, describe(request));
    return 0;
}
