#pragma once

#include "app/apphost.h"
#include "app/core/applog.h"
#include "app/core/platform.h"
#include "supabase/supabaseclient.h"

#include <QSettings>

namespace kb {

// The hand-over from start-up to the root view: the process-wide objects, created once and alive until
// the program ends. The root view uses them; it never creates or closes them. `log` may be null.
void launchRootView(supabase::SupabaseClient *client, QSettings *preferences, KbPlatform platform,
                    AppLog *log, const AppHost &host);

} // namespace kb
