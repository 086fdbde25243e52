#include "hostwindow.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <kb_plugins.h>

namespace kb::launcher {

namespace {

// Events of the X connection as a source of the GLib loop. Replies to our own requests can leave
// events queued inside xcb without the socket becoming readable, so the queue is looked at first.
struct XcbSource {
    GSource base;
    xcb_connection_t *connection;
    gpointer fdTag;
    xcb_generic_event_t *pending;
};

gboolean prepareSource(GSource *source, gint *timeout) {
    auto *xcb = reinterpret_cast<XcbSource *>(source);
    *timeout = -1;
    if (!xcb->pending)
        xcb->pending = xcb_poll_for_queued_event(xcb->connection);
    return xcb->pending != nullptr || xcb_connection_has_error(xcb->connection);
}

gboolean checkSource(GSource *source) {
    auto *xcb = reinterpret_cast<XcbSource *>(source);
    if (!xcb->pending && (g_source_query_unix_fd(source, xcb->fdTag) & (G_IO_IN | G_IO_HUP | G_IO_ERR)))
        xcb->pending = xcb_poll_for_event(xcb->connection);
    return xcb->pending != nullptr || xcb_connection_has_error(xcb->connection);
}

void finalizeSource(GSource *source) {
    auto *xcb = reinterpret_cast<XcbSource *>(source);
    std::free(xcb->pending);
    xcb->pending = nullptr;
}

void registerPlugins(KbEngineRef engine) {
    KbDeepLinkReceiverRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_DEEP_LINK_RECEIVER));
    KbSecureStoreRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_SECURE_STORE));
    KbUrlOpenerRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_URL_OPENER));
}

void setText(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
             const std::string &text) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<uint32_t>(text.size()), text.data());
}

} // namespace

HostWindow::HostWindow(ProjectSettings settings, GMainLoop *loop)
    : _settings(std::move(settings)), _loop(loop) {}

HostWindow::~HostWindow() {
    destroy();
    if (_source) {
        g_source_destroy(_source);
        g_source_unref(_source);
    }
    if (_connection)
        xcb_disconnect(_connection);
}

xcb_atom_t HostWindow::_atom(const char *name) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        _connection, xcb_intern_atom(_connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

bool HostWindow::create(const std::string &title, Point origin, Size size) {
    destroy();
    int screenNumber = 0;
    _connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(_connection)) {
        std::cerr << "Cannot open the X display." << std::endl;
        return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(_connection));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_screen_t *screen = screens.data;

    // The engine comes first here: it knows the screen's scaling, which sizes the window.
    KbEngineRef engine = _settings.createEngine();
    if (!engine) {
        std::cerr << "Failed to create view controller." << std::endl;
        return false;
    }
    const double scale = KbGetDpiForMonitor(nullptr) / 96.0;
    const auto scaled = [scale](int value) { return static_cast<int>(std::floor(value * scale)); };
    const int width = scaled(size.width);
    const int height = scaled(size.height);

    _window = xcb_generate_id(_connection);
    // No background: the view covers the whole client area.
    const uint32_t values[] = {XCB_BACK_PIXMAP_NONE,
                               XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _window, screen->root,
                      static_cast<int16_t>(scaled(origin.x)), static_cast<int16_t>(scaled(origin.y)),
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
    setText(_connection, _window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    setText(_connection, _window, _atom("_NET_WM_NAME"), _atom("UTF8_STRING"), title);
    setText(_connection, _window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
            std::string("tomevane\0Tomevane\0", 18));
    _protocols = _atom("WM_PROTOCOLS");
    _deleteWindow = _atom("WM_DELETE_WINDOW");
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, _protocols, XCB_ATOM_ATOM, 32, 1,
                        &_deleteWindow);
    // WM_NORMAL_HINTS: the program chose position and size (flags PPosition | PSize).
    uint32_t hints[18] = {};
    hints[0] = (1u << 2) | (1u << 3);
    hints[1] = static_cast<uint32_t>(scaled(origin.x));
    hints[2] = static_cast<uint32_t>(scaled(origin.y));
    hints[3] = static_cast<uint32_t>(width);
    hints[4] = static_cast<uint32_t>(height);
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, _window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);

    _viewController = KbViewControllerCreate(width, height, engine);
    if (!_viewController) {
        std::cerr << "Failed to create view controller." << std::endl;
        destroy();
        return false;
    }
    engine = KbViewControllerGetEngine(_viewController);
    registerPlugins(engine);

    _content = static_cast<xcb_window_t>(
        reinterpret_cast<uintptr_t>(KbViewControllerGetNativeWindow(_viewController)));
    xcb_reparent_window(_connection, _content, _window, 0, 0);
    const uint32_t contentSize[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    xcb_configure_window(_connection, _content, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         contentSize);
    xcb_flush(_connection);

    static GSourceFuncs sourceFunctions = {prepareSource,  checkSource, _dispatch,
                                           finalizeSource, nullptr,     nullptr};
    _source = g_source_new(&sourceFunctions, sizeof(XcbSource));
    auto *xcb = reinterpret_cast<XcbSource *>(_source);
    xcb->connection = _connection;
    xcb->pending = nullptr;
    xcb->fdTag = g_source_add_unix_fd(_source, xcb_get_file_descriptor(_connection), G_IO_IN);
    g_source_set_callback(_source, nullptr, this, nullptr);
    g_source_attach(_source, nullptr);

    // Shown only once the application has drawn its first frame, so the user never sees an empty
    // window.
    KbEngineSetNextFrameCallback(
        engine, [](void *window) { static_cast<HostWindow *>(window)->_show(); }, this);
    KbViewControllerForceRedraw(_viewController);
    return true;
}

gboolean HostWindow::_dispatch(GSource *source, GSourceFunc, gpointer window) {
    auto *xcb = reinterpret_cast<XcbSource *>(source);
    auto *self = static_cast<HostWindow *>(window);
    xcb_generic_event_t *event = xcb->pending;
    xcb->pending = nullptr;
    while (event) {
        self->_handle(event);
        std::free(event);
        event = self->_connection ? xcb_poll_for_event(self->_connection) : nullptr;
    }
    if (self->_connection && xcb_connection_has_error(self->_connection)) {
        std::cerr << "Lost the connection to the X display." << std::endl;
        self->_close();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void HostWindow::_handle(xcb_generic_event_t *event) {
    switch (event->response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        const auto *configure = reinterpret_cast<xcb_configure_notify_event_t *>(event);
        if (configure->window == _window && _content) {
            const uint32_t size[] = {configure->width, configure->height};
            xcb_configure_window(_connection, _content, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                 size);
            xcb_flush(_connection);
        }
        break;
    }
    case XCB_FOCUS_IN: {
        // The keyboard goes to the view, as on Windows when the window is activated.
        const auto *focus = reinterpret_cast<xcb_focus_in_event_t *>(event);
        if (focus->event == _window && focus->mode == XCB_NOTIFY_MODE_NORMAL && _content) {
            xcb_set_input_focus(_connection, XCB_INPUT_FOCUS_PARENT, _content, XCB_CURRENT_TIME);
            xcb_flush(_connection);
        }
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
        if (message->window == _window && message->type == _protocols &&
            message->data.data32[0] == _deleteWindow)
            _close();
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const auto *destroyed = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
        if (destroyed->window == _window) {
            _window = 0;
            _close();
        }
        break;
    }
    default:
        break; // errors of requests made on the view's behalf (focus before it was viewable) are harmless
    }
}

void HostWindow::_show() {
    if (_connection && _window) {
        xcb_map_window(_connection, _window);
        xcb_flush(_connection);
    }
}

void HostWindow::_close() {
    destroy();
    if (_quitOnClose && _loop)
        g_main_loop_quit(_loop);
}

void HostWindow::destroy() {
    if (_viewController) {
        KbViewControllerDestroy(_viewController);
        _viewController = nullptr;
        _content = 0;
    }
    if (_connection && _window) {
        xcb_destroy_window(_connection, _window);
        xcb_flush(_connection);
        _window = 0;
    }
}

} // namespace kb::launcher
