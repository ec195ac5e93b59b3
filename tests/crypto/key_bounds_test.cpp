// Keys as a broken or hostile card can present them: moduli far too small or too large,
// and exponents no RSA key has. Every verify and encrypt path answers a clean Error (or
// the documented exception) and never builds a padding into a block too small for it.
#include <gtest/gtest.h>

#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>

#include "common/exception.h"
#include "middleware/crypto/crypto_encoding.h"
#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/api/cryptoparams.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;
using CryptoPP::Integer;
using Code = Error::Code;

// Encodes n and e as a DER public key without checking either, so tests can build keys of any size
// or exponent; the queue is drained whole into the result.
Bytes spki(const Integer& n, const Integer& e) {
    CryptoPP::RSAFunction key;
    key.Initialize(n, e);
    CryptoPP::ByteQueue q;
    key.DEREncode(q);
    Bytes out(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// An odd number of exactly `bits` bits.
Integer odd_of_bits(unsigned bits) { return Integer::Power2(bits - 1) + Integer(bits > 2 ? 3 : 1); }

// Builds a mechanism for an algorithm and a key size in bytes; the hash stays empty unless given,
// which is how the raw PKCS#1 and no-padding paths are chosen.
Mechanism mech(Alg alg, uint64_t size, std::optional<Padding> p, std::optional<Hash> h = std::nullopt) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
    m.params.padding = p;
    m.params.hash = h;
    return m;
}

TEST(TinyRsaModuli, EveryVerifyAndEncryptPathGivesACleanError) {
    struct Path {
        const char* name;
        std::optional<Padding> padding;
        std::optional<Hash> hash;
        bool verify;
    };
    const Path paths[] = {
        {"verify pss", Padding::RSASSA_PSS, Hash::SHA_256, true},
        {"verify pkcs1", Padding::RSASSA_PKCS_15, Hash::SHA_256, true},
        {"verify pkcs1 raw", Padding::RSASSA_PKCS_15, std::nullopt, true},
        {"verify no padding", Padding::NO_PADDING, std::nullopt, true},
        {"encrypt oaep", Padding::RSAES_OAEP, std::nullopt, false},
        {"encrypt pkcs1", Padding::RSAES_PKCS_15, std::nullopt, false},
        {"encrypt pkcs1 signature block", Padding::RSASSA_PKCS_15, std::nullopt, false},
        {"encrypt no padding", Padding::NO_PADDING, std::nullopt, false},
    };
    // Every size is far below the smallest supported key; 23 bits gives a modulus that is not a
    // whole number of bytes.
    for (unsigned bits : {8u, 16u, 23u, 64u}) {
        const Bytes key = spki(odd_of_bits(bits), Integer(3));
        const AlgorithmInfo loaded = AlgorithmInfo::from_rsa_key(crypto::rsa_public_key_from_der(key));
        ASSERT_EQ(loaded.alg, Alg::UNSUPPORTED) << bits;
        // The loaded size is the bit count divided by 8, rounded down: 23 bits gives 2 bytes and 8
        // bits gives 1.
        ASSERT_EQ(loaded.size, bits / 8);
        // As loaded, and as a card might describe the key: a supported algorithm with the
        // key's tiny size, or with the size of a real key.
        const AlgorithmInfo described[] = {loaded, {Alg::RSA_2048, bits / 8, USAGE_ANY, 0},
                                           {Alg::RSA_2048, 256, USAGE_ANY, 0}};
        for (const auto& alg : described) {
            for (const auto& p : paths) {
                SCOPED_TRACE(fmt::format("{} bits, {}, {}", bits, alg, p.name));
                Mechanism m = mech(alg.alg, alg.size, p.padding, p.hash);
                m.algorithm = alg;
                // At least one byte of data, sized to the claimed block, so encrypt and raw verify
                // see a block-length input.
                const Bytes data(std::max<uint64_t>(alg.size, 1), 0x01);
                // Only one operation runs per path; the other result is a placeholder whose code
                // is never read.
                Ret<bool> verified = p.verify ? crypto::verify(m, key, data, Bytes{0x01}) : Ret<bool>(false);
                Ret<Bytes> encrypted = p.verify ? Ret<Bytes>(Bytes()) : crypto::encrypt(m, key, data);
                const Error::Code code = p.verify ? verified.code() : encrypted.code();
                EXPECT_TRUE(code == Code::UNSUPPORTED || code == Code::INVALID_DATA) << fmt::format("{}", code);
                // Here only UNSUPPORTED passes; INVALID_DATA is accepted just where an RSA_2048
                // description carries the tiny size, so the padding check may refuse first.
                if (alg.alg == Alg::UNSUPPORTED || alg.size == 256) {
                    EXPECT_EQ(code, Code::UNSUPPORTED);
                }
            }
        }
    }
}

// Every size tried is below 11 bytes, the smallest block a PKCS#1 signature padding fits, as
// asserted after the loop.
TEST(TinyRsaModuli, PaddingStepsCheckTheBlockBeforeWriting) {
    for (size_t size : {1, 2, 3, 8, 10}) {
        SCOPED_TRACE(size);
        CryptoParams raw_pkcs1;
        raw_pkcs1.padding = Padding::RSASSA_PKCS_15;
        // Raw PKCS#1 (padding without hash) of an empty message still needs 11 bytes, so encoding
        // into size bytes must fail with INVALID_DATA.
        auto encoded = crypto::message_encode(raw_pkcs1, Bytes(), size);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().code, Code::INVALID_DATA);
        // A block of size bytes, all 01, is refused when decoded as well.
        auto decoded = crypto::message_decode(raw_pkcs1, Bytes(size, 0x01));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().code, Code::INVALID_DATA);

        // The scheme itself refuses a small block even when its caller forgot to ask.
        crypto::PKCS_SignaturePaddingScheme scheme;
        // The scheme takes the padded length in bits, one less than the block's bits: size 8 gives
        // 63, and no message fits.
        EXPECT_EQ(scheme.MaxUnpaddedLength(8 * size - 1), 0u);
        Bytes block(size, 0xEE);
        // Padding an empty message into the short block throws the project's Exception, and the
        // check after it shows no byte of the block changed.
        EXPECT_THROW(scheme.Pad(CryptoPP::NullRNG(), nullptr, 0, block.data(), 8 * size - 1,
                                CryptoPP::g_nullNameValuePairs),
                     Exception);
        EXPECT_EQ(block, Bytes(size, 0xEE));
    }
    crypto::PKCS_SignaturePaddingScheme scheme;
    EXPECT_EQ(scheme.MinBlockLength(), 11u);
    Bytes smallest(11);
    // 11 bytes is 87 bits: 00 01, the eight FF bytes of minimum padding and the 00 separator fill
    // the block exactly, with the empty message after them.
    scheme.Pad(CryptoPP::NullRNG(), nullptr, 0, smallest.data(), 8 * 11 - 1, CryptoPP::g_nullNameValuePairs);
    EXPECT_EQ(smallest, (Bytes{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));

    // No block is larger than the largest supported key.
    CryptoParams oaep;
    oaep.padding = Padding::RSAES_OAEP;
    // 2^40 bytes is far above any supported key's block, so even a one-byte message must fail with
    // INVALID_DATA.
    auto huge = crypto::message_encode(oaep, Bytes(1), uint64_t(1) << 40);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().code, Code::INVALID_DATA);
}

// Sizes and exponents are checked when a key is loaded, before any big-number work.
TEST(RsaKeyBounds, KeysOutsideTheSupportedSizesAndExponentsAreRefused) {
    const Integer n2048 = odd_of_bits(2048);
    // Also used, minus 2, as its own exponent; the expected message is the size one, so the size
    // is checked before the exponent.
    const Integer huge = odd_of_bits(65536);
    struct Case {
        const char* name;
        Integer n, e;
        Code code;  // OK: within the bounds
        // Compared only when the check fails; empty for accepted keys.
        std::string message;
    };
    // The table marks the bounds: 1,024, 2,048 and 4,096-bit moduli pass while 2,040 and 8,192 do
    // not; exponents must be odd, at least 3 and at most 64 bits, so 2^64 − 1 passes and 2^64 + 1,
    // with 65 bits, fails.
    const Case cases[] = {
        {"65,536 bits, full-size exponent", huge, huge - Integer(2), Code::UNSUPPORTED,
         "Unsupported RSA key size: 65536 bits"},
        {"8,192 bits", odd_of_bits(8192), Integer(65537), Code::UNSUPPORTED, "Unsupported RSA key size: 8192 bits"},
        {"2,040 bits", odd_of_bits(2040), Integer(65537), Code::UNSUPPORTED, "Unsupported RSA key size: 2040 bits"},
        {"exponent as large as the modulus", n2048, n2048 - Integer(2), Code::INVALID_DATA,
         "Invalid RSA public exponent: 2048 bits, more than 64"},
        {"exponent of 65 bits", n2048, Integer::Power2(64) + Integer(1), Code::INVALID_DATA,
         "Invalid RSA public exponent: 65 bits, more than 64"},
        {"exponent 1", n2048, Integer(1), Code::INVALID_DATA,
         "Invalid RSA public exponent: not an odd number of at least 3"},
        {"even exponent", n2048, Integer(65536), Code::INVALID_DATA,
         "Invalid RSA public exponent: not an odd number of at least 3"},
        {"largest exponent", n2048, Integer::Power2(64) - Integer(1), Code::OK, ""},
        {"4,096 bits", odd_of_bits(4096), Integer(3), Code::OK, ""},
        {"1,024 bits", odd_of_bits(1024), Integer(65537), Code::OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = spki(c.n, c.e);
        // Decoding does not check bounds; check_rsa_public_key alone decides the code.
        const auto checked = crypto::check_rsa_public_key(crypto::rsa_public_key_from_der(der));
        EXPECT_EQ(checked.code(), c.code);
        if (!checked) {
            EXPECT_EQ(checked.error().message, c.message);
        }

        // The card's components, and what the key description says.
        Bytes n_bytes(c.n.MinEncodedSize()), e_bytes(c.e.MinEncodedSize());
        // Minimal big-endian encodings, as a card returns the components; rsa_public_key takes e
        // before n.
        c.n.Encode(n_bytes.data(), n_bytes.size());
        c.e.Encode(e_bytes.data(), e_bytes.size());
        EXPECT_EQ(crypto::rsa_public_key(e_bytes, n_bytes).code(), c.code);
        const AlgorithmInfo info = AlgorithmInfo::from_rsa_key(crypto::rsa_public_key_from_der(der));
        // The description is UNSUPPORTED exactly for the refused keys, whichever of the two error
        // codes refused them.
        EXPECT_EQ(info.alg == Alg::UNSUPPORTED, c.code != Code::OK) << fmt::format("{}", info);

        // Verification and encryption with a key that claims a supported size refuse
        // before the public operation; within the bounds the operation runs (and a
        // made-up signature is simply false).
        const uint64_t size = c.n.ByteCount();
        // The description claims RSA_2048 with the key's real byte count, such as 255 for the
        // 2,040-bit modulus, so only the key's own bounds can stop the call.
        const Mechanism pss = mech(Alg::RSA_2048, size, Padding::RSASSA_PSS, Hash::SHA_256);
        // A one-byte signature 02 is no valid PSS signature, so an accepted key gives false, not
        // an error.
        auto v = crypto::verify(pss, der, Bytes{1}, Bytes{0x02});
        EXPECT_EQ(v.code(), c.code);
        if (v) {
            EXPECT_FALSE(*v);
        }
        // Raw verify and encrypt with all-zero, block-sized data give OK for keys within the
        // bounds and the load error otherwise.
        auto raw = crypto::verify(mech(Alg::RSA_2048, size, Padding::NO_PADDING), der, Bytes(size), Bytes{0x02});
        EXPECT_EQ(raw.code(), c.code);
        auto enc = crypto::encrypt(mech(Alg::RSA_2048, size, Padding::NO_PADDING), der, Bytes(size, 0));
        EXPECT_EQ(enc.code(), c.code);
    }
}

// Generates 512 and 1,024-bit keys once for the whole suite with the openssl helper, before any
// test reads their files.
class RsaPrivateKeyBounds : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa512", 512);
        ssl->rsa_key("rsa1024", 1024);
    }
};

// The 512-bit container is refused with the size message, while the 1,024-bit one, the smallest
// size accepted above, loads.
TEST_F(RsaPrivateKeyBounds, KeyContainersOutsideTheSupportedSizesAreRefused) {
    auto small = crypto::rsa_crt_key(ssl->read("rsa512.der"));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().code, Code::UNSUPPORTED);
    EXPECT_EQ(small.error().message, "Unsupported RSA key size: 512 bits");
    EXPECT_TRUE(crypto::rsa_crt_key(ssl->read("rsa1024.der")));
}

} // namespace
} // namespace og
