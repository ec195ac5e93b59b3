// Message encoding and decoding for raw RSA operations with any parameters and block
// sizes, and the PKCS #1 v1.5 signature block used directly.
//
// Input: byte 0 padding, byte 1 hash (0xFF: none), byte 2 MGF (0xFF: none), bytes 3-4 the
// representative size (big-endian), the rest the message (also decoded as a block).
#include <cstddef>
#include <cstdint>
#include <exception>

#include <cryptopp/cryptlib.h>

#include "common/exception.h"
#include "middleware/crypto/crypto_encoding.h"

using og::Bytes;
namespace crypto = og::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    og::CryptoParams params;
    params.padding = static_cast<crypto::Padding>(data[0] % 14);
    if (data[1] != 0xFF) params.hash = static_cast<crypto::Hash>(data[1] % 5);
    if (data[2] != 0xFF) params.mgf = static_cast<crypto::Mgf>(data[2] % 2);
    const uint64_t representative_size = uint64_t(data[3]) << 8 | data[4];
    const Bytes message(data + 5, data + size);
    try {
        (void)crypto::message_encode(params, message, representative_size);
    } catch (const og::Exception&) {
        // RSASSA_PSS_NOHASH with a message that is no digest: the documented exception.
    }
    (void)crypto::message_decode(params, message);

    // The scheme itself, as a verifier builds the expected block.
    crypto::PKCS_SignaturePaddingScheme scheme;
    const size_t bits = representative_size % 600;
    if (bits == 0) return 0;
    Bytes block((bits + 7) / 8);
    try {
        scheme.Pad(CryptoPP::NullRNG(), message.data(), message.size(), block.data(), bits,
                   CryptoPP::g_nullNameValuePairs);
    } catch (const og::Exception&) {
    }
    return 0;
}
