#pragma once

#include <qcoro/qcorotask.h>

class QNetworkReply;

namespace kb::supabase {

// Waits until `reply` has finished. A reply can also be destroyed unfinished: its network manager went
// first (a signed-out frame's connections close with their requests under way). QCoro's own wait then
// stays suspended for ever, and its coroutine with everything it holds is never freed; this one ends
// at once and yields false. The caller then owns nothing of the reply (it must not delete or read it)
// and should touch nothing of an owner that may be going as well.
QCoro::Task<bool> replyFinished(QNetworkReply *reply);

} // namespace kb::supabase
