#pragma once

#include "app/core/logfn.h"
#include "app/data/supabasebackend.h"
#include "app/device/commandlistener.h"
#include "app/device/devicecommandhandler.h"
#include "app/device/preferences.h"
#include "app/device/supabasecommandstore.h"

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <vector>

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
        // How long a claimed command stays this copy's without a renewal; renewed every heartbeat interval
        // while the command runs. Another copy of the device ends a command whose lease ran out.
        std::chrono::milliseconds commandLease = std::chrono::minutes(5);
    };

    DeviceService(BackendServices backend, LogFn log, Preferences *preferences, Options options,
                  QObject *parent = nullptr);
    // Ends the processes of commands that still run.
    ~DeviceService() override;

    // Registers the device and starts the intake; never fails (the error is kept and logged).
    QCoro::Task<> start();
    // Stops the intake and the heartbeat; commands already running still write their results, and a
    // claim still under way that wins is handed back unrun. A start that is still under way stops where
    // it is.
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
    // Renews the leases of the commands this copy runs, also after stop().
    QCoro::Task<> _renewLeases();
    // Ends the device's commands that a copy of the program that ended left running: their lease ran out,
    // or the process that held them is known to have ended (so a start after a crash ends them at once).
    QCoro::Task<> _failAbandonedCommands();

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
    quint64 _runs = 0; // counts starts and stops: a start that is no longer the latest does nothing more
    std::unique_ptr<QTimer> _heartbeat;
    std::unique_ptr<QTimer> _leaseRenewal;
    std::shared_ptr<SupabaseCommandStore> _store;
    std::shared_ptr<DeviceCommandHandler> _handler;
    std::vector<std::shared_ptr<DeviceCommandHandler>> _earlierHandlers;
    std::unique_ptr<CommandListener> _listener;
};

} // namespace kb
