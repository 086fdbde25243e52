#include "app/ui/devices/commandresult.h"

namespace kb {

namespace {

QString cut(const QString &text, std::optional<qsizetype> limit) {
    if (!limit || text.size() <= *limit)
        return text;
    qsizetype end = *limit;
    // Never split a character made of two UTF-16 units.
    if (end > 0 && text.at(end - 1).isHighSurrogate())
        --end;
    return text.left(end) + QStringLiteral("...");
}

QString jsonCode(const Json &value) {
    return QString::fromUtf8(toJsonBytes(value));
}

} // namespace

QString commandResultText(const DeviceCommand &command, std::optional<qsizetype> limit) {
    if (!command.result)
        return {};
    const Json &result = **command.result;
    if (const auto error = result.find("error"); error != result.end() && !error->is_null())
        return jsonText(*error);
    if (command.kind != QLatin1String("run_research"))
        return jsonCode(result);
    static const Json missing;
    const auto found = result.find("output");
    const Json &output = found == result.end() ? missing : *found;
    if (output.is_object()) {
        if (const auto answer = output.find("result"); answer != output.end() && !answer->is_null())
            return cut(jsonText(*answer), limit);
    }
    return cut(jsonCode(output), limit);
}

} // namespace kb
