#include "app/core/keychainsecretstore.h"

#include <QList>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace kb {

namespace {

const QByteArray headerTag = "kbparts;";

// "kbparts;<generation>;<parts>;" then the first part.
struct ParsedEntry {
    qint64 generation = 0;
    int parts = 1;
    QByteArray first;
};

std::optional<ParsedEntry> parseEntry(const QByteArray &data) {
    if (!data.startsWith(headerTag))
        return std::nullopt;
    const qsizetype afterGeneration = data.indexOf(';', headerTag.size());
    const qsizetype afterParts = afterGeneration < 0 ? -1 : data.indexOf(';', afterGeneration + 1);
    if (afterParts < 0)
        return std::nullopt;
    bool generationOk = false;
    bool partsOk = false;
    ParsedEntry entry;
    entry.generation =
        data.mid(headerTag.size(), afterGeneration - headerTag.size()).toLongLong(&generationOk);
    entry.parts = data.mid(afterGeneration + 1, afterParts - afterGeneration - 1).toInt(&partsOk);
    if (!generationOk || !partsOk || entry.parts < 1)
        return std::nullopt;
    entry.first = data.mid(afterParts + 1);
    return entry;
}

QByteArray headerFor(qint64 generation, qsizetype parts) {
    return headerTag + QByteArray::number(generation) + ';' + QByteArray::number(parts) + ';';
}

// A job the store deletes itself once it has its answer. A job that deletes itself (the default) is
// gone before the awaiting code hears from it when something flushes deferred deletions first.
template <typename Job> using OwnedJob = std::unique_ptr<Job, void (*)(Job *)>;

template <typename Job> OwnedJob<Job> ownedJob(const QString &service) {
    OwnedJob<Job> job(new Job(service), [](Job *owned) { owned->deleteLater(); });
    job->setAutoDelete(false);
    return job;
}

SecretStoreError failure(const QKeychain::Job &job, const char *what) {
    return SecretStoreError(std::string(what) + ": " + job.errorString().toStdString());
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service, qsizetype partBytes)
    : _service(std::move(service)), _partBytes(partBytes) {}

QString KeychainSecretStore::partKey(const QString &key, qint64 generation, int index) {
    return key + QStringLiteral("#%1.%2").arg(generation).arg(index);
}

QCoro::Task<std::optional<QByteArray>> KeychainSecretStore::_readEntry(QString key) {
    const OwnedJob<QKeychain::ReadPasswordJob> job = ownedJob<QKeychain::ReadPasswordJob>(_service);
    job->setKey(key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw failure(*job, "reading the secure store failed");
    co_return job->binaryData();
}

QCoro::Task<> KeychainSecretStore::_writeEntry(QString key, QByteArray data) {
    const OwnedJob<QKeychain::WritePasswordJob> job = ownedJob<QKeychain::WritePasswordJob>(_service);
    job->setKey(key);
    job->setBinaryData(data);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError)
        throw failure(*job, "writing the secure store failed");
}

QCoro::Task<> KeychainSecretStore::_deleteEntry(QString key) {
    const OwnedJob<QKeychain::DeletePasswordJob> job = ownedJob<QKeychain::DeletePasswordJob>(_service);
    job->setKey(key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failure(*job, "deleting from the secure store failed");
}

QCoro::Task<> KeychainSecretStore::_deleteParts(QString key, Header header) {
    for (int index = 1; index < header.parts; ++index)
        co_await _deleteEntry(partKey(key, header.generation, index));
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key) {
    const std::optional<QByteArray> entry = co_await _readEntry(key);
    if (!entry)
        co_return std::nullopt;
    const std::optional<ParsedEntry> parsed = parseEntry(*entry);
    if (!parsed) // written by something else as one plain entry
        co_return QString::fromUtf8(*entry);
    QByteArray data = parsed->first;
    for (int index = 1; index < parsed->parts; ++index) {
        const std::optional<QByteArray> part = co_await _readEntry(partKey(key, parsed->generation, index));
        if (!part)
            throw SecretStoreError("a part of the stored text is missing");
        data += *part;
    }
    co_return QString::fromUtf8(data);
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString value) {
    std::optional<Header> old;
    if (const auto entry = co_await _readEntry(key)) {
        if (const auto parsed = parseEntry(*entry))
            old = Header{parsed->generation, parsed->parts};
    }
    const qint64 generation = old ? old->generation + 1 : 1;

    // The header entry holds the first part; every other entry one full part.
    const QByteArray data = value.toUtf8();
    const QByteArray probeHeader = headerFor(generation, 999999);
    const qsizetype firstBytes = std::max<qsizetype>(1, _partBytes - probeHeader.size());
    QList<QByteArray> parts{data.left(firstBytes)};
    for (qsizetype offset = firstBytes; offset < data.size(); offset += _partBytes)
        parts.append(data.mid(offset, _partBytes));

    for (int index = 1; index < parts.size(); ++index)
        co_await _writeEntry(partKey(key, generation, index), parts[index]);
    co_await _writeEntry(key, headerFor(generation, parts.size()) + parts[0]);
    if (old)
        co_await _deleteParts(key, *old);
}

QCoro::Task<> KeychainSecretStore::remove(QString key) {
    std::optional<Header> old;
    if (const auto entry = co_await _readEntry(key)) {
        if (const auto parsed = parseEntry(*entry))
            old = Header{parsed->generation, parsed->parts};
    }
    co_await _deleteEntry(key);
    if (old)
        co_await _deleteParts(key, *old);
}

} // namespace kb
