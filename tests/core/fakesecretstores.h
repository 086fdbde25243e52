#pragma once

#include "app/core/secretstore.h"

#include <QMap>
#include <QObject>
#include <chrono>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

// A secure store whose every call hangs, like a keyring that never answers.
class HangingSecretStore : public kb::SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override {
        co_await qCoro(&_never, &QObject::objectNameChanged);
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString, QString) override { co_await qCoro(&_never, &QObject::objectNameChanged); }
    QCoro::Task<> remove(QString) override { co_await qCoro(&_never, &QObject::objectNameChanged); }
    // Ends the calls still waiting, as a keyring that answers at last would: the test's end then leaves
    // no call (and nothing it holds, this store included) waiting for ever.
    void answerAtLast() { _never.setObjectName(_never.objectName() + u'.'); }

private:
    QObject _never;
};

// A secure store in memory whose writes take as long as the test says, like a keyring that is slow to
// answer.
class SlowSecretStore : public kb::SecretStore {
public:
    QMap<QString, QString> entries;
    std::chrono::milliseconds writeTime{0};
    int writes = 0; // writes that have landed

    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return entries.contains(key) ? std::optional(entries.value(key)) : std::nullopt;
    }
    QCoro::Task<> write(QString key, QString value) override {
        co_await QCoro::sleepFor(writeTime);
        entries.insert(key, value);
        ++writes;
    }
    QCoro::Task<> remove(QString key) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        entries.remove(key);
    }
};
