#pragma once

#include "app/core/secretstore.h"

#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

class QQuickView;

namespace kb {

// What the host of the application code provides: the engine in the program, a small harness in tests.
// The application code never creates a window of its own and never ends the process by itself.
struct AppHost {
    // The view the root view fills (its root item is sized to the view).
    QQuickView *view = nullptr;
    // Opens an address in the system's external browser (the URL opener plug-in in the program) and
    // yields whether the browser could be asked to open it.
    std::function<bool(const QUrl &)> openUrl;
    // Ends the whole process with this exit code (through the engine, whose host owns the message loop).
    std::function<void(int)> exit;

    // Used by start-up only; harnesses may leave them empty.
    // The operating system's secure store (the secure-store plug-in); null: the keyring directly.
    std::shared_ptr<SecretStore> secureStore;
    // The platform plug-ins the host could not register; start-up reports them on the console.
    QStringList missingPlugins;
    // Hands every link of the program's own scheme that reaches it (the deep-link receiver) to the
    // handler, the one the program was started with first.
    std::function<void(std::function<void(const QUrl &)>)> watchLinks;
};

} // namespace kb
