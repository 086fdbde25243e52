#pragma once

#include "app/apphost.h"
#include "app/core/applog.h"
#include "supabase/supabaseclient.h"

#include <QSettings>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

// The objects that live for the whole run.
struct AppServices {
    std::unique_ptr<supabase::SupabaseClient> client;
    std::unique_ptr<QSettings> preferences;
    std::unique_ptr<AppLog> log; // null when the log could not be opened
};

// The start-up sequence after the toolkit is ready: the platform plug-ins (a missing one is only
// reported), backend client (with the stored session installed), preferences, log, then the hand-over
// to the root view. Throws when the backend client cannot be made; a log that cannot be opened only
// means no log.
QCoro::Task<> startUp(AppServices *services, AppHost host);

// Runs a start-up to its end. One that fails is reported on the console ("Start-up failed: …") and
// ends the process with exit code 1: the user must not be left with a program that shows nothing.
QCoro::Task<> runStartUp(std::function<QCoro::Task<>()> start, std::function<void(int)> exit);

} // namespace kb
