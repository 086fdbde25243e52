#pragma once

#include "channelhub.h"

#include <QLibrary>
#include <QPointer>
#include <QString>
#include <atomic>
#include <kb_app.h>
#include <kb_engine.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QGuiApplication;
class QQuickView;
class Inspector;

struct KbPluginRegistrar_ {
    KbEngine_ *engine = nullptr;
    std::string name;
};

struct KbAppContext_ {
    KbEngine_ *engine = nullptr;
};

// The engine: the toolkit's application object (unless the process already has one), the loaded
// application library, the plug-ins' registrars and the channels between them and the application.
struct KbEngine_ {
    // Null when the settings cannot be used; the reason goes to standard error.
    static std::unique_ptr<KbEngine_> create(const KbProjectSettings &settings);
    ~KbEngine_();
    KbEngine_(const KbEngine_ &) = delete;
    KbEngine_ &operator=(const KbEngine_ &) = delete;

    KbPluginRegistrar_ *registrar(const std::string &name);
    ChannelHub &channels() { return _channels; }

    // Calls the application library's entry with the view it fills.
    void startApplication(QQuickView *view);
    // Ends the process with the code through the host (see KbProjectSettings::exitCallback).
    void requestExit(int exitCode);

    void setNextFrameCallback(KbFrameCallback callback, void *userData);
    // A frame with the application's content has been drawn: runs and clears the pending callback.
    void frameDrawn();
    bool wantsFrame() const { return _wantsFrame.load(); }

private:
    KbEngine_() = default;

    std::unique_ptr<QGuiApplication> _ownedApplication;
    int _toolkitArgc = 0;
    std::vector<std::string> _toolkitArguments;
    std::vector<char *> _toolkitArgv;

    std::vector<std::string> _entryArguments;
    std::vector<const char *> _entryArgv;
    std::string _assetsPath;
    QLibrary _appLibrary;
    KbAppEntry _appEntry = nullptr;
    KbAppContext_ _appContext;
    KbAppServices _appServices{};

    KbHostExitCallback _exitCallback = nullptr;
    void *_exitCallbackUserData = nullptr;

    KbFrameCallback _frameCallback = nullptr;
    void *_frameCallbackUserData = nullptr;
    std::atomic<bool> _wantsFrame{false};

    std::map<std::string, std::unique_ptr<KbPluginRegistrar_>> _registrars;
    ChannelHub _channels;
};

// The view controller: the engine's view and, while it lives, the engine.
struct KbViewController_ {
    static std::unique_ptr<KbViewController_> create(int width, int height,
                                                     std::unique_ptr<KbEngine_> engine);
    ~KbViewController_();
    KbViewController_(const KbViewController_ &) = delete;
    KbViewController_ &operator=(const KbViewController_ &) = delete;

    KbEngine_ *engine() const { return _engine.get(); }
    void *nativeWindow() const;
    void forceRedraw();

private:
    KbViewController_() = default;
    void _watchFrames();

    std::unique_ptr<KbEngine_> _engine;
    QPointer<QQuickView> _view;
    std::unique_ptr<Inspector> _inspector;
    // Set while the scene graph takes over the items (the UI thread waits meanwhile): whether the
    // frame being drawn holds anything of the application's.
    std::atomic<bool> _frameHasContent{false};
    std::atomic<quint64> _contentFrames{0};
    bool _traceFirstFrame = false;
};
