#pragma once

#include <string>
#include <windows.h>

namespace kb::runner {

// A DPI-aware top-level window that hosts one child content window. Subclasses hook into its
// creation, its messages and its destruction.
class Win32Window {
public:
    struct Point {
        unsigned int x;
        unsigned int y;
    };
    struct Size {
        unsigned int width;
        unsigned int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window &) = delete;
    Win32Window &operator=(const Win32Window &) = delete;

    // Creates the window, still hidden, at an origin and size in logical units (scaled by the DPI
    // of the monitor nearest to the origin). Returns false when the window or its creation hook
    // fails.
    bool create(const std::wstring &title, Point origin, Size size);
    void show();
    void destroy();

    void setChildContent(HWND content);
    HWND handle() const { return _window; }
    RECT clientArea() const;
    // Closing the window then ends the message loop.
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }

protected:
    virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    virtual bool onCreate();
    virtual void onDestroy();

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
    static Win32Window *fromHandle(HWND window);
    static void applyTitleBarTheme(HWND window);

    HWND _window = nullptr;
    HWND _childContent = nullptr;
    bool _quitOnClose = false;
};

} // namespace kb::runner
