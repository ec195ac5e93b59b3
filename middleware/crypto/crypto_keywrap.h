#pragma once
// AES key wrap with padding (RFC 5649).

#include <cstdint>

#include "common/logtext.h"
#include "common/ret.h"

namespace og::crypto {

// Wraps `key` under the AES key-encryption key `kek`: 8 x (n + 1) bytes for n 8-byte
// blocks of the zero-padded key. An empty key is refused (INVALID_DATA): RFC 5649 wraps
// 1 to 2^32 octets. An invalid AES key length throws the library's exception.
Ret<Bytes> wrapRFC5649(const Bytes& kek, const Bytes& key);

// The four bytes of v, most significant first.
Bytes uint32_be_bytes(uint32_t v);

} // namespace og::crypto
