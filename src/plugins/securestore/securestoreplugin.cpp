// kb_secure_store: the operating system's secure key-value store on the channel "kb/secure_store".
//
//   read   {"key": text}                 → the stored text, or null when there is none
//   write  {"key": text, "value": text}  → null
//   delete {"key": text}                 → null
//
// Entries belong to the application's name (set before the first call). Long texts are split over
// several entries, as the Windows store takes at most 2,560 bytes per entry. A failing store answers
// with the code "secure_store_error"; the caller bounds how long it waits.
#include "app/core/keychainsecretstore.h"
#include "plugincall.h"

#include <QCoreApplication>
#include <kb_plugins.h>
#include <qcoro/qcorotask.h>

namespace {

const char *const channel = "kb/secure_store";

QCoro::Task<> serve(KbMethodCallRef call, std::string method, QString key, QString value) {
    try {
        // The store is only a name and a part size: one per call keeps no state between calls.
        kb::KeychainSecretStore store(QCoreApplication::applicationName());
        if (method == "read") {
            const std::optional<QString> stored = co_await store.read(key);
            kb::plugins::succeed(call, stored ? kb::Json(stored->toStdString()) : kb::Json());
        } else if (method == "write") {
            co_await store.write(key, value);
            kb::plugins::succeed(call, kb::Json());
        } else {
            co_await store.remove(key);
            kb::plugins::succeed(call, kb::Json());
        }
    } catch (const std::exception &error) {
        KbMethodCallFail(call, "secure_store_error", error.what());
    }
}

void handle(KbMethodCallRef call, const char *method, const char *argumentsJson, void *) {
    const std::string name = method ? method : "";
    if (name != "read" && name != "write" && name != "delete") {
        KbMethodCallFail(call, "unknown_method", ("the secure store has no method " + name).c_str());
        return;
    }
    const std::optional<kb::Json> arguments = kb::plugins::callArguments(argumentsJson);
    const std::optional<QString> key =
        arguments ? kb::plugins::textArgument(*arguments, "key") : std::nullopt;
    const std::optional<QString> value =
        arguments ? kb::plugins::textArgument(*arguments, "value") : std::nullopt;
    if (!key || key->isEmpty() || (name == "write" && !value)) {
        KbMethodCallFail(
            call, "bad_arguments",
            ("the secure store's " + name + " needs a key" + (name == "write" ? " and a value" : ""))
                .c_str());
        return;
    }
    serve(call, name, *key, value.value_or(QString()));
}

} // namespace

void KbSecureStoreRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, channel, handle, nullptr);
}
