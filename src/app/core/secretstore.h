#pragma once

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>

namespace kb {

class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operating system's secure key-value store: one text per key, per user. Operations throw
// SecretStoreError when the store fails; a missing key is not a failure.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

} // namespace kb
