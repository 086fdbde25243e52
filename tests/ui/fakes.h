#pragma once

// Fakes at the views' seams: the data layer, the sign-in interface, the device service and the services
// of a signed-in frame. Each records what was asked of it, in order, into a shared event list.

#include "app/data/kbbackend.h"
#include "app/ui/frameservices.h"
#include "app/ui/signinapi.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>

namespace kb::test {

using Events = std::shared_ptr<QStringList>;

class FakeBackend : public KbBackend {
    Q_OBJECT
public:
    explicit FakeBackend(QString email = {}, QObject *parent = nullptr) : KbBackend(parent), _email(email) {}

    QCoro::Task<QList<Kb>> listKbs() override { co_return QList<Kb>(); }
    QCoro::Task<Kb> createKb(QString) override { throw std::runtime_error("not in this fake"); }
    QCoro::Task<QList<KbNode>> loadNodes(QString) override { co_return QList<KbNode>(); }
    QCoro::Task<QList<Agent>> listAgents() override { co_return QList<Agent>(); }
    QCoro::Task<> createAgent(Json, std::optional<QString>, QString, QString) override { co_return; }
    QCoro::Task<> deleteAgent(QString) override { co_return; }
    QCoro::Task<QList<Device>> listDevices() override { co_return QList<Device>(); }
    std::unique_ptr<Stream> watchCommands(QString) override { return nullptr; }
    QCoro::Task<> sendCommand(QString, QString, Json) override { co_return; }
    std::unique_ptr<Stream> watchResearch() override { return nullptr; }
    QCoro::Task<> startResearch(std::optional<QString>, std::optional<QString>, std::optional<QString>,
                                QString, QString, QString, QString) override {
        co_return;
    }
    QCoro::Task<> decidePlan(QString, bool) override { co_return; }
    QString userEmail() const override { return _email; }
    ConnectionHealth *connectionHealth() override { return &_health; }

private:
    QString _email;
    ConnectionHealth _health;
};

// Sign-in that waits for finishSignIn() (or fails with the message given to failSignIn()).
class FakeSignIn : public SignInApi {
    Q_OBJECT
public:
    explicit FakeSignIn(Events events, bool signedIn = false)
        : _events(std::move(events)), _signedIn(signedIn) {}

    int signingIn = 0; // sign-ins waiting for their answer

    bool isSignedIn() const override { return _signedIn; }
    QCoro::Task<> signInWithGoogle() override {
        _events->append(QStringLiteral("signIn"));
        ++signingIn;
        const std::optional<QString> failure = co_await qCoro(this, &FakeSignIn::settled);
        --signingIn;
        if (failure)
            throw SignInError(failure->toStdString());
        setSignedIn(true);
    }
    QCoro::Task<> signOut() override {
        _events->append(QStringLiteral("signOut"));
        setSignedIn(false);
        co_return;
    }

    void setSignedIn(bool signedIn) {
        if (_signedIn == signedIn)
            return;
        _signedIn = signedIn;
        emit signedInChanged(signedIn);
    }
    void finishSignIn() { emit settled(std::nullopt); }
    void failSignIn(const QString &message) { emit settled(message); }

signals:
    void settled(std::optional<QString> failure);

private:
    Events _events;
    bool _signedIn;
};

// A device service whose start fails with `startError` when set; stop takes a moment, like the real one.
class FakeDevice : public DeviceAgent {
    Q_OBJECT
public:
    explicit FakeDevice(Events events, QObject *parent = nullptr)
        : DeviceAgent(parent), _events(std::move(events)) {}
    ~FakeDevice() override { _events->append(QStringLiteral("device.destroyed")); }

    std::optional<QString> startError;
    bool busy = false;

    QCoro::Task<> start() override {
        QPointer self(this);
        _events->append(QStringLiteral("device.start"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!self)
            co_return;
        _error = startError;
        _id = startError ? std::nullopt : std::optional(QStringLiteral("device-1"));
        emit changed();
    }
    QCoro::Task<> stop() override {
        // The frame may go while this runs: keep the event list, not this object.
        Events events = _events;
        events->append(QStringLiteral("device.stop"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        events->append(QStringLiteral("device.stopped"));
    }
    void dispose() override { _events->append(QStringLiteral("device.dispose")); }
    std::optional<QString> deviceId() const override { return _id; }
    std::optional<QString> error() const override { return _error; }
    bool isBusy() const override { return busy; }

    void setBusy(bool value) {
        busy = value;
        emit changed();
    }

private:
    Events _events;
    std::optional<QString> _error;
    std::optional<QString> _id;
};

// Waits until every stop of a fake device has ended. A frame that goes stops its device without waiting;
// a test lets the fake's stop end before it goes on, so none is left suspended when the program ends.
inline bool waitForDeviceStops(const Events &events, int timeoutMs = 5000) {
    return QTest::qWaitFor(
        [&events] {
            return events->count(QStringLiteral("device.stop")) ==
                   events->count(QStringLiteral("device.stopped"));
        },
        timeoutMs);
}

struct FakeFrameSetup {
    Capabilities capabilities = Capabilities::fallback();
    bool withDevice = true;
    std::optional<QString> deviceStartError;
    QString email = QStringLiteral("alice@example.com");
    // The data layer of each frame (given the email); a plain FakeBackend when not set.
    std::function<std::unique_ptr<FakeBackend>(QString email)> makeBackend;
    LocalAgentCheck agentCheck;
    QString logPath = QStringLiteral("/tmp/kb-app.log");
};

class FakeFrameServices : public FrameServices {
    Q_OBJECT
public:
    FakeFrameServices(Events events, FakeFrameSetup setup)
        : _events(std::move(events)), _setup(std::move(setup)) {
        _events->append(QStringLiteral("frame.made"));
    }
    ~FakeFrameServices() override { _events->append(QStringLiteral("frame.released")); }

    KbBackend *backend() override {
        if (!_backend)
            _backend = _setup.makeBackend ? _setup.makeBackend(_setup.email)
                                          : std::make_unique<FakeBackend>(_setup.email);
        return _backend.get();
    }
    QCoro::Task<Capabilities> loadCapabilities() override {
        _events->append(QStringLiteral("capabilities.load"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return _setup.capabilities;
    }
    DeviceAgent *device() override {
        if (!_setup.withDevice)
            return nullptr;
        if (!_device) {
            _device = std::make_unique<FakeDevice>(_events);
            _device->startError = _setup.deviceStartError;
        }
        return _device.get();
    }
    QString logPath() const override { return _setup.logPath; }
    LocalAgentCheck localAgentCheck() const override { return _setup.agentCheck; }

    FakeDevice *fakeDevice() const { return _device.get(); }

private:
    Events _events;
    FakeFrameSetup _setup;
    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeDevice> _device;
};

} // namespace kb::test
