#pragma once
// Compressed test data made through zlib's streaming interface, so that a large bomb needs no
// buffer of its expanded size.

#include <zlib.h>

#include <algorithm>
#include <cstddef>

#include "common/logtext.h"

namespace og::test {

// `total` bytes of `chunk` repeated, deflated with `window_bits`: -15 raw DEFLATE, 15 zlib,
// 31 gzip. Empty when zlib refuses the settings.
inline Bytes zlib_stream(int window_bits, const Bytes& chunk, size_t total) {
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out;
    Bytes buf(1 << 16);
    size_t fed = 0;
    int flush = Z_NO_FLUSH;
    do {
        const size_t n = std::min(chunk.size(), total - fed);
        fed += n;
        flush = fed == total ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = const_cast<Bytef*>(chunk.data());
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs, flush);
            out.insert(out.end(), buf.begin(), buf.end() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// zlib data of `size` zero bytes.
inline Bytes zlib_zeros(size_t size) { return zlib_stream(15, Bytes(1 << 16, 0), size); }

} // namespace og::test
