#include "projectsettings.h"

#include <windows.h>

namespace kb::runner {

ProjectSettings::ProjectSettings(const std::string &dataFolder)
    : _assetsPath(dataFolder + "\\assets"), _icuDataPath(dataFolder + "\\icudtl.dat"),
      _appLibraryPath(dataFolder + "\\app.so") {}

void ProjectSettings::setEntryArguments(std::vector<std::string> arguments) {
    _entryArguments = std::move(arguments);
}

KbEngineRef ProjectSettings::createEngine() const {
    std::vector<const char *> argv;
    argv.reserve(_entryArguments.size());
    for (const std::string &argument : _entryArguments) {
        argv.push_back(argument.c_str());
    }
    KbProjectSettings settings{};
    settings.structSize = sizeof(settings);
    settings.assetsPath = _assetsPath.c_str();
    settings.icuDataPath = _icuDataPath.c_str();
    settings.appLibraryPath = _appLibraryPath.c_str();
    settings.entryArgc = static_cast<int>(argv.size());
    settings.entryArgv = argv.data();
    // The application ends the process (after starting an installer) by ending this thread's message
    // loop: the toolkit's own exit does not reach a loop it does not run. The quit message carries the
    // exit code to wWinMain.
    settings.exitCallback = [](int exitCode, void *) { ::PostQuitMessage(exitCode); };
    // The engine copies what it keeps, so the texts need to live only for this call.
    return KbEngineCreate(&settings);
}

} // namespace kb::runner
