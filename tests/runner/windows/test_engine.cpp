// A stand-in for the UI engine: it makes a plain child window as its view, draws a frame into it
// when asked to redraw, and records every call it gets to the file named by KB_TEST_ENGINE_LOG.
//
// KB_TEST_ENGINE_FAIL=engine|view makes KbEngineCreate or KbViewControllerCreate fail;
// KB_TEST_ENGINE_FRAMES=never keeps it from ever drawing (and so from reporting) a frame.
// KB_TEST_ENGINE_EXIT=<code> makes the engine end the process through the host's exit callback (as the
// application does after starting an installer) right after reporting the first frame.
// Test messages posted to the top-level window, which reach the engine through its message hook:
// - WM_APP + 0x4b1 (wparam = left | top << 16, lparam = width | height << 16): sends that window
//   WM_DPICHANGED with this suggested rectangle;
// - WM_APP + 0x4b2: activates a window of its own, so that the main window loses the activation;
// - WM_APP + 0x4b3: activates the main window again and closes that window;
// - WM_APP + 0x4b4: records which window has the keyboard focus ("focus=view|main|other|none").
// The first message seen also records the top-level window's class and style.
#include "testlog.h"

#include <cstdio>
#include <kb_engine.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <windows.h>

namespace {

constexpr UINT renderMessage = WM_APP + 1;
constexpr UINT testDpiChangeMessage = WM_APP + 0x4b1;
constexpr UINT testActivateOtherMessage = WM_APP + 0x4b2;
constexpr UINT testActivateMainMessage = WM_APP + 0x4b3;
constexpr UINT testReportFocusMessage = WM_APP + 0x4b4;
constexpr const wchar_t *viewClassName = L"KB_TEST_ENGINE_VIEW";
constexpr const wchar_t *otherClassName = L"KB_TEST_ENGINE_OTHER";

void record(const std::string &line) {
    kb::test::appendLine(L"KB_TEST_ENGINE_LOG", line);
}

// Returns an empty string both for an unset variable and for one of 64 characters or more, where
// the call reports the needed size instead of filling the buffer. Callers compare with fixed
// words, so both cases mean normal behaviour. Characters are narrowed one by one, which suits
// ASCII values only.
std::string environment(const wchar_t *name) {
    wchar_t value[64];
    const DWORD length = ::GetEnvironmentVariableW(name, value, 64);
    if (length == 0 || length >= 64) {
        return {};
    }
    return std::string(value, value + length);
}

// Makes null pointers loggable; building a std::string straight from null is undefined.
std::string text(const char *value) {
    return value ? value : "(null)";
}

} // namespace

struct KbPluginRegistrar_ {
    std::string name;
};

struct KbEngine_ {
    std::map<std::string, std::unique_ptr<KbPluginRegistrar_>> registrars;
    KbFrameCallback frameCallback = nullptr;
    void *frameCallbackData = nullptr;
    KbHostExitCallback exitCallback = nullptr;
    void *exitCallbackData = nullptr;
};

struct KbViewController_ {
    std::unique_ptr<KbEngine_> engine;
    HWND view = nullptr;
    HWND topLevel = nullptr;
    HWND other = nullptr; // a top-level window of the engine's own, to move the activation to
    int frames = 0;
};

namespace {

void drawFrame(KbViewController_ *controller) {
    if (environment(L"KB_TEST_ENGINE_FRAMES") == "never") {
        record("frame withheld");
        return;
    }
    HDC dc = ::GetDC(controller->view);
    RECT area{};
    ::GetClientRect(controller->view, &area);
    HBRUSH brush = ::CreateSolidBrush(RGB(0x1d, 0x2b, 0x53));
    ::FillRect(dc, &area, brush);
    ::DeleteObject(brush);
    ::ReleaseDC(controller->view, dc);
    record("frame drawn " + std::to_string(++controller->frames));

    KbEngine_ *engine = controller->engine.get();
    if (KbFrameCallback callback = engine->frameCallback) {
        engine->frameCallback = nullptr;
        HWND root = ::GetAncestor(controller->view, GA_ROOT);
        record("frame callback visible-before=" + std::to_string(::IsWindowVisible(root) ? 1 : 0));
        callback(engine->frameCallbackData);
        record("frame callback visible-after=" + std::to_string(::IsWindowVisible(root) ? 1 : 0));
        const std::string exitCode = environment(L"KB_TEST_ENGINE_EXIT");
        if (!exitCode.empty() && engine->exitCallback) {
            record("exit requested " + exitCode);
            engine->exitCallback(std::stoi(exitCode), engine->exitCallbackData);
        }
    }
}

// The controller is attached only after CreateWindowExW returns, so messages sent during creation
// find null here. Only the render message needs it.
LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto *controller = reinterpret_cast<KbViewController_ *>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case renderMessage:
        if (controller) {
            drawFrame(controller);
        }
        return 0;
    case WM_SIZE:
        // The client width is in the low word and the height in the high word: 0x02580320 logs as
        // 800x600.
        record("view size " + std::to_string(LOWORD(lparam)) + "x" + std::to_string(HIWORD(lparam)));
        return 0;
    // Repaints in the frame's colour but neither counts as a frame nor runs the callback.
    // BeginPaint is needed to validate the area; without it Windows would keep sending WM_PAINT.
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = ::BeginPaint(window, &paint);
        HBRUSH brush = ::CreateSolidBrush(RGB(0x1d, 0x2b, 0x53));
        ::FillRect(dc, &paint.rcPaint, brush);
        ::DeleteObject(brush);
        ::EndPaint(window, &paint);
        return 0;
    }
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

int awarenessOfThread() {
    return static_cast<int>(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()));
}

// What the runner registered and created: "class style=0x3 cursor=arrow icon=101 background=none
// menu=none" and "window style=overlapped" (or the differences).
void recordWindowClass(HWND window) {
    HINSTANCE program = ::GetModuleHandleW(nullptr);
    const auto classValue = [window](int index) { return ::GetClassLongPtrW(window, index); };
    char style[16];
    std::snprintf(style, sizeof style, "0x%llx", static_cast<unsigned long long>(classValue(GCL_STYLE)));
    const bool arrow =
        reinterpret_cast<HCURSOR>(classValue(GCLP_HCURSOR)) == ::LoadCursorW(nullptr, IDC_ARROW);
    const bool appIcon =
        reinterpret_cast<HICON>(classValue(GCLP_HICON)) == ::LoadIconW(program, MAKEINTRESOURCEW(101));
    record(std::string("class style=") + style + " cursor=" + (arrow ? "arrow" : "other") +
           " icon=" + (appIcon ? "101" : "other") +
           " background=" + (classValue(GCLP_HBRBACKGROUND) ? "brush" : "none") +
           " menu=" + (classValue(GCLP_MENUNAME) ? "named" : "none"));
    const LONG_PTR windowStyle = ::GetWindowLongPtrW(window, GWL_STYLE);
    const bool overlapped =
        (windowStyle & WS_OVERLAPPEDWINDOW) == WS_OVERLAPPEDWINDOW && !(windowStyle & (WS_CHILD | WS_POPUP));
    record(std::string("window style=") + (overlapped ? "overlapped" : "other"));
}

void recordFocus(const KbViewController_ *controller) {
    const HWND focus = ::GetFocus();
    const char *owner = focus == nullptr                ? "none"
                        : focus == controller->view     ? "view"
                        : focus == controller->topLevel ? "main"
                                                        : "other";
    record(std::string("focus=") + owner);
}

void activateOtherWindow(KbViewController_ *controller) {
    WNDCLASSW otherClass{};
    otherClass.lpfnWndProc = ::DefWindowProcW;
    otherClass.hInstance = ::GetModuleHandleW(nullptr);
    otherClass.lpszClassName = otherClassName;
    ::RegisterClassW(&otherClass);
    controller->other = ::CreateWindowExW(0, otherClassName, L"other", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40,
                                          nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ::SetActiveWindow(controller->other);
    record(std::string("active=") + (::GetActiveWindow() == controller->other ? "other" : "main"));
}

void activateMainWindow(KbViewController_ *controller) {
    ::SetActiveWindow(controller->topLevel);
    record(std::string("active=") + (::GetActiveWindow() == controller->topLevel ? "main" : "other"));
    if (controller->other) {
        ::DestroyWindow(controller->other);
        controller->other = nullptr;
    }
}

} // namespace

extern "C" {

KbEngineRef KbEngineCreate(const KbProjectSettings *settings) {
    record("pid=" + std::to_string(::GetCurrentProcessId()));
    record("settings assets=" + text(settings->assetsPath) + " icu=" + text(settings->icuDataPath) +
           " app=" + text(settings->appLibraryPath));
    record("argc=" + std::to_string(settings->entryArgc));
    for (int i = 0; i < settings->entryArgc; ++i) {
        record("arg " + std::to_string(i) + "=" + text(settings->entryArgv[i]));
    }
    record("dpi-awareness=" + std::to_string(awarenessOfThread()));
    if (environment(L"KB_TEST_ENGINE_FAIL") == "engine") {
        record("engine refused");
        return nullptr;
    }
    auto *engine = new KbEngine_;
    // Only a host built with the exit callback passes settings that reach it.
    if (settings->structSize >= sizeof(KbProjectSettings)) {
        engine->exitCallback = settings->exitCallback;
        engine->exitCallbackData = settings->exitCallbackUserData;
    }
    record(std::string("exit callback ") + (engine->exitCallback ? "set" : "none"));
    return engine;
}

// Only for an engine that was never passed to KbViewControllerCreate, which takes ownership;
// otherwise it would be deleted twice.
void KbEngineDestroy(KbEngineRef engine) {
    delete engine;
}

KbViewControllerRef KbViewControllerCreate(int width, int height, KbEngineRef engine) {
    // Ownership is taken before anything can fail, so each early return below also deletes the
    // engine. The caller must not use or destroy it after a null result.
    std::unique_ptr<KbEngine_> owned(engine);
    record("view requested " + std::to_string(width) + "x" + std::to_string(height));
    if (environment(L"KB_TEST_ENGINE_FAIL") == "view") {
        record("view refused");
        return nullptr;
    }
    // Registering again for a second view fails harmlessly: the result is ignored and the class
    // already registered is used.
    WNDCLASSW viewClass{};
    viewClass.lpfnWndProc = viewProc;
    viewClass.hInstance = ::GetModuleHandleW(nullptr);
    viewClass.lpszClassName = viewClassName;
    ::RegisterClassW(&viewClass);

    auto controller = std::make_unique<KbViewController_>();
    controller->engine = std::move(owned);
    // A child window needs a parent, and the host's isn't known yet. Under HWND_MESSAGE the view
    // stays off screen until it is given a real parent.
    controller->view = ::CreateWindowExW(0, viewClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                         HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (!controller->view) {
        return nullptr;
    }
    ::SetWindowLongPtrW(controller->view, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));
    return controller.release();
}

void KbViewControllerDestroy(KbViewControllerRef controller) {
    if (controller->other) {
        ::DestroyWindow(controller->other);
    }
    ::DestroyWindow(controller->view);
    delete controller;
    record("view destroyed");
}

// The pointer is borrowed: it stays valid until the controller is destroyed and must not be passed
// to KbEngineDestroy.
KbEngineRef KbViewControllerGetEngine(KbViewControllerRef controller) {
    return controller->engine.get();
}

void *KbViewControllerGetNativeWindow(KbViewControllerRef controller) {
    return controller->view;
}

// Nothing is drawn until this thread dispatches messages, so a callback set right after this call
// is still in time. Each call posts its own message and yields its own frame.
void KbViewControllerForceRedraw(KbViewControllerRef controller) {
    record("force redraw");
    // Drawn on the next turn of the loop, as a real engine renders asynchronously.
    ::PostMessageW(controller->view, renderMessage, 0, 0);
}

bool KbViewControllerHandleTopLevelMessage(KbViewControllerRef controller, void *window, unsigned int message,
                                           uintptr_t wparam, intptr_t lparam, intptr_t *result) {
    HWND topLevel = static_cast<HWND>(window);
    if (controller->topLevel != topLevel) {
        controller->topLevel = topLevel;
        record("toplevel hwnd=" + kb::test::handleText(topLevel));
        recordWindowClass(topLevel);
    }
    switch (message) {
    case testActivateOtherMessage:
        activateOtherWindow(controller);
        *result = 0;
        return true;
    case testActivateMainMessage:
        activateMainWindow(controller);
        *result = 0;
        return true;
    case testReportFocusMessage:
        recordFocus(controller);
        *result = 0;
        return true;
    default:
        break;
    }
    if (message == testDpiChangeMessage) {
        const int left = static_cast<int>(wparam & 0xffff);
        const int top = static_cast<int>((wparam >> 16) & 0xffff);
        RECT suggested{left, top, left + static_cast<int>(lparam & 0xffff),
                       top + static_cast<int>((lparam >> 16) & 0xffff)};
        ::SendMessageW(topLevel, WM_DPICHANGED, MAKEWPARAM(120, 120), reinterpret_cast<LPARAM>(&suggested));
        record("dpi change sent");
        *result = 0;
        return true;
    }
    return false;
}

// Replaces any callback still pending; a null callback simply cancels it.
void KbEngineSetNextFrameCallback(KbEngineRef engine, KbFrameCallback callback, void *userData) {
    record("next frame callback set");
    engine->frameCallback = callback;
    engine->frameCallbackData = userData;
}

void KbEngineReloadSystemFonts(KbEngineRef) {
    record("reload system fonts");
}

KbPluginRegistrarRef KbEngineGetRegistrarForPlugin(KbEngineRef engine, const char *pluginName) {
    // Indexing creates an empty slot for a new name, filled just below. Asking again with the same
    // name returns the same registrar.
    auto &registrar = engine->registrars[text(pluginName)];
    if (!registrar) {
        registrar = std::make_unique<KbPluginRegistrar_>(KbPluginRegistrar_{text(pluginName)});
    }
    return registrar.get();
}

unsigned int KbGetDpiForMonitor(void *monitor) {
    // Stays at 96, the unscaled DPI, if the library, the function or the query fails.
    unsigned int dpi = 96;
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        using GetDpiForMonitorFn = HRESULT(WINAPI *)(HMONITOR, int, UINT *, UINT *);
        auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void (*)()>(::GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT x = 0;
        UINT y = 0;
        if (getDpi && SUCCEEDED(getDpi(static_cast<HMONITOR>(monitor), 0, &x, &y))) {
            dpi = x;
        }
        ::FreeLibrary(shcore);
    }
    record("dpi for monitor=" + std::to_string(dpi));
    return dpi;
}

void KbResyncOutputStreams(void) {
    record("resync output streams");
}

// The handler and its data are dropped, so no handler is ever called and the log line is the only
// effect.
void KbPluginRegistrarSetMethodHandler(KbPluginRegistrarRef registrar, const char *channel, KbMethodHandler,
                                       void *) {
    record("plugin " + registrar->name + " channel=" + text(channel));
}

// The replies and events from here on do nothing, as this engine delivers no calls to answer.
void KbMethodCallSucceed(KbMethodCallRef, const char *) {}

void KbMethodCallFail(KbMethodCallRef, const char *, const char *) {}

void KbPluginRegistrarSendEvent(KbPluginRegistrarRef, const char *, const char *) {}

} // extern "C"
