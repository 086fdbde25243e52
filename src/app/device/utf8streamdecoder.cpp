#include "app/device/utf8streamdecoder.h"

#include <QStringDecoder>

namespace kb {

namespace {

// Length of the sequence that a lead byte starts; 0 for a byte that cannot start one.
int sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Number of bytes at the end of `bytes` that begin a character whose remaining bytes are still to come.
qsizetype incompleteTail(const QByteArray &bytes) {
    const qsizetype size = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80)
            continue; // continuation byte: keep looking for the lead byte
        const int length = sequenceLength(byte);
        return length > back ? back : 0;
    }
    return 0;
}

} // namespace

void Utf8StreamDecoder::feed(const QByteArray &bytes) {
    if (_error || bytes.isEmpty())
        return;
    QByteArray data = _pending + bytes;
    const qsizetype keep = incompleteTail(data);
    _pending = data.right(keep);
    data.chop(keep);
    // Every piece is decoded on its own, so a byte-order mark inside the stream is kept as a character.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString decoded = decoder.decode(data);
    if (decoder.hasError()) {
        _error = true;
        _pending.clear();
        return;
    }
    _text += decoded;
}

void Utf8StreamDecoder::finish() {
    if (!_pending.isEmpty())
        _error = true;
    _pending.clear();
}

} // namespace kb
