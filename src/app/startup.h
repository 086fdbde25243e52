#pragma once

#include "app/core/applog.h"
#include "supabase/supabaseclient.h"

#include <QSettings>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

// The objects that live for the whole run.
struct AppServices {
    std::unique_ptr<supabase::SupabaseClient> client;
    std::unique_ptr<QSettings> preferences;
    std::unique_ptr<AppLog> log; // null when the log could not be opened
};

// The start-up sequence after the toolkit is ready: backend client (with the stored session installed),
// preferences, log, then the hand-over to the root view. Throws when the backend client cannot be
// made; a log that cannot be opened only means no log.
QCoro::Task<> startUp(AppServices *services);

} // namespace kb
