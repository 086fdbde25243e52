#include "plugincall.h"

namespace kb::plugins {

std::optional<Json> callArguments(const char *argumentsJson) {
    try {
        Json arguments = parseJson(QByteArray(argumentsJson ? argumentsJson : ""));
        if (arguments.is_object())
            return arguments;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

std::optional<QString> textArgument(const Json &arguments, const char *name) {
    const auto member = arguments.find(name);
    if (member == arguments.end() || !member->is_string())
        return std::nullopt;
    return toQString(member->get<std::string>());
}

void succeed(KbMethodCallRef call, const Json &result) {
    KbMethodCallSucceed(call, toJsonBytes(result).constData());
}

} // namespace kb::plugins
