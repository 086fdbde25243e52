#pragma once

#include "json/json.h"
#include <QString>
#include <optional>

namespace kb::supabase {

// One text frame of the realtime socket: a JSON object with topic, event, ref and payload.
struct RealtimeFrame {
    QString topic;
    QString event;
    std::optional<QString> ref;
    Json payload = Json::object();
};

// Reads a frame from the server. Nothing for a text that is not a JSON object; a topic or event that is
// not text reads as empty (it then matches no channel), a ref that is not text as absent, a missing
// payload as an empty object.
std::optional<RealtimeFrame> readRealtimeFrame(const QString &text);

} // namespace kb::supabase
