// varnholt_kb.exe: opens the main window, starts the UI engine with the application code and the
// platform plug-ins, and runs the message loop until the window closes.
#include "console.h"
#include "hostwindow.h"

#include <cstdlib>
#include <objbase.h>
#include <windows.h>

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t *, int) {
    // Lets an installer see that the program runs. A second instance still starts normally; the
    // handle stays open until the process ends.
    ::CreateMutexW(nullptr, FALSE, L"VarnholtTomevane");

    // Started from a command prompt, the output of the engine and the application goes there;
    // under a debugger without one, it gets a console of its own.
    if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) {
        kb::runner::createAndAttachConsole();
    }

    // The engine and the plug-ins use COM on this thread.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    kb::runner::ProjectSettings settings("data");
    settings.setEntryArguments(kb::runner::commandLineArguments());

    int exitCode = EXIT_SUCCESS;
    {
        kb::runner::HostWindow window(std::move(settings));
        if (!window.create(L"Varnholt Tomevane", {10, 10}, {1280, 720})) {
            return EXIT_FAILURE;
        }
        window.setQuitOnClose(true);

        MSG message;
        BOOL received;
        while ((received = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // The quit message carries 0 after the window closed, or the code the application ended with;
        // the window and the engine still go before COM.
        exitCode = received == 0 ? static_cast<int>(message.wParam) : EXIT_FAILURE;
    }

    ::CoUninitialize();
    return exitCode;
}
