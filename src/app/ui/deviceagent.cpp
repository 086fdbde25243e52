#include "app/ui/deviceagent.h"

namespace kb {

DeviceServiceAgent::DeviceServiceAgent(std::unique_ptr<DeviceService> service, QObject *parent)
    : DeviceAgent(parent), _service(std::move(service)) {
    connect(_service.get(), &DeviceService::changed, this, &DeviceAgent::changed);
}

DeviceServiceAgent::~DeviceServiceAgent() = default;

} // namespace kb
