#include "app/host/methodchannel.h"

#include <qcoro/qcorosignal.h>

namespace kb {

namespace {

void receiveResult(void *userData, const char *resultJson, const char *errorCode, const char *errorMessage) {
    // The engine answers each call once; the holder of the shared answer goes with it.
    std::unique_ptr<std::shared_ptr<detail::PendingCall>> holder(
        static_cast<std::shared_ptr<detail::PendingCall> *>(userData));
    detail::PendingCall &call = **holder;
    call.answered = true;
    if (errorCode) {
        call.error.emplace(errorCode, errorMessage ? errorMessage : "");
    } else {
        try {
            call.result = resultJson ? parseJson(std::string_view(resultJson)) : Json();
        } catch (const std::exception &error) {
            call.error.emplace("bad_result",
                               std::string("the plug-in answered with bad JSON: ") + error.what());
        }
    }
    emit call.done();
}

} // namespace

MethodChannel::MethodChannel(const KbAppServices *services, std::string name)
    : _services(services), _name(std::move(name)) {}

bool MethodChannel::isServed() const {
    return _services->hasChannel(_services->context, _name.c_str());
}

std::shared_ptr<detail::PendingCall> MethodChannel::_invoke(const std::string &method,
                                                            const Json &arguments) const {
    auto call = std::make_shared<detail::PendingCall>();
    const QByteArray argumentsJson = toJsonBytes(arguments);
    _services->invokeMethod(_services->context, _name.c_str(), method.c_str(), argumentsJson.constData(),
                            receiveResult, new std::shared_ptr<detail::PendingCall>(call));
    return call;
}

QCoro::Task<Json> MethodChannel::call(std::string method, Json arguments) const {
    const std::shared_ptr<detail::PendingCall> call = _invoke(method, arguments);
    if (!call->answered)
        co_await qCoro(call.get(), &detail::PendingCall::done);
    if (call->error)
        throw *call->error;
    co_return call->result;
}

std::optional<Json> MethodChannel::callNow(const std::string &method, const Json &arguments) const {
    const std::shared_ptr<detail::PendingCall> call = _invoke(method, arguments);
    if (!call->answered)
        return std::nullopt;
    if (call->error)
        throw *call->error;
    return call->result;
}

} // namespace kb
