// The device agent's decoder of a process's output, fed in pieces of the sizes the input's first byte
// picks, must give what one strict decoding of the whole stream gives: the same text, or an error.

#include "app/device/utf8streamdecoder.h"
#include "fuzzcheck.h"

#include <QStringDecoder>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned pattern = data[0];
    const QByteArray stream = kb::fuzz::bytes(data + 1, size - 1);

    kb::Utf8StreamDecoder pieces;
    qsizetype at = 0;
    for (unsigned i = 0; at < stream.size(); ++i) {
        const qsizetype length = 1 + (pattern >> (i % 6) & 3) * (1 + i % 3);
        pieces.feed(stream.mid(at, length));
        at += length;
    }
    pieces.finish();

    QStringDecoder whole(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString expected = whole.decode(stream);
    KB_FUZZ_CHECK(
        pieces.hasError() == whole.hasError(),
        QStringLiteral("pieces error %1, whole error %2").arg(pieces.hasError()).arg(whole.hasError()));
    if (!whole.hasError())
        KB_FUZZ_CHECK(pieces.text() == expected, pieces.text() + QStringLiteral(" | ") + expected);
    return 0;
}
