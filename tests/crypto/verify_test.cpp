/*
 * Checks crypto::verify against signatures made by openssl with RSA PKCS#1 v1.5, PSS and ECDSA on
 * NIST curves. Each genuine signature must verify, and each damaged variant of it, including the
 * signature plus the modulus or curve order, must give false rather than an error. Further tests
 * pin the hash and salt defaults, the whole-block comparisons of raw PKCS#1 and no padding, the
 * coded errors for requests that cannot be served, and EC keys built from card points. Suite setup
 * writes the keys and message once; each test has openssl write its signature files before reading
 * them back.
 */
#include <gtest/gtest.h>

#include <cryptopp/dsa.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/oids.h>
#include <cryptopp/queue.h>

#include "common/exception.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;
using Code = Error::Code;

// The hash stays empty unless given, which lets the tests reach the verifier's defaults.
Mechanism mech(Alg alg, uint64_t size, std::optional<Padding> p, std::optional<Hash> h = std::nullopt) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, 255, 0};
    m.params.padding = p;
    m.params.hash = h;
    return m;
}

// Maps a Hash to openssl's digest name by its enumerator value, index 0 being sha1; only the four
// hashes listed here are passed.
std::string md(Hash h) {
    const char* names[] = {"sha1", "sha256", "sha384", "sha512"};
    return names[static_cast<int>(h)];
}

// openssl writes ECDSA signatures as a DER SEQUENCE of r and s; verify takes r || s with each half
// order_bytes wide, such as 64 bytes in all for P-256.
Bytes der_to_p1363(const Bytes& der, size_t order_bytes) {
    Bytes out(2 * order_bytes);
    const size_t n = CryptoPP::DSAConvertSignatureFormat(out.data(), out.size(), CryptoPP::DSA_P1363, der.data(),
                                                         der.size(), CryptoPP::DSA_DER);
    out.resize(n);
    return out;
}

// s + n is congruent to s modulo n, so the public operation alone recovers the same block; verify
// must refuse the value by its range or length. The result can be one byte longer than the
// modulus.
Bytes with_modulus_added(const Bytes& key_der, const Bytes& sig) {
    const auto key = crypto::rsa_public_key_from_der(key_der);
    const CryptoPP::Integer v = CryptoPP::Integer(sig.data(), sig.size()) + key.GetModulus();
    Bytes out(v.MinEncodedSize());
    v.Encode(out.data(), out.size());
    return out;
}

// r || (s + n) for an ECDSA signature r || s on the curve whose order has order_bytes bytes.
Bytes with_order_added(const Bytes& sig, size_t order_bytes) {
    // The order size picks the curve: 32 bytes P-256, 48 P-384, anything else P-521.
    const CryptoPP::OID curve = order_bytes == 32   ? CryptoPP::ASN1::secp256r1()
                                : order_bytes == 48 ? CryptoPP::ASN1::secp384r1()
                                                    : CryptoPP::ASN1::secp521r1();
    const auto n = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>(curve).GetSubgroupOrder();
    const CryptoPP::Integer s = CryptoPP::Integer(sig.data() + order_bytes, order_bytes) + n;
    Bytes out(sig.begin(), sig.begin() + static_cast<long>(order_bytes));
    // s + n can need one byte more than the order; the width never drops below order_bytes, so a
    // shorter value keeps its leading zeros.
    Bytes s_bytes(std::max(order_bytes, static_cast<size_t>(s.MinEncodedSize())));
    s.Encode(s_bytes.data(), s_bytes.size());
    out.insert(out.end(), s_bytes.begin(), s_bytes.end());
    return out;
}

Bytes modulus_of(const Bytes& key_der) {
    const auto n = crypto::rsa_public_key_from_der(key_der).GetModulus();
    Bytes out(n.ByteCount());
    n.Encode(out.data(), out.size());
    return out;
}

class VerifyTest : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa2048", 2048);
        ssl->nist_ec_keys();
        ssl->write("msg", msg());
    }
    static Bytes msg() { return test::bytes_of("signed by openssl"); }
};

TEST_F(VerifyTest, OpensslSignaturesAndTheirVariants) {
    struct Case {
        std::string name;
        Mechanism m;
        std::string key;
        std::string sign_opts;
        size_t ecdsa_order = 0;  // r || s conversion for ECDSA
    };
    std::vector<Case> cases;
    // rsa_pss_saltlen:digest makes the salt as long as the hash output.
    const std::string pss = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest";
    for (Hash h : {Hash::SHA_1, Hash::SHA_256, Hash::SHA_384, Hash::SHA_512}) {
        cases.push_back({"pkcs1 " + md(h), mech(Alg::RSA_2048, 256, Padding::RSASSA_PKCS_15, h), "rsa2048", ""});
        cases.push_back({"pss " + md(h), mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS, h), "rsa2048", pss});
    }
    // With no hash given, signing below falls back to SHA-1, so this case and the P-384 one
    // without hash pass only if verify also defaults to SHA-1.
    cases.push_back({"pss default sha1", mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS), "rsa2048", pss});
    cases.push_back({"ecdsa p256 sha256", mech(Alg::ECC_P256, 32, Padding::ECDSA, Hash::SHA_256), "p256", "", 32});
    cases.push_back({"ecdsa p384 sha384", mech(Alg::ECC_P384, 48, Padding::ECDSA, Hash::SHA_384), "p384", "", 48});
    cases.push_back({"ecdsa p384 sha1", mech(Alg::ECC_P384, 48, Padding::ECDSA), "p384", "", 48});
    cases.push_back({"ecdsa p521 sha512", mech(Alg::ECC_P521, 66, Padding::ECDSA, Hash::SHA_512), "p521", "", 66});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Hash h = c.m.params.hash.value_or(Hash::SHA_1);
        ssl->must("dgst -" + md(h) + " -sign " + c.key + ".pem " + c.sign_opts + " -out sig msg");
        Bytes sig = ssl->read("sig");
        // Only ECDSA cases are converted; RSA signatures are already a block.
        if (c.ecdsa_order) sig = der_to_p1363(sig, c.ecdsa_order);
        const Bytes key = ssl->read(c.key + ".pub.der");

        auto ok = crypto::verify(c.m, key, msg(), sig);
        ASSERT_TRUE(ok.has_value());
        EXPECT_TRUE(*ok);

        Bytes tampered = sig;
        // Flipping the lowest bit of the middle byte changes the value but not the length.
        tampered[tampered.size() / 2] ^= 0x01;
        Bytes truncated(sig.begin(), sig.end() - 1);
        Bytes too_long = sig;
        too_long.push_back(0x00);
        Bytes leading_zero = {0x00};
        leading_zero.insert(leading_zero.end(), sig.begin(), sig.end());
        // Truncated, extended and zero-prefixed copies are refused by length, even the
        // leading-zero one whose integer value is unchanged.
        std::vector<std::pair<std::string, Bytes>> bad = {
            {"tampered", tampered}, {"truncated", truncated}, {"too long", too_long},
            {"leading zero", leading_zero}, {"empty", Bytes()}};
        bad.emplace_back("s+n", c.ecdsa_order ? with_order_added(sig, c.ecdsa_order) : with_modulus_added(key, sig));
        for (const auto& [what, s] : bad) {
            // Every variant is a well-formed request, so the answer is a value of false, not an
            // error.
            auto r = crypto::verify(c.m, key, msg(), s);
            ASSERT_TRUE(r.has_value()) << what;
            EXPECT_FALSE(*r) << what;
        }
        auto other = crypto::verify(c.m, key, test::bytes_of("another message"), sig);
        ASSERT_TRUE(other.has_value());
        EXPECT_FALSE(*other);
    }
}

TEST_F(VerifyTest, SchemeDetailsMustMatch) {
    const Bytes key = ssl->read("rsa2048.pub.der");
    // A SHA-1 signature checked as SHA-256 is simply false.
    ssl->must("dgst -sha1 -sign rsa2048.pem -out sig1 msg");
    EXPECT_FALSE(*crypto::verify(mech(Alg::RSA_2048, 256, Padding::RSASSA_PKCS_15, Hash::SHA_256), key, msg(),
                                 ssl->read("sig1")));
    // With no hash, PSS verify uses SHA-1 and a salt of 20 bytes, the SHA-1 output length: salt 10
    // fails and salt 20 passes.
    ssl->must("dgst -sha1 -sign rsa2048.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:10 -out sig2 msg");
    EXPECT_FALSE(*crypto::verify(mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS), key, msg(), ssl->read("sig2")));
    ssl->must("dgst -sha1 -sign rsa2048.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -out sig3 msg");
    EXPECT_TRUE(*crypto::verify(mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS), key, msg(), ssl->read("sig3")));
}

TEST_F(VerifyTest, RawPkcs1WithoutHashComparesTheWholeBlock) {
    const Bytes key = ssl->read("rsa2048.pub.der");
    const Bytes priv = ssl->read("rsa2048.der");
    const auto m = mech(Alg::RSA_2048, 256, Padding::RSASSA_PKCS_15);
    const Bytes digest_info = test::unhex("3021300906052b0e03021a05000414a9993e364706816aba3e25717850c26c9cd0d89d");
    ssl->write("in", digest_info);
    // pkeyutl -sign with an RSA key applies PKCS#1 v1.5 type 1 padding to the input as given,
    // without hashing, so the block carries digest_info itself.
    ssl->must("pkeyutl -sign -inkey rsa2048.pem -in in -out sig");
    const Bytes sig = ssl->read("sig");
    // With no hash, the recovered payload is compared whole with the data: one byte missing fails,
    // and data longer than the block gives false rather than an error.
    EXPECT_TRUE(*crypto::verify(m, key, digest_info, sig));
    EXPECT_FALSE(*crypto::verify(m, key, Bytes(digest_info.begin() + 1, digest_info.end()), sig));
    EXPECT_FALSE(*crypto::verify(m, key, Bytes(300, 1), sig));
    EXPECT_FALSE(*crypto::verify(m, key, digest_info, with_modulus_added(key, sig)));

    // Blocks a loose unpadding would accept: one FF byte, and junk between 01 and 00.
    auto forged = [&](size_t ff, uint8_t filler) {
        Bytes block = {0x00, 0x01};
        block.insert(block.end(), ff, 0xFF);
        block.resize(256 - digest_info.size() - 1, filler);
        block.push_back(0x00);
        block.insert(block.end(), digest_info.begin(), digest_info.end());
        return test::raw_rsa_private(priv, block);
    };
    EXPECT_TRUE(*crypto::verify(m, key, digest_info, forged(256 - digest_info.size() - 3, 0xFF)));
    // A padding of a single FF, and one of eight FF followed by 5A bytes, must both be refused.
    EXPECT_FALSE(*crypto::verify(m, key, digest_info, forged(1, 0x00)));
    EXPECT_FALSE(*crypto::verify(m, key, digest_info, forged(8, 0x5A)));
}

TEST_F(VerifyTest, RawNoPaddingKeepsEveryByte) {
    const Bytes key = ssl->read("rsa2048.pub.der");
    const auto m = mech(Alg::RSA_2048, 256, Padding::NO_PADDING);
    // The two leading zeros keep the block below the modulus and are checked themselves below.
    Bytes block(256, 0x37);
    block[0] = 0x00;
    block[1] = 0x00;
    ssl->write("in", block);
    // The raw private operation: openssl decrypts without padding.
    ssl->must("pkeyutl -decrypt -inkey rsa2048.pem -pkeyopt rsa_padding_mode:none -in in -out sig");
    const Bytes sig = ssl->read("sig");
    EXPECT_TRUE(*crypto::verify(m, key, block, sig));
    // The same integer without its two leading zeros is refused: no padding compares all 256
    // bytes.
    EXPECT_FALSE(*crypto::verify(m, key, Bytes(block.begin() + 2, block.end()), sig));
    // n opens to 0 modulo n: no signature, whatever the data.
    EXPECT_FALSE(*crypto::verify(m, key, Bytes(256, 0), modulus_of(key)));
    // As with the padded schemes, s + n is refused here too.
    EXPECT_FALSE(*crypto::verify(m, key, block, with_modulus_added(key, sig)));
}

TEST_F(VerifyTest, RequestsThatCannotBeServed) {
    const Bytes rsa = ssl->read("rsa2048.pub.der");
    const Bytes ec = ssl->read("p256.pub.der");
    struct Case {
        Mechanism m;
        Bytes key;
        Code code;
        std::string message;
    };
    auto foreign_mgf = mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS, Hash::SHA_256);
    // Value 2 forced into the Mgf enum; PSS refuses it as unsupported, with the same message as
    // the unknown hash below.
    foreign_mgf.params.mgf = static_cast<crypto::Mgf>(2);
    // A missing padding and non-signature schemes are INVALID_DATA; schemes outside what verify
    // runs, or with a hash it does not take, are UNSUPPORTED, each with its exact message.
    const Case cases[] = {
        {foreign_mgf, rsa, Code::UNSUPPORTED, "Can't verify signature: scheme Padding::RSASSA_PSS is not supported."},
        {mech(Alg::RSA_2048, 256, std::nullopt, Hash::SHA_256), rsa, Code::INVALID_DATA,
         "Verify requires the caller to specify a (padding) scheme"},
        {mech(Alg::RSA_2048, 256, Padding::RSAES_OAEP), rsa, Code::INVALID_DATA,
         "Can't verify signature: scheme Padding::RSAES_OAEP is not a signature scheme."},
        {mech(Alg::AES, 16, Padding::CBC_PKCS7), rsa, Code::INVALID_DATA,
         "Can't verify signature: scheme Padding::CBC_PKCS7 is not a signature scheme."},
        {mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS_NOHASH, Hash::SHA_256), rsa, Code::UNSUPPORTED,
         "Can't verify signature: scheme Padding::RSASSA_PSS_NOHASH is not supported."},
        {mech(Alg::ECC_P256, 32, Padding::NO_PADDING), ec, Code::UNSUPPORTED,
         "Can't verify signature: scheme Padding::NO_PADDING is not supported."},
        {mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS, static_cast<Hash>(7)), rsa, Code::UNSUPPORTED,
         "Can't verify signature: scheme Padding::RSASSA_PSS is not supported."},
        {mech(Alg::ECC_P256, 32, Padding::ECDSA, static_cast<Hash>(4)), ec, Code::UNSUPPORTED,
         "Can't verify signature: scheme Padding::ECDSA is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", c.m));
        auto r = crypto::verify(c.m, c.key, msg(), Bytes(256, 1));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Keys of the wrong kind are the decoder's exceptions.
    EXPECT_ANY_THROW((void)crypto::verify(mech(Alg::ECC_P256, 32, Padding::ECDSA, Hash::SHA_256), rsa, msg(), Bytes(64)));
    EXPECT_ANY_THROW(
        (void)crypto::verify(mech(Alg::RSA_2048, 256, Padding::RSASSA_PSS, Hash::SHA_256), ec, msg(), Bytes(256)));
}

TEST_F(VerifyTest, EcPublicKeysFromCardPoints) {
    for (const auto& [name, alg, point_len] :
         {std::tuple<std::string, Alg, size_t>{"p256", Alg::ECC_P256, 65}, {"p384", Alg::ECC_P384, 97}}) {
        SCOPED_TRACE(name);
        const Bytes spki = ssl->read(name + ".pub.der");
        // An uncompressed point, 04 then X and Y, ends the SPKI: 1 + 2 × 32 = 65 bytes for P-256,
        // 97 for P-384.
        const Bytes point(spki.end() - static_cast<long>(point_len), spki.end());
        ASSERT_EQ(point[0], 0x04);
        // Re-encoding the key built from the point must give openssl's DER byte for byte.
        auto key = crypto::ecc_public_key(alg, point);
        CryptoPP::ByteQueue q;
        key->DEREncode(q);
        Bytes der(static_cast<size_t>(q.MaxRetrievable()));
        q.Get(der.data(), der.size());
        EXPECT_EQ(der, spki);

        // A card's answer that is no point of the curve is refused.
        Bytes off_curve = point;
        // Flipping the last bit of Y moves the point off the curve; that point, a truncated point
        // and a lone 00 are all refused by throwing.
        off_curve.back() ^= 0x01;
        EXPECT_THROW(crypto::ecc_public_key(alg, off_curve), Exception);
        EXPECT_THROW(crypto::ecc_public_key(alg, Bytes(point.begin(), point.end() - 1)), Exception);
        EXPECT_THROW(crypto::ecc_public_key(alg, Bytes{0x00}), Exception);
        Bytes spki_off_curve = spki;
        spki_off_curve.back() ^= 0x01;
        EXPECT_THROW(crypto::ecc_public_key_from_der(spki_off_curve), Exception);
        // The off-curve key given as DER makes verify throw as well, although the signature has
        // the right r || s length, 64 bytes for P-256.
        EXPECT_THROW((void)crypto::verify(mech(alg, 0, Padding::ECDSA), spki_off_curve, msg(), Bytes(point_len - 1)),
                     Exception);
    }
    // ecc_public_key refuses P-521 points outright, here 133 = 1 + 2 × 66 bytes, while verify
    // above accepts P-521 keys given as DER.
    try {
        crypto::ecc_public_key(Alg::ECC_P521, Bytes(133, 4));
        FAIL() << "P-521 accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Algorithm Alg::ECC_P521 not supported");
    }
}

} // namespace
} // namespace og
