#pragma once

#include "projectsettings.h"
#include "win32window.h"

#include <kb_engine.h>

namespace kb::runner {

// The main window: hosts the engine's view with the application code and the platform plug-ins.
class HostWindow : public Win32Window {
public:
    explicit HostWindow(ProjectSettings settings);
    ~HostWindow() override;

protected:
    LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;
    bool onCreate() override;
    void onDestroy() override;

private:
    ProjectSettings _settings;
    KbViewControllerRef _viewController = nullptr;
};

} // namespace kb::runner
