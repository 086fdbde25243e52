#pragma once

#include <QByteArray>
#include <QString>

namespace kb {

// Decodes a byte stream that arrives in pieces as strict UTF-8. A character split over two pieces is
// held back until its last byte arrives; malformed input, or a character cut off by the end of the
// stream, is an error instead of a silent replacement character.
class Utf8StreamDecoder {
public:
    // Decodes the complete characters of `bytes` (plus what an earlier piece left over) and appends
    // them to the text. After an error further input is ignored.
    void feed(const QByteArray &bytes);
    // Marks the end of the stream; an unfinished character then counts as an error.
    void finish();

    const QString &text() const { return _text; }
    bool hasError() const { return _error; }

private:
    QString _text;
    QByteArray _pending;
    bool _error = false;
};

} // namespace kb
