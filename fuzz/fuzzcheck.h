#pragma once

// Shared by the fuzz targets: an invariant that does not hold stops the run with a message, which
// libFuzzer then reports as a crash and keeps the input for.

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kb::fuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what, const QString &detail) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, what, qUtf8Printable(detail));
    std::abort();
}

inline QByteArray bytes(const uint8_t *data, size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

inline std::string_view view(const uint8_t *data, size_t size) {
    return std::string_view(reinterpret_cast<const char *>(data), size);
}

} // namespace kb::fuzz

#define KB_FUZZ_CHECK(condition, detail)                                                                     \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            ::kb::fuzz::fail(__FILE__, __LINE__, #condition, (detail));                                      \
    } while (false)
