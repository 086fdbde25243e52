#include "projectsettings.h"

namespace kb::launcher {

ProjectSettings::ProjectSettings(const std::string &dataFolder)
    : _assetsPath(dataFolder + "/assets"), _icuDataPath(dataFolder + "/icudtl.dat"),
      _appLibraryPath(dataFolder + "/app.so"), _exitHandler(std::make_shared<ExitHandler>()) {}

void ProjectSettings::setEntryArguments(std::vector<std::string> arguments) {
    _entryArguments = std::move(arguments);
}

void ProjectSettings::setExitHandler(ExitHandler handler) {
    *_exitHandler = std::move(handler);
}

KbEngineRef ProjectSettings::createEngine() const {
    std::vector<const char *> argv;
    argv.reserve(_entryArguments.size());
    for (const std::string &argument : _entryArguments)
        argv.push_back(argument.c_str());
    KbProjectSettings settings{};
    settings.structSize = sizeof(settings);
    settings.assetsPath = _assetsPath.c_str();
    settings.icuDataPath = _icuDataPath.c_str();
    settings.appLibraryPath = _appLibraryPath.c_str();
    settings.entryArgc = static_cast<int>(argv.size());
    settings.entryArgv = argv.data();
    // The handler is shared with every copy of the settings and outlives the engine.
    settings.exitCallback = [](int exitCode, void *handler) {
        if (auto &exit = *static_cast<ExitHandler *>(handler))
            exit(exitCode);
    };
    settings.exitCallbackUserData = _exitHandler.get();
    // The engine copies what it keeps, so the texts need to live only for this call.
    return KbEngineCreate(&settings);
}

} // namespace kb::launcher
