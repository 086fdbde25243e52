#include "app/ui/signedinframe.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcFrame, "kb.frame")

namespace kb {

namespace {

QCoro::Task<> stopDevice(QPointer<DeviceAgent> device) {
    if (device)
        co_await device->stop();
}

} // namespace

SignedInFrame::SignedInFrame(QObject *parent) : QObject(parent) {}

SignedInFrame::~SignedInFrame() {
    // The update controller outlives the frame: it must neither wait for this device nor call into it.
    if (_updates && _device) {
        disconnect(_refreshOnDeviceChange);
        _updates->bindDevice();
    }
    if (_device) {
        _device->stop(); // not awaited: the frame goes now, the intake winds down on its own
        _device->dispose();
    }
    // The services (data layer, connection health, device service, connections) go with _services.
}

void SignedInFrame::setApp(AppContext *app) {
    if (_app == app)
        return;
    if (_started) {
        qCWarning(lcFrame) << "a started frame keeps its app context";
        return;
    }
    _app = app;
    emit appChanged();
}

void SignedInFrame::componentComplete() {
    start();
}

void SignedInFrame::start() {
    if (_started || !_app)
        return;
    _started = true;
    _updates = _app->updates();
    _services = _app->makeFrameServices();

    _device = _services->device();
    if (_device) {
        connect(_device, &DeviceAgent::changed, this, &SignedInFrame::deviceChanged);
        _device->start();
        if (_updates) {
            QPointer<DeviceAgent> device = _device;
            _updates->bindDevice([device] { return device && device->isBusy(); },
                                 [device] { return stopDevice(device); });
            _refreshOnDeviceChange =
                connect(_device, &DeviceAgent::changed, _updates.data(), &UpdateController::refresh);
        }
    }
    _loadCapabilities();
}

QCoro::Task<> SignedInFrame::_loadCapabilities() {
    QPointer self(this);
    QCoro::Task<Capabilities> loading = _services->loadCapabilities();
    Capabilities loaded = co_await std::move(loading);
    if (!self)
        co_return;
    _backend = _services->backend();
    _capabilities = new FrameCapabilities(std::move(loaded), this);
    if (LocalAgentCheck check = _services->localAgentCheck())
        _agentCheck = new LocalAgentCheckObject(std::move(check), this);
    emit readyChanged();
}

std::optional<QString> SignedInFrame::deviceId() const {
    return _device ? _device->deviceId() : std::nullopt;
}

QString SignedInFrame::deviceErrorText() const {
    return _device ? _device->error().value_or(QString()) : QString();
}

QString SignedInFrame::logPath() const {
    return _services ? _services->logPath() : QString();
}

void SignedInFrame::signOut() {
    _signOut();
}

QCoro::Task<> SignedInFrame::_signOut() {
    QPointer self(this);
    QPointer<SignInApi> signIn = _app ? _app->signIn() : nullptr;
    try {
        if (_device) {
            QCoro::Task<> stopping = _device->stop();
            co_await std::move(stopping);
            if (!self)
                co_return;
        }
        if (signIn) {
            QCoro::Task<> signingOut = signIn->signOut();
            co_await std::move(signingOut);
        }
    } catch (const std::exception &error) {
        // The session is dropped locally before anything can fail; what fails later is not shown.
        qCWarning(lcFrame) << "sign-out:" << error.what();
    }
}

} // namespace kb
