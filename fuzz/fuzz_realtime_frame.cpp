// The realtime socket's frame reader: any text either is no frame or reads into one, and the frame
// written back out reads the same.

#include "fuzzcheck.h"
#include "supabase/realtimeframe.h"

using namespace kb;
using kb::supabase::RealtimeFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = QString::fromUtf8(kb::fuzz::bytes(data, size));
    const std::optional<RealtimeFrame> frame = supabase::readRealtimeFrame(text);
    if (!frame)
        return 0;
    Json out{{"topic", toStdString(frame->topic)},
             {"event", toStdString(frame->event)},
             {"payload", frame->payload}};
    if (frame->ref)
        out["ref"] = toStdString(*frame->ref);
    const QString written = QString::fromUtf8(toJsonBytes(out));
    const std::optional<RealtimeFrame> reread = supabase::readRealtimeFrame(written);
    KB_FUZZ_CHECK(reread, written);
    KB_FUZZ_CHECK(reread->topic == frame->topic && reread->event == frame->event && reread->ref == frame->ref,
                  written);
    KB_FUZZ_CHECK(reread->payload == frame->payload, written);
    return 0;
}
