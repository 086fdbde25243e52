#pragma once

#include "app/core/secretstore.h"

#include <QObject>
#include <qcoro/qcorosignal.h>

// A secure store whose every call hangs, like a keyring that never answers.
class HangingSecretStore : public kb::SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override {
        co_await qCoro(&_never, &QObject::objectNameChanged);
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString, QString) override { co_await qCoro(&_never, &QObject::objectNameChanged); }
    QCoro::Task<> remove(QString) override { co_await qCoro(&_never, &QObject::objectNameChanged); }

private:
    QObject _never;
};
