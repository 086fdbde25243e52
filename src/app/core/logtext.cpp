#include "app/core/logtext.h"

#include <QVarLengthArray>
#include <algorithm>

namespace kb {

namespace {

// Every step works on UTF-16 code units in a buffer on the stack (it grows on the heap only for long
// texts), so cleaning one text for a log line allocates nothing but the line it is written into. The
// patterns are matched by hand: a regular expression costs a match object and a copy of the text per
// call, which was most of a log call's time.
using Units = QVarLengthArray<char16_t, 512>;

constexpr char16_t redactedText[] = u"[redacted]";
constexpr qsizetype redactedSize = sizeof(redactedText) / sizeof(char16_t) - 1;

void appendRedacted(Units &out) {
    out.append(redactedText, redactedSize);
}

// White space, and control characters, which would end a line early or speak to a terminal.
bool isBlank(char16_t c) {
    if (c < 0x80)
        return c <= 0x20 || c == 0x7f;
    const QChar q(c);
    return q.isSpace() || q.category() == QChar::Other_Control;
}

bool isSpace(char16_t c) {
    return c < 0x80 ? (c == u' ' || (c >= 0x09 && c <= 0x0d)) : QChar(c).isSpace();
}

bool isSeparator(char16_t c) {
    return c == u'=' || c == u':' || c == u'"' || isSpace(c);
}

bool isValueChar(char16_t c) {
    return !isSpace(c) && c != u',' && c != u'"' && c != u'}';
}

// The characters of a token or key: [A-Za-z0-9_-].
bool isTokenChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'-';
}

// Runs of blanks become one space; blanks at either end go.
void collapseBlanks(QStringView text, Units &out) {
    out.reserve(text.size());
    const char16_t *units = reinterpret_cast<const char16_t *>(text.data());
    const qsizetype size = text.size();
    qsizetype at = 0;
    while (at < size) {
        while (at < size && isBlank(units[at]))
            ++at;
        const qsizetype start = at;
        while (at < size && !isBlank(units[at]))
            ++at;
        if (at == start)
            break;
        if (!out.isEmpty())
            out.append(u' ');
        out.append(units + start, at - start);
    }
}

bool startsWith(const Units &text, qsizetype at, const char16_t *literal, qsizetype size) {
    return at + size <= text.size() && std::equal(literal, literal + size, text.data() + at);
}

// The end of a compact JSON Web Token starting at `at` ("eyJ", at least eight token characters, then
// any number of dot-separated parts), or -1. Every JSON object text starting with {" and a letter
// encodes to "eyJ".
qsizetype jwtEnd(const Units &text, qsizetype at) {
    if (!startsWith(text, at, u"eyJ", 3))
        return -1;
    qsizetype end = at + 3;
    while (end < text.size() && isTokenChar(text[end]))
        ++end;
    if (end - (at + 3) < 8)
        return -1;
    while (end + 1 < text.size() && text[end] == u'.' && isTokenChar(text[end + 1])) {
        end += 2;
        while (end < text.size() && isTokenChar(text[end]))
            ++end;
    }
    return end;
}

// The end of a publishable or secret key of the backend service starting at `at`, or -1.
qsizetype apiKeyEnd(const Units &text, qsizetype at) {
    if (!startsWith(text, at, u"sb_", 3))
        return -1;
    qsizetype end = at + 3;
    if (startsWith(text, end, u"publishable_", 12))
        end += 12;
    else if (startsWith(text, end, u"secret_", 7))
        end += 7;
    else
        return -1;
    const qsizetype valueStart = end;
    while (end < text.size() && isTokenChar(text[end]))
        ++end;
    return end > valueStart ? end : -1;
}

// Replaces every match of `matchEnd` by "[redacted]"; false (and `out` untouched) when there is none.
// `first` is the character every match starts with.
bool redact(const Units &text, char16_t first, qsizetype (*matchEnd)(const Units &, qsizetype), Units &out) {
    qsizetype copied = 0;
    bool found = false;
    for (qsizetype at = 0; at + 3 <= text.size();) {
        const qsizetype end = text[at] == first ? matchEnd(text, at) : -1;
        if (end < 0) {
            ++at;
            continue;
        }
        if (!found)
            out.reserve(text.size());
        found = true;
        out.append(text.data() + copied, at - copied);
        appendRedacted(out);
        copied = at = end;
    }
    if (found)
        out.append(text.data() + copied, text.size() - copied);
    return found;
}

// Whether `c` is the lower-case ASCII letter `letter` in any case, as a case-blind match under Unicode
// rules sees it (the Kelvin sign is a k, the long s an s).
bool sameLetter(char16_t c, char16_t letter) {
    if (c == letter || (letter >= u'a' && letter <= u'z' && c == letter - 32))
        return true;
    return (letter == u'k' && c == 0x212a) || (letter == u's' && c == 0x017f);
}

bool keyWordAt(const Units &text, qsizetype at, const char16_t *word, qsizetype size) {
    if (at + size > text.size())
        return false;
    for (qsizetype i = 0; i < size; ++i) {
        if (!sameLetter(text[at + i], word[i]))
            return false;
    }
    return true;
}

// The end of a credential key word at `at` that a separator follows (=, :, " or white space), or -1.
qsizetype keyWordEnd(const Units &text, qsizetype at) {
    struct Word {
        const char16_t *text;
        qsizetype size;
    };
    static constexpr Word words[] = {{u"apikey", 6},
                                     {u"access_token", 12},
                                     {u"refresh_token", 13},
                                     {u"authorization", 13},
                                     {u"bearer", 6}};
    const char16_t first = text[at] | 0x20;
    if (first != u'a' && first != u'r' && first != u'b')
        return -1;
    for (const Word &word : words) {
        if (!keyWordAt(text, at, word.text, word.size))
            continue;
        const qsizetype end = at + word.size;
        if (end < text.size()) {
            const char16_t next = text[end];
            if (next == u'=' || next == u':' || next == u'"' || next == u' ' ||
                (next >= 0x09 && next <= 0x0d))
                return end;
        }
        return -1; // the words do not start one another
    }
    return -1;
}

// Replaces the value that follows a key word and one to three separators; the key word and the
// separators stay. A value may itself be a key word ("Authorization: Bearer <token>"), so the value
// after it is redacted too: a key word inside an earlier value still counts. False (and `out`
// untouched) when there is nothing to replace.
bool redactKeyWordValues(const Units &text, Units &out) {
    QVarLengthArray<qsizetype, 16> starts;
    for (qsizetype at = 0; at < text.size();) {
        const qsizetype end = keyWordEnd(text, at);
        if (end < 0) {
            ++at;
            continue;
        }
        qsizetype separators = 0;
        while (separators < 3 && end + separators < text.size() && isSeparator(text[end + separators]))
            ++separators;
        // As many separators as possible, giving back one when no value would follow.
        for (qsizetype n = separators; n >= 1; --n) {
            if (end + n < text.size() && isValueChar(text[end + n])) {
                starts.append(end + n);
                break;
            }
        }
        at = end;
    }
    if (starts.isEmpty())
        return false;
    std::sort(starts.begin(), starts.end());

    out.reserve(text.size());
    qsizetype copied = 0;
    for (const qsizetype start : starts) {
        if (start < copied)
            continue;
        qsizetype end = start;
        while (end < text.size() && isValueChar(text[end]))
            ++end;
        out.append(text.data() + copied, start - copied);
        appendRedacted(out);
        copied = end;
    }
    out.append(text.data() + copied, text.size() - copied);
    return true;
}

// The cleaned text, cut to the limit with "..." when it is longer; `view` points into one of the
// buffers.
struct Cleaned {
    Units collapsed;
    Units withoutTokens;
    Units withoutKeys;
    Units withoutValues;
    QStringView view;
    bool cut = false;
};

void clean(QStringView text, Cleaned &c) {
    collapseBlanks(text, c.collapsed);
    const Units *current = &c.collapsed;
    // Tokens first, then keys: a key that holds something shaped like a token keeps its head.
    if (redact(*current, u'e', jwtEnd, c.withoutTokens))
        current = &c.withoutTokens;
    if (redact(*current, u's', apiKeyEnd, c.withoutKeys))
        current = &c.withoutKeys;
    if (redactKeyWordValues(*current, c.withoutValues))
        current = &c.withoutValues;
    qsizetype size = current->size();
    if (size > logTextLimit) {
        size = logTextLimit;
        // A character outside the basic plane is two code units: it is kept whole or not at all.
        if (QChar::isHighSurrogate((*current)[size - 1]) && QChar::isLowSurrogate((*current)[size]))
            --size;
        c.cut = true;
    }
    c.view = QStringView(current->data(), size);
}

} // namespace

QString cleanLogText(const QString &text) {
    Cleaned c;
    clean(text, c);
    QString out;
    out.reserve(c.view.size() + (c.cut ? 3 : 0));
    out.append(c.view);
    if (c.cut)
        out.append(QLatin1String("..."));
    return out;
}

void appendCleanLogText(QByteArray &out, QStringView text) {
    Cleaned c;
    clean(text, c);
    const QStringView view = c.view;
    // UTF-8 by hand for the usual text, straight into the line; one with surrogates goes through Qt's
    // encoder, which also decides what an unpaired one becomes.
    const qsizetype base = out.size();
    out.resize(base + 3 * view.size() + 3);
    char *p = out.data() + base;
    qsizetype i = 0;
    for (; i < view.size(); ++i) {
        const char16_t u = view[i].unicode();
        if (u < 0x80) {
            *p++ = char(u);
        } else if (u < 0x800) {
            *p++ = char(0xc0 | (u >> 6));
            *p++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u > 0xdfff) {
            *p++ = char(0xe0 | (u >> 12));
            *p++ = char(0x80 | ((u >> 6) & 0x3f));
            *p++ = char(0x80 | (u & 0x3f));
        } else {
            break;
        }
    }
    out.resize(p - out.data());
    if (i < view.size())
        out.append(view.sliced(i).toUtf8());
    if (c.cut)
        out.append("...", 3);
}

} // namespace kb
