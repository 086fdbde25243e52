#include "app/update/sha256.h"

#include "app/update/updateerror.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <openssl/evp.h>
#include <vector>

namespace kb {
namespace {

constexpr qsizetype chunkSize = 1 << 20;
// Longest stretch without returning to the event loop: about one frame.
constexpr qint64 sliceMs = 16;

} // namespace

void Sha256::Free::operator()(evp_md_ctx_st *context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
        throw UpdateError(QStringLiteral("SHA-256 is not available"));
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qsizetype size) {
    if (EVP_DigestUpdate(_context.get(), data, size_t(size)) != 1)
        throw UpdateError(QStringLiteral("SHA-256 failed"));
}

QString Sha256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context.get(), digest, &length) != 1)
        throw UpdateError(QStringLiteral("SHA-256 failed"));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), length).toHex());
}

QCoro::Task<QString> sha256OfFile(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw UpdateError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    Sha256 hash;
    std::vector<char> buffer(chunkSize);
    QElapsedTimer slice;
    slice.start();
    for (;;) {
        const qint64 read = file.read(buffer.data(), chunkSize);
        if (read < 0)
            throw UpdateError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        if (read == 0)
            break;
        hash.add(buffer.data(), read);
        if (slice.elapsed() >= sliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            slice.restart();
        }
    }
    co_return hash.hexDigest();
}

} // namespace kb
