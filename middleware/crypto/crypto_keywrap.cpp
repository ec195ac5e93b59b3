/*
 * Wraps a key under an AES key-encryption key as RFC 5649 lays out. The key is zero-padded to
 * whole 8-byte semiblocks and led by an alternative initial value that carries its length. A
 * single semiblock is encrypted once as one AES block; anything longer goes through the six RFC
 * 3394 wrapping rounds. Every AES call goes through encrypt with an ECB, no-padding mechanism, so
 * AES key-size failures come from there.
 */
#include "middleware/crypto/crypto_keywrap.h"

#include <limits>

#include "common/logging.h"
#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/api/cryptoparams.h"

namespace og::crypto {
namespace {

constexpr size_t SEMIBLOCK = 8;

// The alternative initial value's constant half (RFC 5649 section 3).
const Bytes& aiv_constant() {
    static const Bytes constant{0xA6, 0x59, 0x59, 0xA6};
    return constant;
}

Mechanism aes_ecb() {
    Mechanism m;
    // The 16 is only the mechanism's recorded size; the key length actually used is the length of
    // kek.
    m.algorithm = AlgorithmInfo{Alg::AES, 16, USAGE_ANY, 0};
    m.params.padding = Padding::ECB_NOPAD;
    m.native = false;
    return m;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

} // namespace

Bytes uint32_be_bytes(uint32_t v) {
    return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
}

Ret<Bytes> wrapRFC5649(const Bytes& kek, const Bytes& key) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked, og::log::impl::masked);
    if (key.empty()) return Error(Error::Code::INVALID_DATA, "Key to wrap is empty");
    if (key.size() > std::numeric_limits<uint32_t>::max())
        return Error(Error::Code::INVALID_DATA, "Key to wrap is too long");

    Bytes padded(key);
    // Rounds up to a multiple of 8: a 20-byte key becomes 24 bytes, so n = 3.
    padded.resize((key.size() + SEMIBLOCK - 1) / SEMIBLOCK * SEMIBLOCK, 0);
    Bytes a = concat(aiv_constant(), uint32_be_bytes(static_cast<uint32_t>(key.size())));
    const Mechanism aes = aes_ecb();

    // A key of 1 to 8 bytes gives one 16-byte block that is encrypted once, with no rounds.
    if (padded.size() == SEMIBLOCK) return encrypt(aes, kek, concat(a, padded));

    // RFC 3394 section 2.2.1, wrapping process.
    const size_t n = padded.size() / SEMIBLOCK;
    for (size_t j = 0; j <= 5; ++j) {
        for (size_t i = 1; i <= n; ++i) {
            Bytes r(padded.begin() + (i - 1) * SEMIBLOCK, padded.begin() + i * SEMIBLOCK);
            auto b = encrypt(aes, kek, concat(a, r));
            if (!b) return b.error();
            // t counts steps across all rounds, big-endian in the low four of eight bytes. With n
            // = 3, round j = 2 and i = 1 give t = 7.
            const Bytes t = concat(Bytes(4, 0), uint32_be_bytes(static_cast<uint32_t>(n * j + i)));
            for (size_t k = 0; k < SEMIBLOCK; ++k) a[k] = (*b)[k] ^ t[k];
            // The right half of each AES output replaces R[i] in place, so padded ends up holding
            // the wrapped semiblocks that follow A.
            std::copy(b->begin() + SEMIBLOCK, b->end(), padded.begin() + (i - 1) * SEMIBLOCK);
        }
    }
    return concat(a, padded);
}

} // namespace og::crypto
