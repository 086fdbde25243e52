// The log's text cleaning: the same text as its first form, written with regular expressions, gives;
// one line, no control characters, no credential left, no character cut in half, and cleaning a clean
// (uncut) text again changes nothing.

#include "app/core/logtext.h"
#include "fuzzcheck.h"

#include <QRegularExpression>
#include <algorithm>
#include <vector>

namespace {

bool isValueChar(QChar c) {
    return !c.isSpace() && c != u',' && c != u'"' && c != u'}';
}

bool isSeparator(QChar c) {
    return c == u'=' || c == u':' || c == u'"' || c.isSpace();
}

// Input with an odd first byte is taken as raw UTF-16 code units (lone surrogates included), else as UTF-8.
QString textOf(const uint8_t *data, size_t size) {
    if (size == 0)
        return {};
    if (data[0] & 1)
        return QString(reinterpret_cast<const QChar *>(data + 1), qsizetype((size - 1) / 2));
    return QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
}

bool validUtf16(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return false;
            ++i;
        } else if (text[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

} // namespace

// The cleaning as it was first written, with regular expressions: the hand-written matcher of the
// product must give the same text for every input.
namespace reference {

const QString redacted = QStringLiteral("[redacted]");

// A compact JSON Web Token: every JSON object text starting with {" and a letter encodes to "eyJ".
const QRegularExpression &jwtPattern() {
    static const QRegularExpression re(QStringLiteral("eyJ[A-Za-z0-9_-]{8,}(?:\\.[A-Za-z0-9_-]+)*"));
    return re;
}

// A publishable or secret key of the backend service.
const QRegularExpression &apiKeyPattern() {
    static const QRegularExpression re(QStringLiteral("sb_(?:publishable|secret)_[A-Za-z0-9_-]+"));
    return re;
}

// A credential key word that is followed by a separator.
const QRegularExpression &keyWordPattern() {
    static const QRegularExpression re(
        QStringLiteral("(?:apikey|access_token|refresh_token|authorization|bearer)(?=[=:\"\\s])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

// Replaces the value that follows a key word and one to three separators; the key word and the
// separators stay. A value may itself be a key word ("Authorization: Bearer <token>"), so the value
// after it is redacted too: a key word inside an earlier value still counts, which a plain
// capture-and-replace would miss (PCRE2 has no variable-length look-behind).
QString redactKeyWordValues(const QString &text) {
    std::vector<qsizetype> starts;
    auto it = keyWordPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const qsizetype end = match.capturedEnd();
        qsizetype separators = 0;
        while (separators < 3 && end + separators < text.size() && isSeparator(text[end + separators]))
            ++separators;
        // As many separators as possible, giving back one when no value would follow.
        for (qsizetype n = separators; n >= 1; --n) {
            if (end + n < text.size() && isValueChar(text[end + n])) {
                starts.push_back(end + n);
                break;
            }
        }
    }
    if (starts.empty())
        return text;
    std::sort(starts.begin(), starts.end());

    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    for (const qsizetype start : starts) {
        if (start < copied)
            continue;
        qsizetype end = start;
        while (end < text.size() && isValueChar(text[end]))
            ++end;
        out.append(QStringView(text).sliced(copied, start - copied));
        out.append(redacted);
        copied = end;
    }
    out.append(QStringView(text).sliced(copied));
    return out;
}

// White space, and control characters, which would end a line early or speak to a terminal.
bool isBlank(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control;
}

// Collapses runs of blanks to one space and trims; a text that needs neither is shared, not copied.
QString collapseBlanks(const QString &text) {
    bool previousBlank = true;
    qsizetype clean = 0;
    for (const QChar c : text) {
        const bool blank = isBlank(c);
        if (blank && (previousBlank || c != u' '))
            break;
        previousBlank = blank;
        ++clean;
    }
    if (clean == text.size() && !(previousBlank && !text.isEmpty()))
        return text;
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (isBlank(c)) {
            pendingBlank = !out.isEmpty();
            continue;
        }
        if (pendingBlank)
            out.append(u' ');
        pendingBlank = false;
        out.append(c);
    }
    return out;
}

QString referenceClean(const QString &text) {
    QString cleaned = collapseBlanks(text);
    if (cleaned.contains(QLatin1String("eyJ")))
        cleaned.replace(jwtPattern(), redacted);
    if (cleaned.contains(QLatin1String("sb_")))
        cleaned.replace(apiKeyPattern(), redacted);
    cleaned = redactKeyWordValues(cleaned);
    if (cleaned.size() > kb::logTextLimit) {
        qsizetype cut = kb::logTextLimit;
        // A character outside the basic plane is two code units: it is kept whole or not at all.
        if (cleaned[cut - 1].isHighSurrogate() && cleaned[cut].isLowSurrogate())
            --cut;
        cleaned.truncate(cut);
        cleaned.append(QLatin1String("..."));
    }
    return cleaned;
}

} // namespace reference

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QRegularExpression jwt(QStringLiteral("eyJ[A-Za-z0-9_-]{8,}"));
    static const QRegularExpression apiKey(QStringLiteral("sb_(?:publishable|secret)_[A-Za-z0-9_-]"));
    static const QRegularExpression keyWord(
        QStringLiteral("(?:apikey|access_token|refresh_token|authorization|bearer)(?=[=:\"\\s])"),
        QRegularExpression::CaseInsensitiveOption);
    const QString input = textOf(data, size);
    const QString cleaned = kb::cleanLogText(input);
    // The regular expressions match nothing in a text with an unpaired surrogate, so the first form let
    // credentials through there; the product redacts them in such a text too.
    if (validUtf16(input)) {
        const QString expected = reference::referenceClean(input);
        KB_FUZZ_CHECK(cleaned == expected, cleaned + QStringLiteral(" | expected ") + expected);
    }
    QByteArray line("x=");
    kb::appendCleanLogText(line, input);
    KB_FUZZ_CHECK(line == "x=" + cleaned.toUtf8(), cleaned);

    const bool cut = cleaned.size() > kb::logTextLimit;
    KB_FUZZ_CHECK(cleaned.size() <= kb::logTextLimit + 3, cleaned);
    KB_FUZZ_CHECK(!cut || cleaned.endsWith(QLatin1String("...")), cleaned);
    const QString body = cut ? cleaned.chopped(3) : cleaned;
    for (qsizetype i = 0; i < cleaned.size(); ++i) {
        const QChar c = cleaned[i];
        KB_FUZZ_CHECK(c == u' ' || !(c.isSpace() || c.category() == QChar::Other_Control),
                      QStringLiteral("blank U+%1 at %2: %3")
                          .arg(uint(c.unicode()), 4, 16, QChar(u'0'))
                          .arg(i)
                          .arg(cleaned));
        KB_FUZZ_CHECK(!(c == u' ' && (i == 0 || cleaned[i - 1] == u' ')), cleaned);
    }
    KB_FUZZ_CHECK(cut || !cleaned.endsWith(u' '), cleaned);
    if (validUtf16(input))
        KB_FUZZ_CHECK(validUtf16(cleaned), cleaned);

    KB_FUZZ_CHECK(!jwt.match(body).hasMatch(), cleaned);
    KB_FUZZ_CHECK(!apiKey.match(body).hasMatch(), cleaned);
    // Every value after a key word and its separators is "[redacted]" (or the part of it before a cut).
    auto it = keyWord.globalMatch(body);
    while (it.hasNext()) {
        const auto match = it.next();
        qsizetype at = match.capturedEnd();
        const qsizetype separatorsEnd = std::min(at + 3, body.size());
        while (at < separatorsEnd && isSeparator(body[at]))
            ++at;
        if (at == match.capturedEnd() || at >= body.size() || !isValueChar(body[at]))
            continue;
        qsizetype end = at;
        while (end < body.size() && isValueChar(body[end]))
            ++end;
        const QStringView value = QStringView(body).sliced(at, end - at);
        KB_FUZZ_CHECK(value == u"[redacted]" ||
                          (cut && end == body.size() && QStringView(u"[redacted]").startsWith(value)),
                      QStringLiteral("value %1 in %2").arg(value.toString(), cleaned));
    }

    if (!cut)
        KB_FUZZ_CHECK(kb::cleanLogText(cleaned) == cleaned,
                      cleaned + QStringLiteral(" | ") + kb::cleanLogText(cleaned));
    return 0;
}
