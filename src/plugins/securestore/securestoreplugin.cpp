// kb_secure_store: the operating system's secure key-value store on the channel "kb/secure_store".
//
//   read   {"key": text}                 → the stored text, or null when there is none
//   write  {"key": text, "value": text}  → null
//   delete {"key": text}                 → null
//
// Entries belong to the application's name (set before the first call). Long texts are split over
// several entries, as the Windows store takes at most 2,560 bytes per entry. A failing store answers
// with the code "secure_store_error"; the caller bounds how long it waits.
//
// The store is asked on a thread of its own, one operation after the other in the order the calls came;
// the answers come back on the UI thread. The keyring's round trips then go on while the UI thread is busy
// (at start-up, while the renderer of the first frame is set up, the stored session is read meanwhile), and a
// slow keyring never holds the UI thread.
#include "app/core/keychainsecretstore.h"
#include "plugincall.h"

#include <QCoreApplication>
#include <QThread>
#include <deque>
#include <kb_plugins.h>
#include <qcoro/qcorotask.h>

namespace {

const char *const channel = "kb/secure_store";

// How long the end of the program waits for a keyring call still under way.
constexpr unsigned long stopWaitMs = 2000;

// The keyring's thread and the object its work is posted to; started with the first call, ended with the
// application object.
struct KeyringThread {
    QThread *thread = nullptr;
    QObject *context = nullptr;
};

KeyringThread keyring;

void stopKeyringThread() {
    if (!keyring.thread)
        return;
    keyring.thread->quit();
    // A call that never ends (a keyring daemon that stopped answering) must not hold the exit: the
    // thread is then left to end with the process.
    if (keyring.thread->wait(stopWaitMs)) {
        delete keyring.context;
        delete keyring.thread;
    }
    keyring = KeyringThread{};
}

QObject *keyringContext() {
    if (!keyring.thread) {
        keyring.thread = new QThread;
        keyring.thread->setObjectName(QStringLiteral("kb-keyring"));
        keyring.context = new QObject;
        keyring.context->moveToThread(keyring.thread);
        keyring.thread->start();
        qAddPostRoutine(stopKeyringThread);
    }
    return keyring.context;
}

// Answers on the UI thread, where the engine keeps its calls.
void answer(KbMethodCallRef call, std::optional<kb::Json> result, std::string errorMessage = {}) {
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        [call, result = std::move(result), errorMessage = std::move(errorMessage)] {
            if (result)
                kb::plugins::succeed(call, *result);
            else
                KbMethodCallFail(call, "secure_store_error", errorMessage.c_str());
        },
        Qt::QueuedConnection);
}

struct Operation {
    KbMethodCallRef call;
    std::string method;
    QString service;
    QString key;
    QString value;
};

// The operations not yet finished, first the one under way; touched on the keyring's thread only.
std::deque<Operation> operations;

QCoro::Task<> serve(Operation operation) {
    try {
        // The store is only a name and a part size: one per call keeps no state between calls.
        kb::KeychainSecretStore store(operation.service);
        if (operation.method == "read") {
            const std::optional<QString> stored = co_await store.read(operation.key);
            answer(operation.call, stored ? kb::Json(stored->toStdString()) : kb::Json());
        } else if (operation.method == "write") {
            co_await store.write(operation.key, operation.value);
            answer(operation.call, kb::Json());
        } else {
            co_await store.remove(operation.key);
            answer(operation.call, kb::Json());
        }
    } catch (const std::exception &error) {
        answer(operation.call, std::nullopt, error.what());
    }
}

// Each operation starts once the one before has finished: a write's entries are never read half-way,
// and two writes never mix their parts.
QCoro::Task<> serveInTurn() {
    while (!operations.empty()) {
        QCoro::Task<> serving = serve(operations.front());
        co_await std::move(serving);
        operations.pop_front();
    }
}

void enqueue(Operation operation) {
    operations.push_back(std::move(operation));
    if (operations.size() == 1)
        serveInTurn();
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
    QMetaObject::invokeMethod(
        keyringContext(),
        [operation = Operation{call, name, QCoreApplication::applicationName(), *key,
                               value.value_or(QString())}] { enqueue(operation); },
        Qt::QueuedConnection);
}

} // namespace

void KbSecureStoreRegister(KbPluginRegistrarRef registrar) {
    KbPluginRegistrarSetMethodHandler(registrar, channel, handle, nullptr);
}
