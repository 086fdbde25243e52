// Loaded instead of wine's dwmapi.dll (WINEDLLOVERRIDES=dwmapi=n,b), whose DwmSetWindowAttribute
// does nothing: records each call to the file named by KB_TEST_DWM_LOG.
#include "testlog.h"

#include <string>
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI
    DwmSetWindowAttribute(HWND window, DWORD attribute, LPCVOID value, DWORD size) {
    std::string line = "set hwnd=" + kb::test::handleText(window) +
                       " attribute=" + std::to_string(attribute) + " size=" + std::to_string(size);
    if (value && size == sizeof(BOOL)) {
        line += " value=" + std::to_string(*static_cast<const BOOL *>(value));
    }
    kb::test::appendLine(L"KB_TEST_DWM_LOG", line);
    return S_OK;
}
