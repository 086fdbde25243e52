#include "win32window.h"

#include "resource.h"

#include <dwmapi.h>
#include <kb_engine.h>

namespace kb::runner {

namespace {

// Older SDK headers lack the attribute.
#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
#endif

constexpr const wchar_t *windowClassName = L"VARNHOLT_KB_WINDOW";
constexpr const wchar_t *personalizeKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

int liveWindows = 0;
bool classRegistered = false;

// Windows 10 before 1703 scales the title bar of per-monitor aware windows only on request; the
// function is looked up by name because older systems do not have it.
void enableNonClientDpiScaling(HWND window) {
    HMODULE user32 = ::LoadLibraryW(L"User32.dll");
    if (!user32) {
        return;
    }
    using EnableNonClientDpiScalingFn = BOOL(WINAPI *)(HWND);
    auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable) {
        enable(window);
    }
    ::FreeLibrary(user32);
}

int scale(unsigned int value, double factor) {
    return static_cast<int>(value * factor);
}

} // namespace

Win32Window::Win32Window() {
    ++liveWindows;
}

Win32Window::~Win32Window() {
    --liveWindows;
    destroy();
}

bool Win32Window::create(const std::wstring &title, Point origin, Size size) {
    destroy();

    // One class per process, kept while any window object lives.
    if (!classRegistered) {
        WNDCLASSW windowClass{};
        windowClass.style = CS_HREDRAW | CS_VREDRAW;
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        windowClass.hIcon = ::LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        windowClass.lpszClassName = windowClassName;
        classRegistered = ::RegisterClassW(&windowClass) != 0;
    }

    const POINT target{static_cast<LONG>(origin.x), static_cast<LONG>(origin.y)};
    HMONITOR monitor = ::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
    const double factor = KbGetDpiForMonitor(monitor) / 96.0;

    HWND window =
        ::CreateWindowW(windowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, scale(origin.x, factor),
                        scale(origin.y, factor), scale(size.width, factor), scale(size.height, factor),
                        nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!window) {
        return false;
    }
    applyTitleBarTheme(window);
    return onCreate();
}

void Win32Window::show() {
    ::ShowWindow(_window, SW_SHOWNORMAL);
}

void Win32Window::destroy() {
    if (_window) {
        ::DestroyWindow(_window);
        _window = nullptr;
    }
    // Fails, and is tried again later, while a window of the class is still being destroyed.
    if (liveWindows == 0 && classRegistered &&
        ::UnregisterClassW(windowClassName, ::GetModuleHandleW(nullptr))) {
        classRegistered = false;
    }
}

void Win32Window::setChildContent(HWND content) {
    _childContent = content;
    ::SetParent(content, _window);
    const RECT frame = clientArea();
    ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
    ::SetFocus(_childContent);
}

RECT Win32Window::clientArea() const {
    RECT frame{};
    ::GetClientRect(_window, &frame);
    return frame;
}

LRESULT Win32Window::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    switch (message) {
    case WM_DESTROY:
        _window = nullptr;
        onDestroy();
        destroy();
        if (_quitOnClose) {
            ::PostQuitMessage(0);
        }
        return 0;
    case WM_DPICHANGED: {
        const auto *suggested = reinterpret_cast<const RECT *>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (_childContent) {
            const RECT frame = clientArea();
            ::MoveWindow(_childContent, frame.left, frame.top, frame.right - frame.left,
                         frame.bottom - frame.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (_childContent) {
            ::SetFocus(_childContent);
        }
        return 0;
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        applyTitleBarTheme(window);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

bool Win32Window::onCreate() {
    return true;
}

void Win32Window::onDestroy() {}

LRESULT CALLBACK Win32Window::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    if (message == WM_NCCREATE) {
        const auto *creation = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        auto *self = static_cast<Win32Window *>(creation->lpCreateParams);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        self->_window = window;
    } else if (Win32Window *self = fromHandle(window)) {
        return self->messageHandler(window, message, wparam, lparam);
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

Win32Window *Win32Window::fromHandle(HWND window) {
    return reinterpret_cast<Win32Window *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Follows the user's app mode: a dark title bar exactly when apps use the dark theme. A value that
// cannot be read leaves the title bar as the system draws it.
void Win32Window::applyTitleBarTheme(HWND window) {
    DWORD lightTheme = 0;
    DWORD size = sizeof(lightTheme);
    if (::RegGetValueW(HKEY_CURRENT_USER, personalizeKey, L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr,
                       &lightTheme, &size) != ERROR_SUCCESS) {
        return;
    }
    const BOOL dark = lightTheme == 0;
    ::DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
}

} // namespace kb::runner
