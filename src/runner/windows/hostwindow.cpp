#include "hostwindow.h"

#include <iostream>
#include <kb_plugins.h>

namespace kb::runner {

namespace {

void registerPlugins(KbEngineRef engine) {
    KbDeepLinkReceiverRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_DEEP_LINK_RECEIVER));
    KbSecureStoreRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_SECURE_STORE));
    KbUrlOpenerRegister(KbEngineGetRegistrarForPlugin(engine, KB_PLUGIN_URL_OPENER));
}

} // namespace

HostWindow::HostWindow(ProjectSettings settings) : _settings(std::move(settings)) {}

HostWindow::~HostWindow() {
    // The base destructor can no longer reach onDestroy().
    onDestroy();
}

bool HostWindow::onCreate() {
    if (!Win32Window::onCreate()) {
        return false;
    }
    const RECT frame = clientArea();
    KbEngineRef engine = _settings.createEngine();
    _viewController =
        engine ? KbViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top, engine) : nullptr;
    if (!_viewController) {
        std::cerr << "Failed to create view controller." << std::endl;
        return false;
    }
    engine = KbViewControllerGetEngine(_viewController);
    registerPlugins(engine);
    setChildContent(static_cast<HWND>(KbViewControllerGetNativeWindow(_viewController)));

    // Shown only once the application has drawn its first frame, so the user never sees an
    // empty window.
    KbEngineSetNextFrameCallback(
        engine, [](void *window) { static_cast<HostWindow *>(window)->show(); }, this);
    KbViewControllerForceRedraw(_viewController);
    return true;
}

void HostWindow::onDestroy() {
    if (_viewController) {
        KbViewControllerDestroy(_viewController);
        _viewController = nullptr;
    }
    Win32Window::onDestroy();
}

LRESULT HostWindow::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    if (_viewController) {
        intptr_t result = 0;
        if (KbViewControllerHandleTopLevelMessage(_viewController, window, message, wparam, lparam,
                                                  &result)) {
            return result;
        }
    }
    if (message == WM_FONTCHANGE && _viewController) {
        KbEngineReloadSystemFonts(KbViewControllerGetEngine(_viewController));
    }
    return Win32Window::messageHandler(window, message, wparam, lparam);
}

} // namespace kb::runner
