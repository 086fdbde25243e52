#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace kb {

// Texts longer than this (after redaction) are cut to it and marked with "...".
constexpr qsizetype logTextLimit = 300;

// Cleans one text for a log line: white space and control characters are collapsed to single blanks
// and trimmed (a line stays one line and shows nothing to a terminal), anything that looks like a
// credential becomes "[redacted]", and a long text is cut, never inside a character.
QString cleanLogText(const QString &text);

// The same cleaned text, as UTF-8, appended to `out`: what a log line holds.
void appendCleanLogText(QByteArray &out, QStringView text);

} // namespace kb
