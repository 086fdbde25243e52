#pragma once

#include "app/core/secretstore.h"

#include <QByteArray>

namespace kb {

// SecretStore over QtKeychain (Windows Credential Manager, the Secret Service on Linux).
// The Windows store takes at most 2,560 bytes per entry, so a text is split over several entries:
// the entry under the key itself holds a small header and the first part, the others are named after
// the key, a generation and the part number. A write stores the new generation's parts before the
// header that points at them and removes the old generation afterwards, so a failed write never
// leaves a mix, and a shorter text or a removal leaves no stale parts behind.
class KeychainSecretStore : public SecretStore {
public:
    static constexpr qsizetype defaultPartBytes = 2000;

    explicit KeychainSecretStore(QString service, qsizetype partBytes = defaultPartBytes);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // The name of part `index` (1 and up) of a generation; public so tests can look at the raw entries.
    static QString partKey(const QString &key, qint64 generation, int index);

private:
    struct Header {
        qint64 generation = 0;
        int parts = 1;
    };

    QCoro::Task<std::optional<QByteArray>> _readEntry(QString key);
    QCoro::Task<> _writeEntry(QString key, QByteArray data);
    QCoro::Task<> _deleteEntry(QString key);
    QCoro::Task<> _deleteParts(QString key, Header header);

    const QString _service;
    const qsizetype _partBytes;
};

} // namespace kb
