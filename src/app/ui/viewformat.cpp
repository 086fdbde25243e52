#include "app/ui/viewformat.h"

#include "supabase/apierror.h"

namespace kb {

QString shortDate(const std::optional<QDateTime> &time) {
    if (!time || !time->isValid())
        return {};
    const QDateTime local = time->toLocalTime();
    const QDate date = local.date();
    const QTime clock = local.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(clock.hour(), 2, 10, QLatin1Char('0'))
        .arg(clock.minute(), 2, 10, QLatin1Char('0'));
}

QColor statusColor(const QString &status) {
    static const QStringList green{QStringLiteral("done"), QStringLiteral("approved"),
                                   QStringLiteral("filled"), QStringLiteral("scored")};
    if (green.contains(status))
        return QColor(0x28, 0xBC, 0x5E);
    if (status == QLatin1String("failed") || status == QLatin1String("rejected"))
        return QColor(0xFA, 0x68, 0x63);
    if (status == QLatin1String("awaiting_approval"))
        return QColor(0xD3, 0x8F, 0x00);
    if (status == QLatin1String("archived"))
        return QColor(0x9A, 0x9F, 0xA6);
    return QColor(0x67, 0x9C, 0xFF);
}

QString statusLabel(const QString &status) {
    QString label = status;
    return label.replace(QLatin1Char('_'), QLatin1Char(' '));
}

QString errorMessage(const std::exception &error) {
    if (const auto *api = dynamic_cast<const supabase::ApiError *>(&error)) {
        if (!api->message().isEmpty())
            return api->message();
        // No message from the service: its status is all there is to say.
        return api->status() == 0 ? QStringLiteral("The service could not be reached.")
                                  : QStringLiteral("The service answered HTTP %1.").arg(api->status());
    }
    const QString message = QString::fromUtf8(error.what());
    if (!message.isEmpty())
        return message;
    // Without a message only the kind of failure is known.
    return QStringLiteral("Something went wrong.");
}

QString errorMessage(std::exception_ptr error) {
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return errorMessage(failure);
    } catch (...) {
        return QStringLiteral("Something went wrong.");
    }
}

QString Format::shortDate(const QDateTime &time) const {
    return kb::shortDate(time.isValid() ? std::optional(time) : std::nullopt);
}

} // namespace kb
