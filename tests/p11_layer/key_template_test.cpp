// Key templates: the algorithm of a template and the key pair of a private-key import,
// checked against what openssl makes of the same keys.

#include <gtest/gtest.h>

#include <cstring>

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include "p11/p11_keys.h"
#include "support/bytes.h"
#include "support/openssl.h"

namespace og::p11test {
namespace {

using namespace og::p11;
using crypto::Alg;

// Crypto++ encodes the integer unsigned and big-endian in its minimal length, which is the form
// the PKCS#11 big-integer attributes take; for example a public exponent of 65537 becomes the
// three bytes 01 00 01, with no leading zero.
Bytes integer_bytes(const CryptoPP::Integer& i) {
    Bytes b(i.MinEncodedSize());
    i.Encode(b.data(), b.size());
    return b;
}

// A template that keeps its values alive.
struct Tpl {
    // The values vector and the types vector run in parallel: each ul or bytes call pushes one
    // type and then one value, so build can pair them by index.
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> attrs;
    Tpl& add(Bytes v) {
        values.push_back(std::move(v));
        return *this;
    }
    // The CK_ULONG is copied byte for byte in host order, and its length is sizeof(CK_ULONG),
    // which is the form scalar attributes such as CKA_CLASS take.
    Tpl& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        types.push_back(t);
        return add(b);
    }
    Tpl& bytes(CK_ATTRIBUTE_TYPE t, Bytes v) {
        types.push_back(t);
        return add(std::move(v));
    }
    // The attrs vector is rebuilt on every call and holds pointers into values, so the Tpl must
    // stay alive and unchanged while the returned template's attributes are read.
    P11Template build() {
        attrs.clear();
        for (size_t i = 0; i < values.size(); ++i) attrs.push_back({types[i], values[i].data(), values[i].size()});
        return P11Template(attrs.data(), attrs.size());
    }
    // This vector is declared after the methods, but build reads it by the same index as values.
    std::vector<CK_ATTRIBUTE_TYPE> types;
};

// The tests pass these bytes as CKA_EC_PARAMS. The tests expect ECC_P256 from the first and
// ECC_P384, size 48, from the second.
const Bytes P256_OID = test::unhex("06082a8648ce3d030107");
const Bytes P384_OID = test::unhex("06052b81040022");

class KeyTemplates : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa", 2048);
        ssl->ec_key("p256", "P-256");
    }
};

TEST_F(KeyTemplates, RsaImportMatchesOpenSSL) {
    CryptoPP::InvertibleRSAFunction key;
    const Bytes der = ssl->read("rsa.der");
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    Tpl t;
    t.ul(CKA_CLASS, CKO_PRIVATE_KEY)
        .ul(CKA_KEY_TYPE, CKK_RSA)
        .bytes(CKA_MODULUS, integer_bytes(key.GetModulus()))
        .bytes(CKA_PUBLIC_EXPONENT, integer_bytes(key.GetPublicExponent()))
        .bytes(CKA_PRIVATE_EXPONENT, integer_bytes(key.GetPrivateExponent()));
    // The template holds only n, e and d. The import must therefore derive the rest of the key,
    // and its DER public key must match the one openssl wrote byte for byte.
    auto pair = template_to_keypair(t.build());
    ASSERT_TRUE(pair.has_value()) << pair.error().message;
    EXPECT_EQ(pair->algorithm.alg, Alg::RSA_2048);
    EXPECT_EQ(pair->algorithm.size, 256u);
    EXPECT_EQ(test::hex(pair->public_key), test::hex(ssl->read("rsa.pub.der")));
    ssl->write("ours.der", pair->private_key);
    ssl->write("ours.pub.der", pair->public_key);
    // openssl reads the produced private key on its own and derives the public key from it. This
    // checks the private encoding, not just the public key that was compared above.
    ASSERT_TRUE(ssl->run("pkey -inform DER -in ours.der -pubout -outform DER -out derived.der"));
    EXPECT_EQ(ssl->read("derived.der"), ssl->read("rsa.pub.der"));
    EXPECT_TRUE(ssl->run("pkey -pubin -inform DER -in ours.pub.der -noout"));
    // The same private numbers as openssl's key, primes derived from n, e and d.
    CryptoPP::InvertibleRSAFunction back;
    CryptoPP::StringSource back_src(pair->private_key.data(), pair->private_key.size(), true);
    back.BERDecode(back_src);
    EXPECT_EQ(back.GetPrivateExponent(), key.GetPrivateExponent());
    EXPECT_EQ(back.GetPrime1() * back.GetPrime2(), key.GetModulus());
}

TEST_F(KeyTemplates, EcImportMatchesOpenSSL) {
    CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
    const Bytes der = ssl->read("p256.der");
    CryptoPP::StringSource src(der.data(), der.size(), true);
    key.BERDecode(src);
    Tpl t;
    t.ul(CKA_CLASS, CKO_PRIVATE_KEY)
        .ul(CKA_KEY_TYPE, CKK_EC)
        .bytes(CKA_EC_PARAMS, P256_OID)
        .bytes(CKA_VALUE, integer_bytes(key.GetPrivateExponent()));
    auto pair = template_to_keypair(t.build());
    ASSERT_TRUE(pair.has_value()) << pair.error().message;
    EXPECT_EQ(pair->algorithm.alg, Alg::ECC_P256);
    EXPECT_EQ(test::hex(pair->public_key), test::hex(ssl->read("p256.pub.der")));
    ssl->write("ec.der", pair->private_key);
    ssl->write("ec.pub.der", pair->public_key);
    ASSERT_TRUE(ssl->run("pkey -inform DER -in ec.der -pubout -outform DER -out ec.derived.der"));
    EXPECT_EQ(ssl->read("ec.derived.der"), ssl->read("p256.pub.der"));
    EXPECT_TRUE(ssl->run("pkey -pubin -inform DER -in ec.pub.der -noout"));
}

// template_to_algorithminfo either refuses with a CK_RV or returns an AlgorithmInfo. An unknown
// size or key type is not a refusal: it comes back as Alg::UNSUPPORTED with size 0.
TEST_F(KeyTemplates, RefusalsAndAlgorithms) {
    struct Case {
        const char* what;
        Tpl tpl;
        CK_RV rv;  // CKR_OK: an algorithm is expected
        Alg alg;
        uint64_t size;
    };
    std::vector<Case> cases;
    cases.push_back({"no key type", Tpl().ul(CKA_CLASS, CKO_PRIVATE_KEY), CKR_TEMPLATE_INCOMPLETE, {}, 0});
    cases.push_back({"RSA without size", Tpl().ul(CKA_KEY_TYPE, CKK_RSA), CKR_TEMPLATE_INCOMPLETE, {}, 0});
    cases.push_back({"EC without params", Tpl().ul(CKA_KEY_TYPE, CKK_EC), CKR_TEMPLATE_INCOMPLETE, {}, 0});
    cases.push_back({"undecodable OID", Tpl().ul(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, test::unhex("3000")),
                     CKR_ARGUMENTS_BAD, {}, 0});
    // The size is counted in bytes: a CKA_MODULUS_BITS of 2048 gives 2048 / 8 = 256.
    cases.push_back({"RSA 2048 bits", Tpl().ul(CKA_KEY_TYPE, CKK_RSA).ul(CKA_MODULUS_BITS, 2048), CKR_OK,
                     Alg::RSA_2048, 256});
    cases.push_back({"RSA 1536 bits", Tpl().ul(CKA_KEY_TYPE, CKK_RSA).ul(CKA_MODULUS_BITS, 1536), CKR_OK,
                     Alg::UNSUPPORTED, 0});
    // Without CKA_MODULUS_BITS the size comes from the length of CKA_MODULUS: 384 bytes give
    // RSA_3072 and size 384, whatever the bytes hold.
    cases.push_back({"RSA by modulus", Tpl().ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, Bytes(384, 0xC1)), CKR_OK,
                     Alg::RSA_3072, 384});
    cases.push_back({"P-384", Tpl().ul(CKA_KEY_TYPE, CKK_EC).bytes(CKA_EC_PARAMS, P384_OID), CKR_OK, Alg::ECC_P384, 48});
    cases.push_back({"DES3", Tpl().ul(CKA_KEY_TYPE, CKK_DES3), CKR_OK, Alg::UNSUPPORTED, 0});
    // Each accepted case must also report USAGE_ANY. For a refused case, only the error's CK_RV is
    // compared.
    for (auto& c : cases) {
        auto r = template_to_algorithminfo(c.tpl.build());
        if (c.rv != CKR_OK) {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().rv(), c.rv) << c.what;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->alg, c.alg) << c.what;
        EXPECT_EQ(r->size, c.size) << c.what;
        EXPECT_EQ(r->usage, USAGE_ANY) << c.what;
    }

    // A DES3 template gives an UNSUPPORTED algorithm above, but the key-pair import refuses it
    // outright with CKR_FUNCTION_FAILED.
    auto des3 = template_to_keypair(Tpl().ul(CKA_KEY_TYPE, CKK_DES3).build());
    ASSERT_FALSE(des3.has_value());
    EXPECT_EQ(des3.error().rv(), CKR_FUNCTION_FAILED);
    EXPECT_EQ(des3.error().message, "Only RSA/ECC private keys are supported");
    // A missing private exponent is an incomplete template, not a bad argument.
    auto no_d = template_to_keypair(
        Tpl().ul(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, Bytes(256, 0xC1)).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).build());
    ASSERT_FALSE(no_d.has_value());
    EXPECT_EQ(no_d.error().rv(), CKR_TEMPLATE_INCOMPLETE);
    // All three numbers are present, so the template is complete. Numbers that do not make a valid
    // key are refused with CKR_ARGUMENTS_BAD, which is different from the CKR_TEMPLATE_INCOMPLETE
    // given for a missing exponent.
    auto bad_numbers = template_to_keypair(Tpl()
                                               .ul(CKA_KEY_TYPE, CKK_RSA)
                                               .bytes(CKA_MODULUS, Bytes(256, 0xC1))
                                               .bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1})
                                               .bytes(CKA_PRIVATE_EXPONENT, {0x12, 0x34})
                                               .build());
    ASSERT_FALSE(bad_numbers.has_value());
    EXPECT_EQ(bad_numbers.error().rv(), CKR_ARGUMENTS_BAD);
}

} // namespace
} // namespace og::p11test
