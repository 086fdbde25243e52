#pragma once

#include "app/core/capabilities.h"
#include "app/core/platform.h"
#include "app/data/kbbackend.h"
#include "app/device/localagentcheck.h"
#include "app/ui/deviceagent.h"

#include <QObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace kb {

// What one signed-in frame is made of, all owned by it and released with it. The program's come from
// ClientFrameServices; view tests give fakes.
class FrameServices : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The data layer with its connection health; made on the first call, the same object afterwards.
    virtual KbBackend *backend() = 0;
    // Never fails: an unreadable table gives the built-in one.
    virtual QCoro::Task<Capabilities> loadCapabilities() = 0;
    // The device service on the desktop, made on the first call; null on other platforms.
    virtual DeviceAgent *device() = 0;
    // The log file's path, empty without a log.
    virtual QString logPath() const = 0;
    // The local agent name check on the desktop; empty elsewhere.
    virtual LocalAgentCheck localAgentCheck() const = 0;
};

// Makes the services of a new frame.
using FrameServicesFactory = std::function<std::unique_ptr<FrameServices>()>;

} // namespace kb
