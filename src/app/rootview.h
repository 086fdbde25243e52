#pragma once

#include "app/apphost.h"
#include "app/core/applog.h"
#include "app/core/platform.h"
#include "supabase/supabaseclient.h"

#include <QQuickView>
#include <QSettings>

namespace kb {

// Gets the root view ready to be made while start-up goes on: the style chosen, the fonts and the view's
// files loading.
void prepareRootView(QQuickView *view);

// Returns once what start-up reads in the background (the fonts, the image plug-ins) is in; the
// application object must outlive that reading.
void waitForLookReading();

// The hand-over from start-up to the root view: the process-wide objects, created once and alive until
// the program ends. The root view uses them; it never creates or closes them. `log` may be null.
void launchRootView(supabase::SupabaseClient *client, QSettings *preferences, KbPlatform platform,
                    AppLog *log, const AppHost &host);

} // namespace kb
