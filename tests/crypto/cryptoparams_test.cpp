/*
 * Tests for the middleware's crypto parameter types: how enums and records are printed, the scheme
 * and algorithm predicates, how `AlgorithmInfo` is built from key specs, OIDs and default sizes,
 * how `Mechanism` values are ordered, JSON output, and digests. Each test builds values directly
 * and checks the results against fixed texts or tables, so no state is shared between tests. The
 * digest test is the only one that uses outside tools: it runs the OpenSSL command line through
 * `test::OpenSSL` and compares its binary output with `crypto::digest`.
 */
#include <gtest/gtest.h>

#include <set>

#include <cryptopp/oids.h>
#include <nlohmann/json.hpp>

#include "middleware/api/cryptoparams.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Mgf;
using crypto::Padding;

// Enum values print with their type as a prefix, and a cast to a value outside the enum prints as
// an empty string rather than failing.
TEST(CryptoNames, EnumTextsAndUnknownValues) {
    EXPECT_EQ(fmt::format("{}", Alg::RSA_2048), "Alg::RSA_2048");
    EXPECT_EQ(fmt::format("{}", Alg::UNSUPPORTED), "Alg::UNSUPPORTED");
    EXPECT_EQ(fmt::format("{}", static_cast<Alg>(11)), "");
    EXPECT_EQ(fmt::format("{}", Hash::SHA_384), "Hash::SHA_384");
    EXPECT_EQ(fmt::format("{}", static_cast<Hash>(4)), "");
    EXPECT_EQ(fmt::format("{}", Mgf::MGF1), "Mgf::MGF1");
    EXPECT_EQ(fmt::format("{}", static_cast<Mgf>(1)), "");
    EXPECT_EQ(fmt::format("{}", Padding::CBC_ZEROS_PADDING), "Padding::CBC_ZEROS_PADDING");
    EXPECT_EQ(fmt::format("{}", static_cast<Padding>(13)), "");
    // Enum texts honour width and alignment.
    EXPECT_EQ(fmt::format("{:>10}", Hash::SHA_1), "Hash::SHA_1");
    EXPECT_EQ(fmt::format("{:<13}|", Hash::SHA_1), "Hash::SHA_1  |");
    // An optional prints in brackets, and an empty one prints as [None]; `CryptoParams` and
    // `Mechanism` texts below rely on this.
    EXPECT_EQ(fmt::format("{}", std::optional<Hash>()), "[None]");
    EXPECT_EQ(fmt::format("{}", std::optional<Hash>(Hash::SHA_1)), "[Hash::SHA_1]");
}

// The argument is read as a bitmask in which only bit 0x01 has a name, so 0xFF gives just
// AUTH_ALWAYS and 0x02 gives nothing.
TEST(CryptoNames, KeyPropertyText) {
    EXPECT_EQ(key_property_names(0), "");
    EXPECT_EQ(key_property_names(0x01), "KeyProperty::AUTH_ALWAYS");
    EXPECT_EQ(key_property_names(0x02), "");
    EXPECT_EQ(key_property_names(0xFF), "KeyProperty::AUTH_ALWAYS");
}

// Symmetric paddings also count as encryption schemes, no padding is both encryption and
// signature, and NO_PADDING is none of the three.
TEST(CryptoNames, SchemePredicates) {
    struct Row {
        Padding p;
        bool enc, sig, sym;
    };
    const Row rows[] = {
        {Padding::RSAES_OAEP, true, false, false},       {Padding::RSASSA_PSS, false, true, false},
        {Padding::RSASSA_PSS_NOHASH, false, true, false}, {Padding::RSAES_PKCS_15, true, false, false},
        {Padding::RSASSA_PKCS_15, false, true, false},    {Padding::ECIES, true, false, false},
        {Padding::ECDSA, false, true, false},             {Padding::CBC_NOPAD, true, false, true},
        {Padding::CBC_PKCS7, true, false, true},          {Padding::CBC_ISO_ONE_ZERO, true, false, true},
        {Padding::ECB_NOPAD, true, false, true},          {Padding::CBC_ZEROS_PADDING, true, false, true},
        {Padding::NO_PADDING, false, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{}", r.p));
        EXPECT_EQ(crypto::is_encryption_scheme(r.p), r.enc);
        EXPECT_EQ(crypto::is_signature_scheme(r.p), r.sig);
        EXPECT_EQ(crypto::is_symmetric_scheme(r.p), r.sym);
    }
}

// The values 0 to 10 are cast in turn, with zero size and usage, to show that each predicate looks
// only at the enum: 0–3 are RSA, 4 is AES, 5 is DES, 6 is DES3, 7–9 are ECC, and 10 is none of
// them.
TEST(AlgorithmInfoTest, AlgorithmPredicatesReadOnlyAlg) {
    for (uint32_t v = 0; v <= 10; ++v) {
        AlgorithmInfo a{static_cast<Alg>(v), 0, USAGE_ANY, 0};
        EXPECT_EQ(crypto::is_rsa(a), v <= 3) << v;
        EXPECT_EQ(crypto::is_aes(a), v == 4) << v;
        EXPECT_EQ(crypto::is_des(a), v == 5) << v;
        EXPECT_EQ(crypto::is_des3(a), v == 6) << v;
        EXPECT_EQ(crypto::is_ecc(a), v >= 7 && v <= 9) << v;
    }
}

// Specs 1 and 2 are RSA, with the bit count choosing the size, and give usage 255 and 4
// respectively. Specs 3–5 and 6–8 are the three curves with usage 4 and 255, and the bit count is
// ignored for them, as spec 4 with bits 1 shows. Every row must round-trip through `to_keyspec`.
TEST(AlgorithmInfoTest, FromKeyspecAndBack) {
    struct Row {
        uint64_t spec, bits;
        Alg alg;
        uint64_t size;
        uint8_t usage;
    };
    const Row rows[] = {
        {1, 1024, Alg::RSA_1024, 128, 255}, {1, 4096, Alg::RSA_4096, 512, 255}, {2, 2048, Alg::RSA_2048, 256, 4},
        {2, 3072, Alg::RSA_3072, 384, 4},   {3, 0, Alg::ECC_P256, 32, 4},       {4, 1, Alg::ECC_P384, 48, 4},
        {5, 0, Alg::ECC_P521, 66, 4},       {6, 0, Alg::ECC_P256, 32, 255},     {7, 0, Alg::ECC_P384, 48, 255},
        {8, 0, Alg::ECC_P521, 66, 255},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.spec);
        auto a = AlgorithmInfo::from_keyspec(r.spec, r.bits);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, (AlgorithmInfo{r.alg, r.size, r.usage, 0}));
        EXPECT_EQ(a->to_keyspec(), r.spec);
    }
    // An RSA spec with an unsupported size such as 1536 fails with INVALID_DATA, and its message
    // names both the spec and the size; unknown specs such as 0 and 9 name only the spec.
    auto bad_size = AlgorithmInfo::from_keyspec(1, 1536);
    ASSERT_FALSE(bad_size.has_value());
    EXPECT_EQ(bad_size.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(bad_size.error().message, "Unknown key spec 1 with key size 1536");
    EXPECT_EQ(AlgorithmInfo::from_keyspec(9, 2048).error().message, "Unknown key spec 9");
    EXPECT_EQ(AlgorithmInfo::from_keyspec(0, 2048).error().message, "Unknown key spec 0");
    // Algorithms with no key spec of their own, such as AES or UNSUPPORTED, map back to spec 1.
    EXPECT_EQ((AlgorithmInfo{Alg::AES, 16, 4, 0}).to_keyspec(), 1u);
    EXPECT_EQ((AlgorithmInfo{Alg::UNSUPPORTED, 0, 255, 0}).to_keyspec(), 1u);
}

// A size of 0 is replaced by the algorithm's byte length, where DES3 gets its 8-byte block and
// UNSUPPORTED stays 0; usage and key properties are carried over unchanged.
TEST(AlgorithmInfoTest, DefaultSizes) {
    const std::pair<Alg, uint64_t> rows[] = {
        {Alg::RSA_1024, 128}, {Alg::RSA_2048, 256}, {Alg::RSA_3072, 384}, {Alg::RSA_4096, 512},
        {Alg::AES, 16},       {Alg::DES, 8},        {Alg::DES3, 8},       {Alg::ECC_P256, 32},
        {Alg::ECC_P384, 48},  {Alg::ECC_P521, 66},  {Alg::UNSUPPORTED, 0},
    };
    for (const auto& [alg, size] : rows) {
        auto a = AlgorithmInfo{alg, 0, 4, 1}.with_default_size();
        EXPECT_EQ(a, (AlgorithmInfo{alg, size, 4, 1})) << fmt::format("{}", alg);
    }
    // A size that is already set is kept.
    EXPECT_EQ((AlgorithmInfo{Alg::AES, 32, 255, 0}).with_default_size().size, 32u);
}

TEST(AlgorithmInfoTest, FromOid) {
    EXPECT_EQ(AlgorithmInfo::from_oid(CryptoPP::ASN1::secp256r1()), (AlgorithmInfo{Alg::ECC_P256, 32, 255, 0}));
    EXPECT_EQ(AlgorithmInfo::from_oid(CryptoPP::ASN1::secp384r1()), (AlgorithmInfo{Alg::ECC_P384, 48, 255, 0}));
    // Unlike key spec 5, the P-521 OID gives UNSUPPORTED with size 0.
    EXPECT_EQ(AlgorithmInfo::from_oid(CryptoPP::ASN1::secp521r1()), (AlgorithmInfo{Alg::UNSUPPORTED, 0, 255, 0}));
    EXPECT_EQ(crypto::oid_text(CryptoPP::ASN1::secp256r1()), "1.2.840.10045.3.1.7");
}

// Mechanism ordering compares the algorithm enum, padding, hash, mgf and native only. `b` differs
// from `a` only in salt, IV, size and usage, so the set treats it as a duplicate and keeps `a`
// with salt 32.
TEST(MechanismTest, SetOrderIgnoresSizeSaltAndIv) {
    auto mech = [](Alg alg, std::optional<Padding> p, std::optional<Hash> h, bool native) {
        Mechanism m;
        m.algorithm = AlgorithmInfo{alg, 0, 255, 0};
        m.params.padding = p;
        m.params.hash = h;
        m.native = native;
        return m;
    };
    std::set<Mechanism> set;
    auto a = mech(Alg::RSA_2048, Padding::RSASSA_PSS, Hash::SHA_256, false);
    a.params.salt_length = 32;
    a.algorithm.size = 256;
    auto b = a;
    b.params.salt_length = 20;
    b.params.iv = Bytes{1, 2};
    b.algorithm.size = 1;
    b.algorithm.usage = 4;
    EXPECT_TRUE(set.insert(a).second);
    EXPECT_FALSE(set.insert(b).second);
    EXPECT_EQ(set.begin()->params.salt_length, 32u);

    // alg dominates padding, padding dominates hash, hash dominates mgf, native last.
    const std::vector<Mechanism> ordered = {
        mech(Alg::RSA_1024, std::nullopt, std::nullopt, false),
        mech(Alg::RSA_1024, std::nullopt, std::nullopt, true),
        mech(Alg::RSA_1024, Padding::RSAES_OAEP, Hash::SHA_512, true),
        mech(Alg::RSA_1024, Padding::RSASSA_PSS, std::nullopt, false),
        mech(Alg::RSA_1024, Padding::NO_PADDING, Hash::SHA_1, false),
        mech(Alg::RSA_2048, std::nullopt, std::nullopt, false),
        mech(Alg::UNSUPPORTED, Padding::NO_PADDING, Hash::SHA_512, true),
    };
    // Within each field, an empty optional sorts before any value and false sorts before true, so
    // the list is strictly increasing by neighbouring pairs.
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
    }
    // An mgf of 3 is enough to place this mechanism after the same one with native=true, which
    // shows that mgf is compared before native, but it stays before SHA_256, since hash is
    // compared before mgf.
    auto with_mgf = mech(Alg::RSA_1024, Padding::RSASSA_PSS, Hash::SHA_1, false);
    with_mgf.params.mgf = static_cast<Mgf>(3);
    EXPECT_TRUE(mech(Alg::RSA_1024, Padding::RSASSA_PSS, Hash::SHA_1, true) < with_mgf);
    EXPECT_TRUE(with_mgf < mech(Alg::RSA_1024, Padding::RSASSA_PSS, Hash::SHA_256, false));
}

// `CryptoParams` text leaves out salt and IV, `Mechanism` prints the size as block_size, and a key
// pair prints only its public DER in hex, which is why "aabb" from the private part must not
// appear.
TEST(CryptoTexts, RecordsPrintAsLogged) {
    AlgorithmInfo a{Alg::RSA_2048, 256, 4, 1};
    EXPECT_EQ(fmt::format("{}", a), "AlgorithmInfo(alg=Alg::RSA_2048, size=256, usage=4, keyprops=KeyProperty::AUTH_ALWAYS)");
    CryptoParams p;
    p.padding = Padding::RSASSA_PSS;
    p.hash = Hash::SHA_256;
    p.salt_length = 32;
    p.iv = Bytes{1};
    EXPECT_EQ(fmt::format("{}", p), "CryptoParams(padding=[Padding::RSASSA_PSS], hash=[Hash::SHA_256], mgf=[None])");
    Mechanism m{a, p, true};
    EXPECT_EQ(fmt::format("{}", m),
              "Mechanism(alg=Alg::RSA_2048, block_size=256 Bytes, padding=[Padding::RSASSA_PSS], hash=[Hash::SHA_256], "
              "mgf=[None], native=true)");
    DEREncodedKeyPair kp{AlgorithmInfo{Alg::ECC_P256, 32, 255, 0}, Bytes{0x30, 0x01}, Bytes{0xAA, 0xBB}};
    const auto text = fmt::format("{}", kp);
    EXPECT_EQ(text, "Alg=AlgorithmInfo(alg=Alg::ECC_P256, size=32, usage=255, keyprops=), Pub=[3001 (hex)]");
    EXPECT_EQ(text.find("aabb"), std::string::npos);
}

// "Raw" means padding, hash and mgf are all unset; IV and salt length do not affect it.
TEST(CryptoTexts, RawParamsIgnoreSaltAndIv) {
    CryptoParams p;
    EXPECT_TRUE(p.is_raw());
    p.iv = Bytes(16, 0);
    p.salt_length = 20;
    EXPECT_TRUE(p.is_raw());
    p.mgf = Mgf::MGF1;
    EXPECT_FALSE(p.is_raw());
}

// The JSON keys come out in alphabetical order with a "typeid" name. An mgf outside the enum
// serialises as "", and unset optionals serialise as null.
TEST(CryptoJson, RecordsWithFixedTypeNames) {
    nlohmann::json j = AlgorithmInfo{Alg::ECC_P384, 48, 4, 1};
    EXPECT_EQ(j.dump(), R"({"algorithm":"Alg::ECC_P384","block_size":48,"key_properties":1,"key_usage":4,)"
                        R"("typeid":"struct og::AlgorithmInfo"})");
    CryptoParams p;
    p.padding = Padding::CBC_PKCS7;
    p.mgf = static_cast<Mgf>(5);
    p.iv = Bytes{0, 255};
    Mechanism m{AlgorithmInfo{Alg::AES, 16, 255, 0}, p, false};
    nlohmann::json jm = m;
    EXPECT_EQ(jm["typeid"], "struct og::Mechanism");
    EXPECT_EQ(jm["native"], false);
    EXPECT_EQ(jm["params"].dump(), R"({"hash":null,"iv":[0,255],"mgf":"","padding":"Padding::CBC_PKCS7",)"
                                   R"("salt_length":null,"typeid":"struct og::CryptoParams"})");
    EXPECT_EQ(jm["algorithm"]["algorithm"], "Alg::AES");
}

// The input is written to a file, `openssl dgst -binary` is run for each hash, and its output is
// compared byte for byte with the result of `crypto::digest`.
TEST(CryptoDigest, MatchesOpenssl) {
    test::OpenSSL ssl;
    const Bytes data = test::bytes_of("The quick brown fox jumps over the lazy dog");
    ssl.write("data", data);
    const std::pair<Hash, std::string> rows[] = {
        {Hash::SHA_1, "sha1"}, {Hash::SHA_256, "sha256"}, {Hash::SHA_384, "sha384"}, {Hash::SHA_512, "sha512"}};
    for (const auto& [hash, name] : rows) {
        ssl.must("dgst -" + name + " -binary -out d." + name + " data");
        EXPECT_EQ(crypto::digest(hash, data), ssl.read("d." + name)) << name;
    }
}

} // namespace
} // namespace og
