#pragma once

// How dates, statuses and errors read on every screen.

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <exception>
#include <optional>

namespace kb {

// "2025-03-05 09:07" in local time; the empty text for no time.
QString shortDate(const std::optional<QDateTime> &time);

// The colour of a status text, by exact match: green for finished or accepted, coral for failed or
// rejected, amber while awaiting approval, grey when archived, blue otherwise.
QColor statusColor(const QString &status);

// A status as a chip shows it: underscores read as blanks.
QString statusLabel(const QString &status);

// The text to show for a failure: its own message when it has a non-empty one, otherwise its text form
// without the first "Exception: ".
QString errorMessage(const std::exception &error);
QString errorMessage(std::exception_ptr error);

// The formatting functions for QML: `Format.shortDate(row.createdAt)`.
class Format : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // An invalid date gives the empty text.
    Q_INVOKABLE QString shortDate(const QDateTime &time) const;
    Q_INVOKABLE QColor statusColor(const QString &status) const { return kb::statusColor(status); }
    Q_INVOKABLE QString statusLabel(const QString &status) const { return kb::statusLabel(status); }
};

} // namespace kb
