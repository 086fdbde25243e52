#pragma once

#include "app/core/logfn.h"
#include "app/data/supabasebackend.h"
#include "app/device/commandlistener.h"
#include "app/device/devicecommandhandler.h"
#include "app/device/preferences.h"

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

namespace kb {

namespace supabase {
class AuthClient;
}

// Sign-in and token-refresh events of the auth client as the listener's auth-change input. The state
// the stream repeats when it starts is not an event.
CommandListener::AuthChanges authChangesOf(QPointer<supabase::AuthClient> auth);

// Makes the signed-in desktop a device of the user's account: registers it, starts the command intake
// and reports in every minute. Listeners connect to changed().
class DeviceService : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString deviceName; // the host name when empty
        std::chrono::milliseconds heartbeat = std::chrono::seconds(60);
        CommandListener::AuthChanges authChanges; // optional
        std::chrono::milliseconds pollInterval = std::chrono::seconds(30);
        QList<std::chrono::milliseconds> retryDelays = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                        std::chrono::seconds(10), std::chrono::seconds(30)};
        DelayFn delay; // the ordinary timed wait when empty
        CommandCollaborators commands;
    };

    DeviceService(BackendServices backend, LogFn log, Preferences *preferences, Options options,
                  QObject *parent = nullptr);
    ~DeviceService() override;

    // Registers the device and starts the intake; never fails (the error is kept and logged).
    QCoro::Task<> start();
    // Stops the intake and the heartbeat; commands already running still write their results.
    QCoro::Task<> stop();
    // Cancels the heartbeat and drops every change listener.
    void dispose();

    std::optional<QString> deviceId() const { return _deviceId; }
    std::optional<QString> error() const { return _error; }
    int handled() const { return _handled; }
    int running() const { return _running; }
    int activeResearch() const { return _activeResearch; }
    bool isBusy() const { return _running >= 1 || _activeResearch >= 1; }
    QString deviceName() const { return _deviceName; }

    QCoro::Task<> _touch();
    QCoro::Task<> _refreshActiveResearch();

signals:
    void changed();

private:
    QCoro::Task<QString> _registerDevice(QString userId);
    QCoro::Task<> _markInstalled(QString userId);
    QCoro::Task<QList<Json>> _pendingCommands(QString deviceId);
    void _countHandled();

    BackendServices _backend;
    LogFn _log;
    Preferences *_preferences;
    Options _options;
    QString _deviceName;

    std::optional<QString> _deviceId;
    std::optional<QString> _error;
    int _handled = 0;
    int _running = 0;
    int _activeResearch = 0;
    std::unique_ptr<QTimer> _heartbeat;
    std::unique_ptr<CommandListener> _listener;
};

} // namespace kb
