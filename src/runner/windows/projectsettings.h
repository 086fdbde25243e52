#pragma once

#include <kb_engine.h>
#include <string>
#include <vector>

namespace kb::runner {

// What the engine loads: the asset folder, the ICU data and the application code, all under one
// data folder beside the program, plus the application's entry arguments.
class ProjectSettings {
public:
    explicit ProjectSettings(const std::string &dataFolder);

    void setEntryArguments(std::vector<std::string> arguments);

    const std::string &assetsPath() const { return _assetsPath; }
    const std::string &icuDataPath() const { return _icuDataPath; }
    const std::string &appLibraryPath() const { return _appLibraryPath; }
    const std::vector<std::string> &entryArguments() const { return _entryArguments; }

    // Creates an engine from these settings; nullptr when the engine refuses them.
    KbEngineRef createEngine() const;

private:
    std::string _assetsPath;
    std::string _icuDataPath;
    std::string _appLibraryPath;
    std::vector<std::string> _entryArguments;
};

} // namespace kb::runner
