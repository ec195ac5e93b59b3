/*
 * Tests the RFC 5649 AES key wrap with padding: the RFC's own vectors, byte-for-byte agreement
 * with openssl's id-aesN-wrap-pad for 128, 192 and 256-bit KEKs over key lengths on both sides of
 * the 8-byte boundaries, the single-block case, and the refusals of an empty key and a bad KEK.
 */
#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "middleware/crypto/crypto_keywrap.h"
#include "support/openssl.h"

namespace og {
namespace {

TEST(KeyWrap, Rfc5649Section6Vectors) {
    const Bytes kek = test::unhex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8");
    auto twenty = crypto::wrapRFC5649(kek, test::unhex("c37b7e6492584340bed12207808941155068f738"));
    ASSERT_TRUE(twenty.has_value());
    EXPECT_EQ(test::hex(*twenty), "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a");
    auto seven = crypto::wrapRFC5649(kek, test::unhex("466f7250617369"));
    ASSERT_TRUE(seven.has_value());
    EXPECT_EQ(test::hex(*seven), "afbeb0f07dfbf5419200f2ccb50bb24f");
}

TEST(KeyWrap, MatchesOpensslForEveryLengthClass) {
    test::OpenSSL ssl;
    const std::pair<std::string, std::string> keks[] = {
        {"000102030405060708090a0b0c0d0e0f", "aes128"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "aes192"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "aes256"}};
    for (const auto& [kek_hex, name] : keks) {
        // Lengths cover one semiblock or less, just over 8 bytes, exact multiples of 8, and an odd
        // 45.
        for (size_t len : {1, 8, 9, 16, 20, 24, 32, 45}) {
            SCOPED_TRACE(name + " " + std::to_string(len));
            Bytes key(len);
            for (size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(0x30 + 7 * i);
            ssl.write("key", key);
            // openssl writes into its working area, read back below; A65959A6 is RFC 5649's
            // alternative initial value.
            ssl.must("enc -id-" + name + "-wrap-pad -K " + kek_hex + " -iv A65959A6 -in key -out wrapped");
            auto wrapped = crypto::wrapRFC5649(test::unhex(kek_hex), key);
            ASSERT_TRUE(wrapped.has_value());
            // The output is one 8-byte integrity block plus the key rounded up to 8 bytes: len 9
            // gives 8 × (2 + 1) = 24.
            EXPECT_EQ(wrapped->size(), 8 * ((len + 7) / 8 + 1));
            EXPECT_EQ(*wrapped, ssl.read("wrapped"));
        }
    }
}

TEST(KeyWrap, ShortKeysTakeOneAesBlock) {
    const Bytes kek(16, 0x11);
    auto wrapped = crypto::wrapRFC5649(kek, Bytes{0xAB, 0xCD, 0xEF});
    ASSERT_TRUE(wrapped.has_value());
    ASSERT_EQ(wrapped->size(), 16u);
    // Up to 8 bytes of key, the wrap is a single AES-ECB encryption, so decrypting shows the plain
    // block: A65959A6, the length 3 as 32-bit big-endian, then the key padded with zeros to 8
    // bytes.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption dec(kek.data(), kek.size());
    Bytes plain(16);
    dec.ProcessData(plain.data(), wrapped->data(), 16);
    EXPECT_EQ(test::hex(plain), "a65959a600000003abcdef0000000000");
}

TEST(KeyWrap, RefusesEmptyKeyAndBadKek) {
    auto empty = crypto::wrapRFC5649(Bytes(16, 1), Bytes());
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().code, Error::Code::INVALID_DATA);
    // An empty key is an INVALID_DATA result, but a 15-byte KEK, no valid AES key length, throws.
    EXPECT_ANY_THROW((void)crypto::wrapRFC5649(Bytes(15, 1), Bytes(16, 2)));
    EXPECT_EQ(crypto::uint32_be_bytes(0x01020304), (Bytes{1, 2, 3, 4}));
}

} // namespace
} // namespace og
