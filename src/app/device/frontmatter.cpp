#include "app/device/frontmatter.h"

#include <QRegularExpression>
#include <QStringList>

namespace kb {

std::optional<QString> frontmatterName(QString text) {
    static const QRegularExpression namePattern(QStringLiteral("^name:\\s*(.+?)\\s*$"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QStringList lines = text.split(u'\n');
    if (lines.isEmpty() || lines.first().trimmed() != QStringLiteral("---"))
        return std::nullopt;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        if (line.trimmed() == QStringLiteral("---"))
            break;
        const QRegularExpressionMatch match = namePattern.match(line);
        if (!match.hasMatch())
            continue;
        QString name = match.captured(1);
        if (name.startsWith(u'"') || name.startsWith(u'\''))
            name.remove(0, 1);
        if (name.endsWith(u'"') || name.endsWith(u'\''))
            name.chop(1);
        // A value of quotes or blanks only names nothing that `claude` could select.
        if (name.trimmed().isEmpty())
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

} // namespace kb
