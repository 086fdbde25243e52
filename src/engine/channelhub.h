#pragma once

#include <deque>
#include <kb_app.h>
#include <kb_engine.h>
#include <map>
#include <string>
#include <unordered_set>

// A method call on its way from the application code to a plug-in. It lives until the plug-in answers.
// A call still unanswered when the engine shuts down is orphaned: its answer is then dropped.
struct KbMethodCall_ {
    class ChannelHub *hub = nullptr; // null once orphaned
    KbAppMethodResultCallback callback = nullptr;
    void *userData = nullptr;
};

// The method channels between the application code and the plug-ins: each channel has at most one
// handler (a plug-in) and at most one event listener (the application). All on the UI thread.
class ChannelHub {
public:
    // Events kept per channel while it has no listener; older ones are dropped beyond this.
    static constexpr size_t maxQueuedEvents = 64;

    ChannelHub() = default;
    ~ChannelHub();
    ChannelHub(const ChannelHub &) = delete;
    ChannelHub &operator=(const ChannelHub &) = delete;

    void setHandler(const std::string &channel, KbMethodHandler handler, void *userData);
    bool hasHandler(const std::string &channel) const;
    void invoke(const std::string &channel, const std::string &method, const char *argumentsJson,
                KbAppMethodResultCallback callback, void *userData);
    static void answer(KbMethodCallRef call, const char *resultJson, const char *errorCode,
                       const char *errorMessage);

    void setListener(const std::string &channel, KbAppEventCallback callback, void *userData);
    void sendEvent(const std::string &channel, const char *eventJson);

    // From now on nothing reaches the application: listeners go, pending calls are orphaned.
    void shutDown();

private:
    struct Handler {
        KbMethodHandler function = nullptr;
        void *userData = nullptr;
    };
    struct Listener {
        KbAppEventCallback function = nullptr;
        void *userData = nullptr;
    };

    std::map<std::string, Handler> _handlers;
    std::map<std::string, Listener> _listeners;
    std::map<std::string, std::deque<std::string>> _queuedEvents;
    std::unordered_set<KbMethodCall_ *> _pending;
    bool _shutDown = false;
};
