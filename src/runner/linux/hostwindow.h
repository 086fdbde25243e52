#pragma once

#include "projectsettings.h"

#include <glib.h>
#include <kb_engine.h>
#include <string>
#include <xcb/xcb.h>

namespace kb::launcher {

struct Point {
    int x = 0;
    int y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// The main window: an X11 top-level window that hosts the engine's view with the application code and
// the platform plug-ins. Its events are read from the GLib main loop of the thread, the loop the
// toolkit also runs on.
class HostWindow {
public:
    // `loop` is the thread's main loop, which closing the window can end.
    HostWindow(ProjectSettings settings, GMainLoop *loop);
    ~HostWindow();
    HostWindow(const HostWindow &) = delete;
    HostWindow &operator=(const HostWindow &) = delete;

    // Creates the window, hidden, with the title, origin and size in logical units, and the engine's
    // view in it; the window shows once the application has drawn its first frame. False when the
    // display or the view cannot be had (the reason is on standard error).
    bool create(const std::string &title, Point origin, Size size);

    // When set, closing the window (or losing the display) ends the main loop.
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }

    // Tears the view controller (and with it the engine) down and destroys the window.
    void destroy();

private:
    static gboolean _dispatch(GSource *source, GSourceFunc, gpointer);
    void _handle(xcb_generic_event_t *event);
    void _close();
    void _show();
    xcb_atom_t _atom(const char *name);

    ProjectSettings _settings;
    GMainLoop *_loop;
    xcb_connection_t *_connection = nullptr;
    xcb_window_t _window = 0;
    xcb_window_t _content = 0;
    xcb_atom_t _protocols = 0;
    xcb_atom_t _deleteWindow = 0;
    GSource *_source = nullptr;
    KbViewControllerRef _viewController = nullptr;
    bool _quitOnClose = false;
};

} // namespace kb::launcher
