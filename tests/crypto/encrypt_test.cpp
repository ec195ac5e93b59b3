/*
 * Checks crypto::encrypt for RSA, the AES and DES block ciphers and ECIES by decrypting its output
 * with an independent implementation. RSA and block-cipher output goes to the openssl command
 * line, ECIES output to a Crypto++ decryptor, and DES is also checked against known vectors. mech
 * assembles the Mechanism each case passes, and the fixture's openssl_decrypt writes the
 * ciphertext to a file and reads back what openssl produced. Refusals are checked by error code
 * and exact message, and one malformed key is expected to throw rather than return an error.
 */
#include <gtest/gtest.h>

#include <cryptopp/eccrypto.h>
#include <cryptopp/sha.h>

#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;
using Code = Error::Code;

// size is the block size, as the block_size field of the refusal message shows, and the modulus
// length for RSA. An absent iv is what the CBC cases expect to act as a zero IV. The other two
// AlgorithmInfo fields are fixed for every case.
Mechanism mech(Alg alg, uint64_t size, std::optional<Padding> p, std::optional<Hash> h = std::nullopt,
               std::optional<Bytes> iv = std::nullopt) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, 255, 0};
    m.params.padding = p;
    m.params.hash = h;
    m.params.iv = std::move(iv);
    return m;
}

class EncryptTest : public test::OpenSSLSuite {
protected:
    // Creates the RSA key and the curve keys that the ECIES test reads as p256, p384 and p521,
    // once for the suite.
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa2048", 2048);
        ssl->nist_ec_keys();
    }
    // What openssl makes of the ciphertext; nothing when it refuses it.
    static std::optional<Bytes> openssl_decrypt(const Bytes& ct, const std::string& args) {
        ssl->write("ct", ct);
        // Removing the old pt first means a failed run cannot return the plaintext of an earlier
        // case.
        std::remove(ssl->path("pt").c_str());
        if (!ssl->run(args + " -in ct -out pt")) return std::nullopt;
        return ssl->read("pt");
    }
};

TEST_F(EncryptTest, RsaCiphertextsDecryptWithOpenssl) {
    const Bytes key = ssl->read("rsa2048.pub.der");
    const Bytes data = test::bytes_of("a symmetric key to send to the card");
    struct Case {
        Mechanism m;
        std::string opts;
    };
    std::vector<Case> cases = {
        {mech(Alg::RSA_2048, 256, Padding::RSAES_PKCS_15), "-pkeyopt rsa_padding_mode:pkcs1"},
        {mech(Alg::RSA_2048, 256, Padding::RSAES_OAEP),
         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"},
    };
    const std::pair<Hash, std::string> hashes[] = {
        {Hash::SHA_1, "sha1"}, {Hash::SHA_256, "sha256"}, {Hash::SHA_384, "sha384"}, {Hash::SHA_512, "sha512"}};
    for (const auto& [h, name] : hashes)
        cases.push_back({mech(Alg::RSA_2048, 256, Padding::RSAES_OAEP, h),
                         "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + name + " -pkeyopt rsa_mgf1_md:" + name});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.m));
        // The public key is passed in DER; the ciphertext length equals the 256-byte modulus for
        // every padding.
        auto ct = crypto::encrypt(c.m, key, data);
        ASSERT_TRUE(ct.has_value()) << ct.error().message;
        EXPECT_EQ(ct->size(), 256u);
        EXPECT_EQ(openssl_decrypt(*ct, "pkeyutl -decrypt -inkey rsa2048.pem " + c.opts), data);
    }

    // Without padding the data is the block; a block not below the modulus is refused.
    Bytes block(256, 0x5C);
    // A zero first byte keeps the 256-byte value below a 2048-bit modulus, whose top bit is set.
    block[0] = 0x00;
    auto raw = crypto::encrypt(mech(Alg::RSA_2048, 256, std::nullopt), key, block);
    ASSERT_TRUE(raw.has_value());
    // rsa_padding_mode:none makes openssl return the raw block, which must match byte for byte.
    EXPECT_EQ(openssl_decrypt(*raw, "pkeyutl -decrypt -inkey rsa2048.pem -pkeyopt rsa_padding_mode:none"), block);
    EXPECT_EQ(crypto::encrypt(mech(Alg::RSA_2048, 256, std::nullopt), key, Bytes(256, 0xFF)).code(),
              Code::INVALID_DATA);
    // 191 is one more than the 190-byte OAEP limit for a 256-byte block with the default hash, so
    // message_encode's limit applies through encrypt.
    EXPECT_EQ(crypto::encrypt(mech(Alg::RSA_2048, 256, Padding::RSAES_OAEP), key, Bytes(191, 1)).code(),
              Code::INVALID_DATA);
    // The message encoding's own errors pass unchanged.
    auto bad = crypto::encrypt(mech(Alg::RSA_2048, 256, Padding::RSAES_PKCS_15, Hash::SHA_1), key, data);
    EXPECT_EQ(bad.error().message, "Unsupported scheme Padding::RSAES_PKCS_15");
}

TEST_F(EncryptTest, BlockCiphersDecryptWithOpenssl) {
    const Bytes data = test::bytes_of("thirty-three bytes of plain text!");
    const Bytes aligned(32, 0xA5);
    const Bytes k16 = test::unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes k24 = test::unhex("000102030405060708090a0b0c0d0e0f1011121314151617");
    const Bytes k32 = test::unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes iv16 = test::unhex("f0e0d0c0b0a090807060504030201000");
    const Bytes iv8 = test::unhex("0102030405060708");
    struct Case {
        std::string name;
        Mechanism m;
        Bytes key, input;
        std::string cipher;  // openssl cipher and options
        Bytes iv;            // the IV openssl is given
    };
    // AES keeps a 16-byte block for 16, 24 and 32-byte keys, so the key length alone selects
    // AES-128, 192 or 256. The 33-byte data needs padding, while the aligned 32 bytes suit the
    // no-padding modes. A CBC mechanism without an IV must match openssl given 16 zero bytes. ECB
    // gets no IV from openssl, even where the mechanism carries one.
    const Case cases[] = {
        {"aes128 cbc pkcs7", mech(Alg::AES, 16, Padding::CBC_PKCS7, {}, iv16), k16, data, "aes-128-cbc", iv16},
        {"aes192 cbc pkcs7 zero iv", mech(Alg::AES, 16, Padding::CBC_PKCS7), k24, data, "aes-192-cbc", Bytes(16)},
        {"aes256 cbc pkcs7 aligned", mech(Alg::AES, 16, Padding::CBC_PKCS7, {}, iv16), k32, aligned, "aes-256-cbc",
         iv16},
        {"aes128 cbc nopad", mech(Alg::AES, 16, Padding::CBC_NOPAD, {}, iv16), k16, aligned, "aes-128-cbc -nopad",
         iv16},
        {"aes128 ecb nopad", mech(Alg::AES, 16, Padding::ECB_NOPAD), k16, aligned, "aes-128-ecb -nopad", {}},
        {"aes256 ecb nopad, iv ignored", mech(Alg::AES, 16, Padding::ECB_NOPAD, {}, iv16), k32, aligned,
         "aes-256-ecb -nopad", {}},
        {"3des cbc pkcs7", mech(Alg::DES3, 8, Padding::CBC_PKCS7, {}, iv8), k24, data, "des-ede3-cbc", iv8},
        {"3des ecb nopad", mech(Alg::DES3, 8, Padding::ECB_NOPAD), k24, aligned, "des-ede3-ecb -nopad", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ct = crypto::encrypt(c.m, c.key, c.input);
        ASSERT_TRUE(ct.has_value()) << ct.error().message;
        std::string args = "enc -d -" + c.cipher + " -K " + test::hex(c.key);
        if (!c.iv.empty()) args += " -iv " + test::hex(c.iv);
        EXPECT_EQ(openssl_decrypt(*ct, args), c.input);
    }
}

TEST_F(EncryptTest, BlockPaddingsAndLengths) {
    const Bytes key = test::unhex("2b7e151628aed2a6abf7158809cf4f3c");
    // Decrypting with -nopad and a zero IV shows exactly the padding encrypt added; the mechanisms
    // below give no IV, so this matches only if encrypt also uses zeros.
    auto plain_of = [&](const Bytes& ct) {
        return *openssl_decrypt(ct, "enc -d -aes-128-cbc -nopad -K " + test::hex(key) + " -iv " + test::hex(Bytes(16)));
    };
    // PKCS #7 of an aligned block adds a whole block of 0x10.
    auto pkcs7 = crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_PKCS7), key, Bytes(16, 0x01));
    // PKCS #7 adds at least one byte, so aligned input grows by a full block: 16 becomes 32.
    ASSERT_EQ(pkcs7->size(), 32u);
    Bytes expected(16, 0x01);
    expected.insert(expected.end(), 16, 0x10);
    EXPECT_EQ(plain_of(*pkcs7), expected);

    // ISO one-and-zeros appends 0x80 then zeros: 15 bytes fit one block with 0x80 last, while 16
    // bytes need a second block starting with 0x80.
    auto iso = crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_ISO_ONE_ZERO), key, Bytes(15, 0x02));
    ASSERT_EQ(iso->size(), 16u);
    EXPECT_EQ(plain_of(*iso).back(), 0x80);
    auto iso_aligned = crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_ISO_ONE_ZERO), key, Bytes(16, 0x02));
    ASSERT_EQ(iso_aligned->size(), 32u);
    EXPECT_EQ(plain_of(*iso_aligned)[16], 0x80);

    // Zero padding fills 17 bytes up to 32 with 00 but adds nothing to an aligned 16-byte input,
    // unlike the other two schemes.
    auto zeros = crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_ZEROS_PADDING), key, Bytes(17, 0x03));
    ASSERT_EQ(zeros->size(), 32u);
    Bytes zexp(17, 0x03);
    zexp.resize(32, 0x00);
    EXPECT_EQ(plain_of(*zeros), zexp);
    EXPECT_EQ(crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_ZEROS_PADDING), key, Bytes(16, 3))->size(), 16u);

    // An IV longer than a block: only its first block is used.
    Bytes long_iv(16, 0x44);
    long_iv.push_back(0x99);
    // The 17-byte IV must give the same ciphertext as its first 16 bytes alone.
    EXPECT_EQ(*crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_NOPAD, {}, long_iv), key, Bytes(16, 7)),
              *crypto::encrypt(mech(Alg::AES, 16, Padding::CBC_NOPAD, {}, Bytes(16, 0x44)), key, Bytes(16, 7)));
}

// DES known-answer vectors: ECB on one 8-byte block, and CBC on three blocks with the given IV.
TEST(EncryptDes, Fips81Vectors) {
    const Bytes key = test::unhex("0123456789abcdef");
    EXPECT_EQ(test::hex(*crypto::encrypt(mech(Alg::DES, 8, Padding::ECB_NOPAD), key, test::bytes_of("Now is t"))),
              "3fa40e8a984d4815");
    auto cbc = crypto::encrypt(mech(Alg::DES, 8, Padding::CBC_NOPAD, {}, test::unhex("1234567890abcdef")), key,
                               test::bytes_of("Now is the time for all "));
    EXPECT_EQ(test::hex(*cbc), "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6");
}

TEST(EncryptRefusals, Table) {
    const Bytes k16(16, 1), k24(24, 2);
    struct Case {
        Mechanism m;
        Bytes key, data;
        Code code;
        std::string message;
    };
    // The two NO_PADDING cases show that alignment is checked before the scheme: aligned input
    // reaches UNSUPPORTED, unaligned input stops at INVALID_DATA. An absent IV is accepted, but a
    // given IV shorter than the block, even an empty one, is refused with its length and the block
    // size.
    const Case cases[] = {
        {mech(Alg::DES3, 8, Padding::CBC_NOPAD), k24, Bytes(10), Code::INVALID_DATA, "Input not aligned to block size"},
        {mech(Alg::AES, 16, Padding::NO_PADDING), k16, Bytes(16), Code::UNSUPPORTED,
         "Unsupported scheme Padding::NO_PADDING"},
        {mech(Alg::AES, 16, Padding::NO_PADDING), k16, Bytes(15), Code::INVALID_DATA, "Input not aligned to block size"},
        {mech(Alg::AES, 16, std::nullopt), k16, Bytes(16), Code::UNSUPPORTED, "Unspecified padding scheme"},
        {mech(Alg::AES, 16, Padding::RSAES_OAEP), k16, Bytes(16), Code::UNSUPPORTED,
         "Unknown or invalid padding scheme Padding::RSAES_OAEP"},
        {mech(Alg::AES, 16, Padding::CBC_PKCS7, {}, Bytes(15)), k16, Bytes(16), Code::INVALID_DATA,
         "IV too short (15 bytes, block size 16)"},
        {mech(Alg::DES3, 8, Padding::CBC_PKCS7, {}, Bytes()), k24, Bytes(16), Code::INVALID_DATA,
         "IV too short (0 bytes, block size 8)"},
        {mech(Alg::UNSUPPORTED, 0, Padding::CBC_PKCS7), k16, Bytes(16), Code::UNSUPPORTED,
         "Software encryption using mechanism Mechanism(alg=Alg::UNSUPPORTED, block_size=0 Bytes, "
         "padding=[Padding::CBC_PKCS7], hash=[None], mgf=[None], native=false) not implemented."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.m));
        auto r = crypto::encrypt(c.m, c.key, c.data);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // A 15-byte AES key is not reported as an error value; the call throws.
    EXPECT_ANY_THROW((void)crypto::encrypt(mech(Alg::AES, 16, Padding::ECB_NOPAD), Bytes(15, 1), Bytes(16)));
}

// Decrypts with Crypto++ using the private key read from the .der file, so the round trip passes
// only if encrypt produces this ECIES variant. An invalid ciphertext yields an empty result, which
// then fails the comparison with data.
template <class H>
Bytes ecies_decrypt(const Bytes& pkcs8, const Bytes& ct) {
    typename CryptoPP::ECIES<CryptoPP::ECP, H, CryptoPP::NoCofactorMultiplication, true, false>::Decryptor dec;
    CryptoPP::StringSource src(pkcs8.data(), pkcs8.size(), true);
    dec.AccessKey().BERDecode(src);
    CryptoPP::AutoSeededRandomPool rng;
    // MaxPlaintextLength sizes the buffer, which is then trimmed to the decrypted length.
    Bytes out(dec.MaxPlaintextLength(ct.size()));
    auto r = dec.Decrypt(rng, ct.data(), ct.size(), out.data());
    if (!r.isValidCoding) return {};
    out.resize(r.messageLength);
    return out;
}

TEST_F(EncryptTest, EciesLengthsAndDecryption) {
    const Bytes data = test::bytes_of("ecies plain text");
    struct Case {
        std::string key;
        Alg alg;
        std::optional<Hash> hash;
        size_t point, tag;
    };
    // Each expected length is the uncompressed public point (1 + 2 × 32 = 65, 1 + 2 × 48 = 97, 1 +
    // 2 × 66 = 133) plus the data plus a tag as long as the hash output; without a hash the tag is
    // 20 bytes, the SHA-1 length.
    const Case cases[] = {
        {"p256", Alg::ECC_P256, std::nullopt, 65, 20}, {"p256", Alg::ECC_P256, Hash::SHA_256, 65, 32},
        {"p384", Alg::ECC_P384, Hash::SHA_384, 97, 48}, {"p384", Alg::ECC_P384, Hash::SHA_512, 97, 64},
        {"p521", Alg::ECC_P521, Hash::SHA_1, 133, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + fmt::format(" {}", c.hash));
        auto ct = crypto::encrypt(mech(c.alg, 0, Padding::ECIES, c.hash), ssl->read(c.key + ".pub.der"), data);
        ASSERT_TRUE(ct.has_value());
        EXPECT_EQ(ct->size(), c.point + data.size() + c.tag);
        const Bytes priv = ssl->read(c.key + ".der");
        Bytes plain;
        // A case without a hash is decrypted with SHA1, matching its 20-byte tag.
        switch (c.hash.value_or(Hash::SHA_1)) {
        case Hash::SHA_1: plain = ecies_decrypt<CryptoPP::SHA1>(priv, *ct); break;
        case Hash::SHA_256: plain = ecies_decrypt<CryptoPP::SHA256>(priv, *ct); break;
        case Hash::SHA_384: plain = ecies_decrypt<CryptoPP::SHA384>(priv, *ct); break;
        case Hash::SHA_512: plain = ecies_decrypt<CryptoPP::SHA512>(priv, *ct); break;
        }
        EXPECT_EQ(plain, data);
    }
}

} // namespace
} // namespace og
