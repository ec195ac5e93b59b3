// Key loaders with verification and encryption: an RSA or EC key as DER, as card
// components (exponent, modulus) or as a PKCS #8 container, then every software verify
// and encrypt path with the mechanism chosen by the input.
//
// Input: byte 0 padding, byte 1 hash (0xFF: none), byte 2 algorithm, byte 3 size selector,
// then three parts, each a two-byte big-endian length and that many bytes: key, data,
// signature.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/api/cryptoparams.h"

using og::Bytes;
namespace crypto = og::crypto;

namespace {

bool take(const uint8_t*& p, const uint8_t* end, Bytes& out) {
    if (end - p < 2) return false;
    const size_t n = size_t(p[0]) << 8 | p[1];
    p += 2;
    if (static_cast<size_t>(end - p) < n) return false;
    out.assign(p, p + n);
    p += n;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t* p = data + 4;
    const uint8_t* end = data + size;
    Bytes key, message, signature;
    if (!take(p, end, key)) return 0;
    (void)take(p, end, message);
    (void)take(p, end, signature);

    og::Mechanism mech;
    mech.params.padding = static_cast<crypto::Padding>(data[0] % 14);
    if (data[1] != 0xFF) mech.params.hash = static_cast<crypto::Hash>(data[1] % 5);
    const uint64_t sizes[] = {0, 1, 8, 11, 32, 48, 66, 128, 256, 384, 512, 513};
    mech.algorithm.size = sizes[data[3] % 12];
    mech.algorithm.alg = static_cast<crypto::Alg>(data[2] % 11);

    try {
        auto rsa = crypto::rsa_public_key_from_der(key);
        const auto info = og::AlgorithmInfo::from_rsa_key(rsa);
        if (crypto::check_rsa_public_key(rsa)) mech.algorithm = info;
    } catch (const std::exception&) {
    }
    try {
        (void)og::AlgorithmInfo::from_ecc_key(crypto::ecc_public_key_from_der(key));
    } catch (const std::exception&) {
    }
    (void)crypto::rsa_crt_key(key);
    (void)crypto::rsa_public_key(message, key);
    try {
        (void)crypto::ecc_public_key(mech.algorithm.alg, key);
    } catch (const std::exception&) {
    }
    try {
        (void)crypto::verify(mech, key, message, signature);
    } catch (const std::exception&) {
    }
    try {
        (void)crypto::encrypt(mech, key, message);
    } catch (const std::exception&) {
    }
    return 0;
}
