#pragma once

// The root view signed in over a scripted data layer (and, on the desktop, a scripted local agent check),
// for the rendered tests and screenshots of the agents and devices sections.

#include "agentdevicefakes.h"
#include "viewharness.h"

namespace kb::test {

struct Screens {
    ScriptedBackend *backend = nullptr;
    ScriptedCheck check;
    std::unique_ptr<ViewHarness> views;

    explicit Screens(std::function<void(ScriptedBackend &)> fill = {},
                     KbPlatform platform = KbPlatform::desktop, std::optional<Capabilities> capabilities = {},
                     QSize size = {1280, 720}) {
        ViewHarness::Options options;
        options.signedIn = true;
        options.size = size;
        options.platform = platform;
        if (capabilities)
            options.frame.capabilities = *capabilities;
        options.frame.withDevice = platform == KbPlatform::desktop;
        options.frame.agentCheck = platform == KbPlatform::desktop ? check.function() : LocalAgentCheck();
        options.frame.makeBackend = [this, fill](const QString &) -> std::unique_ptr<FakeBackend> {
            auto made = std::make_unique<ScriptedBackend>();
            if (fill)
                fill(*made);
            backend = made.get();
            return made;
        };
        views = std::make_unique<ViewHarness>(options);
        QTRY_VERIFY(views->shows(QStringLiteral("adaptive-shell")));
    }

    QQuickItem *find(const QString &name) const { return views->find(name); }
    bool shows(const QString &name) const { return views->shows(name); }
    void click(const QString &name) const { views->click(name); }
    QQuickItem *inside(const QString &parent, const QString &name) const {
        QQuickItem *item = find(parent);
        return item ? ViewHarness::findItem(item, name) : nullptr;
    }
    void type(const QString &field, const QString &text) const { views->type(field, text); }
    void openSection(const char *name) const {
        click(QStringLiteral("nav-") + QLatin1String(name));
        QTRY_VERIFY(shows(QStringLiteral("section-") + QLatin1String(name)));
    }
};

} // namespace kb::test
