#include "channelhub.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcChannels, "kb.engine.channels")

ChannelHub::~ChannelHub() {
    shutDown();
}

void ChannelHub::setHandler(const std::string &channel, KbMethodHandler handler, void *userData) {
    if (handler)
        _handlers[channel] = Handler{handler, userData};
    else
        _handlers.erase(channel);
}

bool ChannelHub::hasHandler(const std::string &channel) const {
    return _handlers.count(channel) > 0;
}

void ChannelHub::invoke(const std::string &channel, const std::string &method, const char *argumentsJson,
                        KbAppMethodResultCallback callback, void *userData) {
    const auto handler = _handlers.find(channel);
    if (_shutDown || handler == _handlers.end()) {
        if (callback && !_shutDown) {
            const std::string message = "no plug-in serves the channel " + channel;
            callback(userData, nullptr, "unavailable", message.c_str());
        }
        return;
    }
    auto *call = new KbMethodCall_{this, callback, userData};
    _pending.insert(call);
    // Copied: the handler may replace itself while it runs.
    const Handler target = handler->second;
    target.function(call, method.c_str(), argumentsJson ? argumentsJson : "null", target.userData);
}

void ChannelHub::answer(KbMethodCallRef call, const char *resultJson, const char *errorCode,
                        const char *errorMessage) {
    if (!call)
        return;
    ChannelHub *hub = call->hub;
    const KbAppMethodResultCallback callback = call->callback;
    void *userData = call->userData;
    if (hub)
        hub->_pending.erase(call);
    delete call;
    if (hub && callback)
        callback(userData, resultJson, errorCode, errorCode ? (errorMessage ? errorMessage : "") : nullptr);
}

void ChannelHub::setListener(const std::string &channel, KbAppEventCallback callback, void *userData) {
    if (_shutDown)
        return;
    if (!callback) {
        _listeners.erase(channel);
        return;
    }
    _listeners[channel] = Listener{callback, userData};
    // Events that came before the listener are handed over first, in their order. A listener that
    // removes itself meanwhile leaves the rest queued.
    auto queued = _queuedEvents.find(channel);
    while (queued != _queuedEvents.end() && !queued->second.empty()) {
        const auto listener = _listeners.find(channel);
        if (listener == _listeners.end())
            return;
        const std::string event = std::move(queued->second.front());
        queued->second.pop_front();
        const Listener target = listener->second;
        target.function(target.userData, event.c_str());
        queued = _queuedEvents.find(channel);
    }
    if (queued != _queuedEvents.end())
        _queuedEvents.erase(queued);
}

void ChannelHub::sendEvent(const std::string &channel, const char *eventJson) {
    if (_shutDown)
        return;
    const std::string event = eventJson ? eventJson : "null";
    const auto listener = _listeners.find(channel);
    if (listener == _listeners.end()) {
        std::deque<std::string> &queue = _queuedEvents[channel];
        if (queue.size() >= maxQueuedEvents) {
            qCWarning(lcChannels) << "dropping an event nobody listened to on" << channel.c_str();
            queue.pop_front();
        }
        queue.push_back(event);
        return;
    }
    const Listener target = listener->second;
    target.function(target.userData, event.c_str());
}

void ChannelHub::shutDown() {
    _shutDown = true;
    _listeners.clear();
    _queuedEvents.clear();
    // The plug-ins may still answer them; the answer then only frees the call.
    for (KbMethodCall_ *call : _pending)
        call->hub = nullptr;
    _pending.clear();
}
