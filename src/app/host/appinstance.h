#pragma once

#include "app/apphost.h"
#include "app/startup.h"

#include <QObject>
#include <kb_app.h>

namespace kb {

// The application as the engine runs it: the host made of the engine's services (its view, the
// plug-ins' channels, the exit through the host's loop) and the process-wide objects of start-up. It
// lives as a child of the engine's view, so it goes when the engine shuts down, after the view's content.
class AppInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char *secureStoreChannel = "kb/secure_store";
    static constexpr const char *urlOpenerChannel = "kb/url_opener";
    static constexpr const char *deepLinkChannel = "kb/deep_link_receiver";

    explicit AppInstance(const KbAppServices *services);
    ~AppInstance() override;

    // Runs start-up; a failing one ends the process with exit code 1.
    void start();

    // The host the application code sees.
    AppHost host() const;

private:
    const KbAppServices *_services;
    AppServices _appServices;
};

} // namespace kb
