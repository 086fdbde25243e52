#include "supabase/realtimeframe.h"

namespace kb::supabase {

namespace {

std::optional<QString> textField(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return toQString(it->get_ref<const std::string &>());
}

} // namespace

std::optional<RealtimeFrame> readRealtimeFrame(const QString &text) {
    Json frame;
    try {
        frame = parseJson(text.toUtf8());
    } catch (const JsonParseError &) {
        return std::nullopt;
    }
    if (!frame.is_object())
        return std::nullopt;
    RealtimeFrame result;
    result.topic = textField(frame, "topic").value_or(QString());
    result.event = textField(frame, "event").value_or(QString());
    result.ref = textField(frame, "ref");
    if (const auto payload = frame.find("payload"); payload != frame.end())
        result.payload = std::move(*payload);
    return result;
}

} // namespace kb::supabase
