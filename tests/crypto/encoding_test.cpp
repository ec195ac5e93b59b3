/*
 * Checks crypto::message_encode and crypto::message_decode, which turn a message into an RSA block
 * of a given size (PKCS #1 v1.5 signature and encryption, PSS, OAEP) and back, and the mapping
 * from middleware paddings to Crypto++ block paddings. The fixture tests hand each encoded block
 * to a raw private-key operation and have the openssl command line verify the signature. In the
 * other direction, openssl encrypts and the raw result is decoded, so the encodings are checked
 * against an outside implementation. The EncodingBlocks tests need no openssl and pin exact byte
 * layouts, length limits, refusals and error messages. The files written through ssl (msg, in,
 * sig, ct) are shared by name between steps, so each step rewrites the ones it relies on.
 */
#include <gtest/gtest.h>

#include "common/exception.h"
#include "middleware/crypto/crypto_encoding.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Hash;
using crypto::Mgf;
using crypto::Padding;
using Code = Error::Code;

// Sets only padding and hash; every other CryptoParams field keeps its default, so a test that
// needs an mgf sets it afterwards, as RefusedCombinations does.
CryptoParams params(std::optional<Padding> p, std::optional<Hash> h = std::nullopt) {
    CryptoParams c;
    c.padding = p;
    c.hash = h;
    return c;
}

// Gives the digest name that openssl's dgst flag and pkeyopt digest options accept; the empty
// fallback is reached only for a value outside the four enumerators.
std::string ossl_name(Hash h) {
    switch (h) {
    case Hash::SHA_1: return "sha1";
    case Hash::SHA_256: return "sha256";
    case Hash::SHA_384: return "sha384";
    case Hash::SHA_512: return "sha512";
    }
    return "";
}

const Hash ALL_HASHES[] = {Hash::SHA_1, Hash::SHA_256, Hash::SHA_384, Hash::SHA_512};

class EncodingTest : public test::OpenSSLSuite {
protected:
    // Both RSA keys are generated once for the suite, after the base setup. Tests address them by
    // the names rsa1024 and rsa2048 and read their .der and .pub.pem files.
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa1024", 1024);
        ssl->rsa_key("rsa2048", 2048);
    }
    // Signs the block with the raw private operation, as a raw-RSA card would.
    static void raw_sign(const std::string& key, const Bytes& block) {
        ssl->write("sig", test::raw_rsa_private(ssl->read(key + ".der"), block));
    }
    // pkeyutl checks the file sig against the file in with the public key; opts selects padding
    // and digest, and the result is whether openssl accepted the signature.
    static bool openssl_verifies(const std::string& key, const std::string& opts) {
        return ssl->run("pkeyutl -verify -pubin -inkey " + key + ".pub.pem -in in -sigfile sig " + opts);
    }
};

TEST_F(EncodingTest, SignatureBlocksVerifyWithOpenssl) {
    const Bytes msg = test::bytes_of("message to be signed by a raw RSA card");
    ssl->write("msg", msg);
    // size is the block length in bytes, the modulus length of each key: 2048 / 8 = 256 and 1024 /
    // 8 = 128.
    for (const auto& [key, size] : {std::pair<std::string, uint64_t>{"rsa2048", 256}, {"rsa1024", 128}}) {
        for (Hash h : ALL_HASHES) {
            const std::string md = ossl_name(h);
            // The file in receives the digest of msg, which pkeyutl verifies against. The PKCS #1
            // v1.5 and PSS cases still pass the whole message to message_encode, which hashes it
            // itself, while PSS_NOHASH is given this digest directly.
            ssl->must("dgst -" + md + " -binary -out in msg");
            // rsa_pss_saltlen:digest makes openssl expect a salt as long as the digest, so the PSS
            // blocks verify only if message_encode uses a salt of hLen bytes.
            const std::string pss = " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest";
            struct Case {
                Padding p;
                Bytes input;
                std::string opts;
            };
            const std::vector<Case> cases = {{Padding::RSASSA_PKCS_15, msg, "-pkeyopt digest:" + md},
                     {Padding::RSASSA_PSS, msg, "-pkeyopt digest:" + md + pss},
                     {Padding::RSASSA_PSS_NOHASH, ssl->read("in"), "-pkeyopt digest:" + md + pss}};
            for (const auto& c : cases) {
                SCOPED_TRACE(fmt::format("{} {} {}", key, c.p, h));
                auto block = crypto::message_encode(params(c.p, h), c.input, size);
                // Only PSS needs room for both a digest and an equally long salt; the PKCS #1 v1.5
                // block with a SHA-512 DigestInfo is much shorter and is still encoded on the
                // 1024-bit key.
                if (size == 128 && h == Hash::SHA_512 && c.p != Padding::RSASSA_PKCS_15) {
                    // 2 hLen + 2 = 130 bytes do not fit a 1024-bit key.
                    ASSERT_FALSE(block.has_value());
                    EXPECT_EQ(block.error().code, Code::INVALID_DATA);
                    continue;
                }
                ASSERT_TRUE(block.has_value()) << block.error().message;
                // The raw private operation works on a value of modulus size, so the block must be
                // exactly the key length.
                ASSERT_EQ(block->size(), size);
                raw_sign(key, *block);
                EXPECT_TRUE(openssl_verifies(key, c.opts));
            }
        }
    }
    // The harness itself rejects a wrong digest.
    ssl->must("dgst -sha256 -binary -out in msg");
    auto block = crypto::message_encode(params(Padding::RSASSA_PKCS_15, Hash::SHA_256), test::bytes_of("other"), 256);
    raw_sign("rsa2048", *block);
    // The signature covers the digest of other, not of msg, so openssl must report failure; a
    // harness that accepted any signature would make the checks above meaningless.
    EXPECT_FALSE(openssl_verifies("rsa2048", "-pkeyopt digest:sha256"));
}

TEST_F(EncodingTest, RawDigestInfoBlockVerifiesWithOpenssl) {
    // RSASSA_PKCS_15 without hash: the caller's DigestInfo is the content.
    ssl->write("msg", test::bytes_of("abc"));
    ssl->must("dgst -sha256 -binary -out dig msg");
    // These are the same prefix bytes the decode test names sha256_prefix; appending the 32-byte
    // digest gives a 51-byte DigestInfo, the content length Pkcs1SignatureBlockLayout also uses.
    const Bytes info = test::unhex("3031300d060960864801650304020105000420");
    Bytes digest_info = info;
    const Bytes dig = ssl->read("dig");
    digest_info.insert(digest_info.end(), dig.begin(), dig.end());
    // The file in holds the whole DigestInfo because the first verification passes no digest
    // option, so openssl compares the recovered content byte for byte.
    ssl->write("in", digest_info);
    auto block = crypto::message_encode(params(Padding::RSASSA_PKCS_15), digest_info, 256);
    ASSERT_TRUE(block.has_value());
    raw_sign("rsa2048", *block);
    EXPECT_TRUE(openssl_verifies("rsa2048", ""));
    // With digest:sha256, openssl wraps the raw digest in its own DigestInfo before comparing, so
    // one signature verifies in both forms only if the caller's prefix matches it.
    ssl->write("in", dig);
    EXPECT_TRUE(openssl_verifies("rsa2048", "-pkeyopt digest:sha256"));
}

TEST_F(EncodingTest, DecodeRecoversOpensslEncryption) {
    const Bytes msg = test::bytes_of("secret session key material 0123");
    ssl->write("msg", msg);
    struct Case {
        CryptoParams p;
        std::string opts;
    };
    // RSAES_OAEP without a hash is paired with SHA-256 for both the OAEP digest and MGF1, so this
    // case passes only if message_decode defaults to SHA-256 for both.
    std::vector<Case> cases = {{params(Padding::RSAES_PKCS_15), "-pkeyopt rsa_padding_mode:pkcs1"},
                               {params(Padding::RSAES_OAEP),
                                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"}};
    for (Hash h : ALL_HASHES)
        cases.push_back({params(Padding::RSAES_OAEP, h), "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" +
                                                             ossl_name(h) + " -pkeyopt rsa_mgf1_md:" + ossl_name(h)});
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.p));
        // openssl encrypts with the public key; raw_rsa_private then undoes only the RSA
        // operation, leaving the padded block of modulus size that message_decode must strip.
        ssl->must("pkeyutl -encrypt -pubin -inkey rsa2048.pub.pem -in msg -out ct " + c.opts);
        const Bytes block = test::raw_rsa_private(ssl->read("rsa2048.der"), ssl->read("ct"));
        auto decoded = crypto::message_decode(c.p, block);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, msg);
    }
}

TEST(EncodingBlocks, Pkcs1SignatureBlockLayout) {
    // No hash: the content follows 00 01 FF.. 00 directly.
    const Bytes digest_info(51, 0x5A);
    // The expected block is 00 01, then 202 FF bytes, a 00 separator and the 51 bytes of content:
    // 2 + 202 + 1 + 51 = 256.
    auto block = crypto::message_encode(params(Padding::RSASSA_PKCS_15), digest_info, 256);
    ASSERT_TRUE(block.has_value());
    Bytes expected = {0x00, 0x01};
    expected.insert(expected.end(), 202, 0xFF);
    expected.push_back(0x00);
    expected.insert(expected.end(), digest_info.begin(), digest_info.end());
    EXPECT_EQ(*block, expected);

    // With SHA-256: prefix and digest of the message.
    const Bytes msg = test::bytes_of("abc");
    auto hashed = crypto::message_encode(params(Padding::RSASSA_PKCS_15, Hash::SHA_256), msg, 256);
    ASSERT_TRUE(hashed.has_value());
    Bytes expected2 = {0x00, 0x01};
    expected2.insert(expected2.end(), 202, 0xFF);
    // The tail is the 00 separator, a 19-byte prefix and the 32-byte digest of abc, 52 bytes in
    // all, so the padding is again 256 - 2 - 52 = 202 FF bytes.
    const Bytes tail = test::unhex("003031300d060960864801650304020105000420"
                                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expected2.insert(expected2.end(), tail.begin(), tail.end());
    EXPECT_EQ(*hashed, expected2);
}

TEST(EncodingBlocks, LengthLimits) {
    struct Case {
        CryptoParams p;
        uint64_t size;
        size_t max;
    };
    // PKCS #1 v1.5 leaves 256 - 11 = 245 (00 01, eight FF, 00). OAEP without a hash uses SHA-256,
    // so 256 - 2 × 32 - 2 = 190. OAEP with SHA-1 on a 128-byte block leaves 128 - 2 × 20 - 2 = 86.
    const Case cases[] = {
        {params(Padding::RSASSA_PKCS_15), 256, 245},  // at least eight FF bytes
        {params(Padding::RSAES_OAEP), 256, 190},
        {params(Padding::RSAES_OAEP, Hash::SHA_1), 128, 86},
        {params(Padding::RSAES_PKCS_15), 256, 245},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.p, c.size));
        // Each case is probed at its maximum and one byte over, so an off-by-one in either
        // direction fails; every scheme here starts with 00, keeping the value below the modulus.
        auto ok = crypto::message_encode(c.p, Bytes(c.max, 0x11), c.size);
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(ok->size(), c.size);
        EXPECT_EQ((*ok)[0], 0x00);
        auto too_big = crypto::message_encode(c.p, Bytes(c.max + 1, 0x11), c.size);
        ASSERT_FALSE(too_big.has_value());
        EXPECT_EQ(too_big.error().code, Code::INVALID_DATA);
        // The error message reports both the rejected size and the limit, as traced in the table
        // above.
        EXPECT_EQ(too_big.error().message,
                  fmt::format("Message cannot be padded, it is too big (has size: {}, max: {}).", c.max + 1, c.max));
    }
}

TEST(EncodingBlocks, SchemeMinimumsRefused) {
    // Blocks smaller than the scheme needs: never written, always INVALID_DATA.
    struct Case {
        CryptoParams p;
        Bytes msg;
        uint64_t size;
    };
    // Each size falls below what the scheme needs: PSS with SHA-256 needs 32 + 32 + 2 = 66, PKCS
    // #1 v1.5 with SHA-256 needs 11 + 19 + 32 = 62, and OAEP with SHA-512 needs 2 × 64 + 2 = 130
    // even for an empty message. Without a hash, PKCS #1 v1.5 needs 11 bytes even for empty
    // content. The PSS_NOHASH input has 64 bytes so that it fails on block size, not on the
    // digest-length check.
    const Case cases[] = {
        {params(Padding::RSASSA_PSS, Hash::SHA_512), Bytes(5, 1), 128},
        {params(Padding::RSASSA_PSS_NOHASH, Hash::SHA_512), Bytes(64, 1), 128},
        {params(Padding::RSAES_OAEP, Hash::SHA_512), Bytes(), 128},
        {params(Padding::RSAES_OAEP, Hash::SHA_512), Bytes(1, 1), 129},
        {params(Padding::RSASSA_PSS, Hash::SHA_256), Bytes(5, 1), 65},
        {params(Padding::RSASSA_PKCS_15, Hash::SHA_256), Bytes(5, 1), 61},
        {params(Padding::RSASSA_PKCS_15), Bytes(), 10},
        {params(Padding::RSAES_PKCS_15), Bytes(), 10},
        {params(Padding::RSAES_PKCS_15), Bytes(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.p, c.size));
        auto r = crypto::message_encode(c.p, c.msg, c.size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, Code::INVALID_DATA);
    }
    // The smallest blocks that fit are accepted.
    EXPECT_TRUE(crypto::message_encode(params(Padding::RSASSA_PSS, Hash::SHA_256), Bytes(5, 1), 66).has_value());
    EXPECT_TRUE(crypto::message_encode(params(Padding::RSASSA_PKCS_15, Hash::SHA_256), Bytes(5, 1), 62).has_value());
    EXPECT_TRUE(crypto::message_encode(params(Padding::RSAES_OAEP, Hash::SHA_512), Bytes(), 130).has_value());

    // Decoding a block too short for the scheme is INVALID_DATA, not a read past it.
    for (const auto& p : {params(Padding::RSAES_OAEP, Hash::SHA_512), params(Padding::RSAES_PKCS_15),
                          params(Padding::RSASSA_PKCS_15, Hash::SHA_512)}) {
        for (size_t n : {0, 1, 10, 128}) {
            // 128 bytes is long enough for the PKCS #1 v1.5 layouts, so those cases would test
            // content, not length; for OAEP with SHA-512, 128 is still below 130.
            if (n == 128 && p.padding != Padding::RSAES_OAEP) continue;
            auto r = crypto::message_decode(p, Bytes(n, 0));
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, Code::INVALID_DATA) << n;
        }
    }
}

TEST(EncodingBlocks, PssBlockShapeAndRandomSalt) {
    const Bytes msg = test::bytes_of("abc");
    auto a = crypto::message_encode(params(Padding::RSASSA_PSS, Hash::SHA_256), msg, 256);
    auto b = crypto::message_encode(params(Padding::RSASSA_PSS, Hash::SHA_256), msg, 256);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // 0xBC is the PSS trailer byte; the top bit of the first byte is zero because the encoded
    // message covers one bit fewer than the modulus.
    EXPECT_EQ(a->back(), 0xBC);
    EXPECT_EQ((*a)[0] & 0x80, 0);
    // The two encodings of the same message differ only if a fresh random salt is drawn on each
    // call.
    EXPECT_NE(*a, *b);

    // PSS_NOHASH takes a precomputed digest, so an input whose length differs from the hash output
    // (20 against 32 for SHA-256) throws an Exception instead of returning an error. The inner
    // catch checks the text and rethrows so EXPECT_THROW still sees it.
    EXPECT_THROW(
        {
            try {
                (void)crypto::message_encode(params(Padding::RSASSA_PSS_NOHASH, Hash::SHA_256), Bytes(20, 1), 256);
            } catch (const Exception& e) {
                EXPECT_STREQ(e.what(), "Invalid CustomHash first input, size must be equal to 32, actual is: 20");
                throw;
            }
        },
        Exception);
}

TEST(EncodingBlocks, RefusedCombinations) {
    struct Case {
        CryptoParams p;
        Bytes msg;
        uint64_t size;
        Code code;
        std::string message;
    };
    CryptoParams foreign_mgf = params(Padding::RSASSA_PSS, Hash::SHA_256);
    foreign_mgf.mgf = static_cast<Mgf>(1);
    // Without a hash, PSS and the unpadded modes accept only a message that already fills the
    // block, so 10 and 255 bytes against 256 are refused. RSAES_PKCS_15 refuses any hash, and
    // ECIES is not a block encoding. A zero size is reported as INVALID_DATA even with an
    // otherwise valid scheme.
    const Case cases[] = {
        {params(Padding::RSASSA_PSS), Bytes(10), 256, Code::UNSUPPORTED,
         "Signature scheme requires specifying hash or message size (10) == representative size (256)."},
        {params(std::nullopt), Bytes(255), 256, Code::UNSUPPORTED,
         "Padding not specified and message size (255) != representative size (256)."},
        {params(Padding::NO_PADDING), Bytes(255), 256, Code::UNSUPPORTED,
         "Padding not specified and message size (255) != representative size (256)."},
        {params(Padding::RSAES_PKCS_15, Hash::SHA_1), Bytes(10), 256, Code::UNSUPPORTED,
         "Unsupported scheme Padding::RSAES_PKCS_15"},
        {params(Padding::ECIES), Bytes(10), 256, Code::UNSUPPORTED, "Unsupported scheme Padding::ECIES"},
        {params(Padding::ECDSA, Hash::SHA_256), Bytes(10), 32, Code::UNSUPPORTED, ""},
        {foreign_mgf, Bytes(10), 256, Code::UNSUPPORTED, ""},
        {params(Padding::RSASSA_PKCS_15, Hash::SHA_1), Bytes(10), 0, Code::INVALID_DATA,
         "Representative size cannot be 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.p, c.size));
        auto r = crypto::message_encode(c.p, c.msg, c.size);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Blocks that are already complete come back unchanged.
    const Bytes block(256, 0x42);
    for (const auto& p : {params(std::nullopt), params(Padding::NO_PADDING), params(Padding::ECDSA),
                          params(Padding::RSASSA_PSS)}) {
        auto r = crypto::message_encode(p, block, 256);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, block);
    }
}

TEST(EncodingBlocks, DecodeChecksTheWholeSignatureBlock) {
    // The helper lays out head, then ff FF bytes, then tail, and fills up to size with 0x33, so
    // each case states only the bytes before the filler.
    auto block_of = [](std::initializer_list<uint8_t> head, size_t ff, const Bytes& tail, size_t size = 128) {
        Bytes b(head);
        b.insert(b.end(), ff, 0xFF);
        b.insert(b.end(), tail.begin(), tail.end());
        b.resize(size, 0x33);
        return b;
    };
    const Bytes sha1_prefix = test::unhex("3021300906052b0e03021a05000414");
    Bytes sha1_tail = {0x00};
    sha1_tail.insert(sha1_tail.end(), sha1_prefix.begin(), sha1_prefix.end());
    const Bytes digest(20, 0xD1);
    sha1_tail.insert(sha1_tail.end(), digest.begin(), digest.end());
    // sha1_tail is 1 + 15 + 20 = 36 bytes, so ff = 128 - 2 - 36 = 90 makes the valid block exactly
    // 128 bytes with no filler.
    const size_t ff = 128 - 2 - sha1_tail.size();

    auto ok = crypto::message_decode(params(Padding::RSASSA_PKCS_15, Hash::SHA_1), block_of({0, 1}, ff, sha1_tail));
    ASSERT_TRUE(ok.has_value());
    // With a hash, decoding strips the separator and the prefix and returns only the digest.
    EXPECT_EQ(*ok, digest);

    const Bytes sha256_prefix = test::unhex("3031300d060960864801650304020105000420");
    Bytes wrong_prefix = {0x00};
    wrong_prefix.insert(wrong_prefix.end(), sha256_prefix.begin(), sha256_prefix.end());
    Bytes one_ff_tail = {0x00};
    one_ff_tail.insert(one_ff_tail.end(), 100, 0x44);
    // Each block departs from the valid layout in one respect. The last carries the SHA-256 prefix
    // with 128 - 2 - 20 - 20 = 86 FF bytes and 20 filler bytes as its digest, so its length fits
    // SHA-1 but its prefix does not.
    const Bytes bad_blocks[] = {
        block_of({0, 1, 0}, 0, Bytes(20, 0x44)),     // no FF at all
        block_of({0, 1}, 126, {}),                   // no separator
        block_of({0, 2}, ff, sha1_tail),             // block type 2
        block_of({1, 1}, ff, sha1_tail),             // no leading 00
        block_of({0, 1}, 1, one_ff_tail),            // a single FF
        block_of({0, 1, 0xFF, 0xFE}, ff - 2, sha1_tail),  // a byte other than FF in the padding
        block_of({0, 1}, 128 - 2 - wrong_prefix.size() - 20, wrong_prefix),
    };
    for (size_t i = 0; i < std::size(bad_blocks); ++i) {
        auto r = crypto::message_decode(params(Padding::RSASSA_PKCS_15, Hash::SHA_1), bad_blocks[i]);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_EQ(r.error().code, Code::INVALID_DATA) << i;
    }
    // Eight FF bytes are the least that is accepted.
    Bytes eight_tail = {0x00};
    eight_tail.insert(eight_tail.end(), 117, 0x44);
    auto eight = crypto::message_decode(params(Padding::RSASSA_PKCS_15), block_of({0, 1}, 8, eight_tail));
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(eight->size(), 117u);
    Bytes seven_tail = {0x00};
    seven_tail.insert(seven_tail.end(), 118, 0x44);
    EXPECT_EQ(crypto::message_decode(params(Padding::RSASSA_PKCS_15), block_of({0, 1}, 7, seven_tail)).code(),
              Code::INVALID_DATA);

    // message_decode rejects PSS, and RSAES_PKCS_15 with a hash, as UNSUPPORTED; NO_PADDING
    // returns the block as given, even at two bytes.
    EXPECT_EQ(crypto::message_decode(params(Padding::RSASSA_PSS, Hash::SHA_1), Bytes(128)).code(), Code::UNSUPPORTED);
    EXPECT_EQ(crypto::message_decode(params(Padding::RSAES_PKCS_15, Hash::SHA_1), Bytes(128)).code(),
              Code::UNSUPPORTED);
    EXPECT_EQ(*crypto::message_decode(params(Padding::NO_PADDING), Bytes{1, 2}), (Bytes{1, 2}));
}

TEST(EncodingBlocks, SymmetricBlockPadding) {
    using S = CryptoPP::BlockPaddingSchemeDef;
    // Each padding a block cipher can use maps to one Crypto++ scheme; the three no-padding
    // variants share NO_PADDING, so ECB versus CBC does not change the mapping.
    const std::pair<Padding, S::BlockPaddingScheme> rows[] = {
        {Padding::CBC_NOPAD, S::NO_PADDING},
        {Padding::ECB_NOPAD, S::NO_PADDING},
        {Padding::NO_PADDING, S::NO_PADDING},
        {Padding::CBC_PKCS7, S::PKCS_PADDING},
        {Padding::CBC_ISO_ONE_ZERO, S::ONE_AND_ZEROS_PADDING},
        {Padding::CBC_ZEROS_PADDING, S::ZEROS_PADDING},
    };
    for (const auto& [p, s] : rows) EXPECT_EQ(*crypto::cryptopp_padding_from_mw(p), s) << fmt::format("{}", p);
    // An RSA padding has no block-cipher counterpart; encrypt reports this same message when given
    // one.
    auto r = crypto::cryptopp_padding_from_mw(Padding::RSAES_OAEP);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::UNSUPPORTED);
    EXPECT_EQ(r.error().message, "Unknown or invalid padding scheme Padding::RSAES_OAEP");
}

} // namespace
} // namespace og
