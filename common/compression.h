#pragma once
// Compression of card data: gzip (certificates in PIV-style containers and
// 2.7-generation buffers) and zlib (the Tessarine properties bundle).

#include <cstddef>

#include "common/logtext.h"
#include "common/ret.h"

namespace og {

// Card data is outside input: no decompression yields more than this many bytes.
// Larger output is INVALID_DATA.
inline constexpr size_t MAX_DECOMPRESSED_SIZE = 2'000'000;

// gzip (recognised by 1F 8B), otherwise raw DEFLATE, otherwise zlib.
Ret<Bytes> decompress(const Bytes& data);
// The same with at most `limit` bytes of output (never more than the cap above); larger
// output is INSUFFICIENT_RESOURCE, so a caller sharing one budget among several inputs
// tells it from data that does not inflate. Each reading inflates the input once, into a
// buffer that grows with the output, and stops one byte past the limit. `produced` (when
// given) is increased by the bytes every reading tried produced, whether it succeeded or not:
// the work the call did, which a shared budget is charged with.
Ret<Bytes> decompress_within(const Bytes& data, size_t limit, size_t* produced = nullptr);

// gzip, level 6, 32 KiB window, no file name, comment or time stamp.
Bytes gzip_compress(const Bytes& data);

// zlib format at the default level. Inputs of 99,985 bytes or more are refused:
// throws CryptoPP::Inflator::BadBlockErr after logging the zlib result code.
Bytes zlib_compress(const Bytes& data);

} // namespace og
