#pragma once

#include <functional>
#include <kb_engine.h>
#include <memory>
#include <string>
#include <vector>

namespace kb::launcher {

// What the engine loads: the asset folder, the ICU data and the application code, all under one data
// folder beside the program, plus the application's entry arguments and the way to end the loop.
class ProjectSettings {
public:
    using ExitHandler = std::function<void(int)>;

    explicit ProjectSettings(const std::string &dataFolder);

    void setEntryArguments(std::vector<std::string> arguments);
    // What the engine calls when the application ends the process.
    void setExitHandler(ExitHandler handler);

    // Creates an engine from these settings; nullptr when the engine refuses them.
    KbEngineRef createEngine() const;

private:
    std::string _assetsPath;
    std::string _icuDataPath;
    std::string _appLibraryPath;
    std::vector<std::string> _entryArguments;
    std::shared_ptr<ExitHandler> _exitHandler;
};

} // namespace kb::launcher
