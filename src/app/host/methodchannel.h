#pragma once

#include "json/json.h"
#include <QObject>
#include <kb_app.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <string>

namespace kb {

// A method call that the plug-in failed, with its code ("unavailable" when no plug-in serves the channel).
class MethodCallError : public std::runtime_error {
public:
    MethodCallError(std::string code, const std::string &message)
        : std::runtime_error(message), _code(std::move(code)) {}
    const std::string &code() const { return _code; }

private:
    std::string _code;
};

namespace detail {

// The answer of one call, shared between the engine's callback and the awaiting coroutine.
class PendingCall : public QObject {
    Q_OBJECT
public:
    bool answered = false;
    Json result;
    std::optional<MethodCallError> error;

signals:
    void done();
};

} // namespace detail

// The application's end of a plug-in's method channel (kb_app.h): arguments and results are JSON values.
class MethodChannel {
public:
    MethodChannel(const KbAppServices *services, std::string name);

    const std::string &name() const { return _name; }
    // Whether a plug-in serves the channel.
    bool isServed() const;

    // Calls the method and yields its result; throws MethodCallError when the plug-in fails it.
    QCoro::Task<Json> call(std::string method, Json arguments) const;
    // For methods the plug-in answers at once: the answer, or nothing when it had not come by the
    // time the call returned (it is then dropped). Throws MethodCallError as call() does.
    std::optional<Json> callNow(const std::string &method, const Json &arguments) const;

private:
    std::shared_ptr<detail::PendingCall> _invoke(const std::string &method, const Json &arguments) const;

    const KbAppServices *_services;
    std::string _name;
};

} // namespace kb
