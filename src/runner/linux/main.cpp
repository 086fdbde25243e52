// The Linux launcher: opens the main window, starts the UI engine with the application code and the
// platform plug-ins, and runs the thread's GLib main loop until the window closes or the application
// ends the process.
#include "hostwindow.h"

#include <csignal>
#include <cstdlib>
#include <glib-unix.h>
#include <glib.h>

int main(int argc, char **argv) {
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    int exitCode = EXIT_SUCCESS;

    kb::launcher::ProjectSettings settings("data");
    settings.setEntryArguments(std::vector<std::string>(argv + 1, argv + argc));
    // The application ends the process (after starting an installer, or when start-up fails) by
    // ending this loop: the toolkit's own exit does not reach it.
    settings.setExitHandler([&exitCode, loop](int code) {
        exitCode = code;
        g_main_loop_quit(loop);
    });

    // Asked to end (a session logging out, Ctrl+C in a terminal): shut down in order, as on closing.
    for (const int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            signal,
            [](gpointer mainLoop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop *>(mainLoop));
                return G_SOURCE_CONTINUE;
            },
            loop);
    }

    {
        kb::launcher::HostWindow window(std::move(settings), loop);
        if (!window.create("Varnholt Tomevane", {10, 10}, {1280, 720})) {
            g_main_loop_unref(loop);
            return EXIT_FAILURE;
        }
        window.setQuitOnClose(true);
        g_main_loop_run(loop);
    }
    g_main_loop_unref(loop);
    return exitCode;
}
