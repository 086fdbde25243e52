#pragma once

#include "app/core/capabilities.h"
#include "app/ui/appcontext.h"
#include "app/ui/frameservices.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace kb {

// The loaded capabilities as the pages receive them: `capabilities.allows("agents.url", platform)`.
// Screens' view models read `value` in C++.
class FrameCapabilities : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Capabilities)
    QML_UNCREATABLE("Loaded by the signed-in frame.")
public:
    explicit FrameCapabilities(Capabilities value, QObject *parent = nullptr)
        : QObject(parent), _value(std::move(value)) {}

    const Capabilities &value() const { return _value; }
    Q_INVOKABLE bool allows(const QString &key, int platform) const {
        return _value.allows(key, KbPlatform(platform));
    }

private:
    Capabilities _value;
};

// The local agent name check as the agents page receives it; view models call `check` in C++.
class LocalAgentCheckObject : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LocalAgentCheck)
    QML_UNCREATABLE("Given by the signed-in frame on the desktop.")
public:
    LocalAgentCheckObject(LocalAgentCheck check, QObject *parent)
        : QObject(parent), _check(std::move(check)) {}
    const LocalAgentCheck &check() const { return _check; }

private:
    LocalAgentCheck _check;
};

// Everything of one signed-in user: the data layer, the capabilities and, on the desktop, the device
// service bound to the update controller. Made when the sign-in state turns true, destroyed when it
// turns false; destroying it releases all of it.
class SignedInFrame : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kb::AppContext *app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(kb::KbBackend *backend READ backend NOTIFY readyChanged)
    Q_PROPERTY(kb::FrameCapabilities *capabilities READ capabilities NOTIFY readyChanged)
    Q_PROPERTY(int platform READ platformValue NOTIFY appChanged)
    Q_PROPERTY(bool hasDevice READ hasDevice NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceId READ deviceIdText NOTIFY deviceChanged)
    Q_PROPERTY(QString deviceError READ deviceErrorText NOTIFY deviceChanged)
    Q_PROPERTY(QString logPath READ logPath NOTIFY readyChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY readyChanged)
    Q_PROPERTY(kb::LocalAgentCheckObject *localAgentCheck READ localAgentCheck NOTIFY readyChanged)
public:
    explicit SignedInFrame(QObject *parent = nullptr);
    ~SignedInFrame() override;

    AppContext *app() const { return _app; }
    // Set once; a frame made in C++ calls start() afterwards, one made in QML starts when complete.
    void setApp(AppContext *app);
    void start();

    bool ready() const { return _capabilities != nullptr; }
    KbBackend *backend() const { return ready() ? _backend : nullptr; }
    FrameCapabilities *capabilities() const { return _capabilities; }
    KbPlatform platform() const { return _app ? _app->platform() : KbPlatform::desktop; }
    int platformValue() const { return int(platform()); }
    DeviceAgent *device() const { return _device; }
    bool hasDevice() const { return _device != nullptr; }
    std::optional<QString> deviceId() const;
    QString deviceIdText() const { return deviceId().value_or(QString()); }
    QString deviceErrorText() const;
    QString logPath() const;
    // The signed-in user's e-mail address, empty when unknown.
    QString userEmail() const { return _backend ? _backend->userEmail() : QString(); }
    LocalAgentCheckObject *localAgentCheck() const { return _agentCheck; }

    // The shell's sign-out: stops the device service, then signs out.
    Q_INVOKABLE void signOut();
    QCoro::Task<> _signOut();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void appChanged();
    void readyChanged();
    void deviceChanged();

private:
    QCoro::Task<> _loadCapabilities();

    QPointer<AppContext> _app;
    QPointer<UpdateController> _updates;
    std::unique_ptr<FrameServices> _services;
    KbBackend *_backend = nullptr;
    DeviceAgent *_device = nullptr;
    FrameCapabilities *_capabilities = nullptr;
    LocalAgentCheckObject *_agentCheck = nullptr;
    QMetaObject::Connection _refreshOnDeviceChange;
    bool _started = false;
};

} // namespace kb
