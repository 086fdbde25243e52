#pragma once

#include "app/device/deviceservice.h"

#include <QObject>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// The device service as the signed-in frame uses it: start, stop, its state and change notifications.
// Tests give a fake.
class DeviceAgent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Never fails; a failure is kept as error().
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    // Ends the heartbeat and drops every change listener.
    virtual void dispose() = 0;
    virtual std::optional<QString> deviceId() const = 0;
    virtual std::optional<QString> error() const = 0;
    // A command or a research runs on this machine.
    virtual bool isBusy() const = 0;

signals:
    void changed();
};

// The real device service.
class DeviceServiceAgent : public DeviceAgent {
    Q_OBJECT
public:
    explicit DeviceServiceAgent(std::unique_ptr<DeviceService> service, QObject *parent = nullptr);
    ~DeviceServiceAgent() override;

    QCoro::Task<> start() override { return _service->start(); }
    QCoro::Task<> stop() override { return _service->stop(); }
    void dispose() override { _service->dispose(); }
    std::optional<QString> deviceId() const override { return _service->deviceId(); }
    std::optional<QString> error() const override { return _service->error(); }
    bool isBusy() const override { return _service->isBusy(); }

private:
    std::unique_ptr<DeviceService> _service;
};

} // namespace kb
