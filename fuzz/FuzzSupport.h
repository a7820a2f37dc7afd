// Shared by the fuzz targets: splitting one input into datagrams, touching what a callback is
// handed (so that the sanitizer sees a read past what was received), failing loudly.
#pragma once

#include <QCoreApplication>
#include <QtGlobal>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {

// One input as a sequence of pieces: a flags byte, a 16-bit little-endian length and that many
// bytes (fewer at the end of the input).
struct Piece {
    uint8_t flags = 0;
    std::vector<uint8_t> bytes;  // its own allocation: a read past its end is caught
};

inline std::vector<Piece> splitPieces(const uint8_t* data, size_t size, size_t maxPieces = 16)
{
    std::vector<Piece> out;
    size_t i = 0;
    while (i + 3 <= size && out.size() < maxPieces) {
        Piece p;
        p.flags = data[i];
        size_t len = size_t(data[i + 1]) | (size_t(data[i + 2]) << 8);
        i += 3;
        if (len > size - i)
            len = size - i;
        p.bytes.assign(data + i, data + i + len);
        i += len;
        out.push_back(std::move(p));
    }
    return out;
}

// Reads every byte; a sum the optimiser cannot drop.
inline unsigned touch(const uint8_t* p, size_t n)
{
    volatile unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = sum + p[i];
    return sum;
}

[[noreturn]] inline void failProperty(const char* what, const QString& detail)
{
    std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.toUtf8().constData());
    std::abort();
}

// The store reports every missing value on the debug channel; thousands of inputs a second
// would drown the fuzzer's own report.
inline void quietQt()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
}

// Qt needs an application object for sockets, timers and the local 8-bit codec.
inline void ensureApp()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "korvel-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    quietQt();
}

}  // namespace fuzz
