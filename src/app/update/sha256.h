#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>

struct evp_md_ctx_st;

namespace kb {

// Incremental SHA-256 through OpenSSL's EVP interface (several times faster than QCryptographicHash).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, qsizetype size);
    // 64 lower-case hexadecimal digits. Ends the computation.
    QString hexDigest();

private:
    struct Free {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> _context;
};

// SHA-256 of a file read as a stream, as 64 lower-case hexadecimal digits. Gives the event loop a turn
// now and then so a large installer does not freeze the window. Throws UpdateError when the file
// cannot be read.
QCoro::Task<QString> sha256OfFile(QString path);

} // namespace kb
