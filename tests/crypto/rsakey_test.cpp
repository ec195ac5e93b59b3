/*
 * Checks RSA key parsing against keys made by the openssl command line. rsa_crt_key reads a PKCS#8
 * container, and its CRT components are compared with the INTEGERs of openssl's PKCS#1 form of the
 * same key; rsa_public_key builds a key from a card's e and n and must reproduce openssl's public
 * key DER and verify openssl's signature. Suite setup writes every key file once, and the tests
 * only read them.
 */
#include <gtest/gtest.h>

#include <cryptopp/asn.h>
#include <cryptopp/queue.h>

#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "support/openssl.h"

namespace og {
namespace {

using Code = Error::Code;

// The INTEGER elements of openssl's PKCS #1 RSAPrivateKey, each as its full DER encoding.
std::vector<Bytes> pkcs1_integers(const Bytes& der) {
    // Each loop step re-encodes one element of the outer SEQUENCE with its tag and length, until
    // the sequence ends.
    CryptoPP::StringSource src(der.data(), der.size(), true);
    CryptoPP::BERSequenceDecoder seq(src);
    std::vector<Bytes> out;
    while (!seq.EndReached()) {
        CryptoPP::ByteQueue q;
        CryptoPP::DERReencode(seq, q);
        Bytes b(static_cast<size_t>(q.MaxRetrievable()));
        q.Get(b.data(), b.size());
        out.push_back(b);
    }
    return out;
}

Bytes der_of(const CryptoPP::X509PublicKey& key) {
    CryptoPP::ByteQueue q;
    key.DEREncode(q);
    Bytes b(static_cast<size_t>(q.MaxRetrievable()));
    q.Get(b.data(), b.size());
    return b;
}

// Decodes a DER INTEGER and returns its minimal big-endian magnitude, dropping tag, length and any
// leading 00.
Bytes value_of(const Bytes& der_integer) {
    CryptoPP::StringSource src(der_integer.data(), der_integer.size(), true);
    CryptoPP::Integer i;
    i.BERDecode(src);
    Bytes out(i.MinEncodedSize());
    i.Encode(out.data(), out.size());
    return out;
}

class RsaKeyTest : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa1024", 1024);
        ssl->rsa_key("rsa2048", 2048);
        ssl->ec_key("p256", "P-256");
        // -traditional makes openssl write the PKCS#1 RSAPrivateKey instead of PKCS#8, giving the
        // .pkcs1.der files compared against.
        for (const char* k : {"rsa1024", "rsa2048"})
            ssl->must(std::string("rsa -in ") + k + ".pem -traditional -outform DER -out " + k + ".pkcs1.der");
    }
};

TEST_F(RsaKeyTest, CrtComponentsMatchOpensslKey) {
    for (const char* name : {"rsa1024", "rsa2048"}) {
        SCOPED_TRACE(name);
        auto crt = crypto::rsa_crt_key(ssl->read(std::string(name) + ".der"));
        ASSERT_TRUE(crt.has_value()) << crt.error().message;
        // version, n, e, d, p, q, dp, dq, qinv
        const auto ints = pkcs1_integers(ssl->read(std::string(name) + ".pkcs1.der"));
        ASSERT_EQ(ints.size(), 9u);
        // rsa_crt_key keeps each component as a whole DER INTEGER, which is why the components
        // match the re-encoded elements and start with tag 02.
        EXPECT_EQ(crt->modulus, ints[1]);
        EXPECT_EQ(crt->prime1, ints[4]);
        EXPECT_EQ(crt->prime2, ints[5]);
        EXPECT_EQ(crt->exponent1, ints[6]);
        EXPECT_EQ(crt->exponent2, ints[7]);
        EXPECT_EQ(crt->coefficient, ints[8]);
        // openssl's primes have their top bit set: the INTEGER carries a leading 00.
        for (const Bytes* m : {&crt->prime1, &crt->prime2, &crt->modulus}) {
            ASSERT_GE(m->size(), 4u);
            EXPECT_EQ((*m)[0], 0x02);
        }
        // Bytes per prime: 64 for a 1,024-bit key. There prime1 is 02, a length byte, 00 and 64
        // bytes, 67 in all, so index 2 holds the 00 and index 3 the top byte, at least 0x80.
        const size_t half = std::string(name) == "rsa1024" ? 64 : 128;
        EXPECT_EQ(crt->prime1[crt->prime1.size() - half - 1], 0x00);
        EXPECT_GE(crt->prime1[crt->prime1.size() - half], 0x80);
    }
}

TEST_F(RsaKeyTest, CrtRefusesWhatIsNoPkcs8RsaKey) {
    const Bytes pkcs8 = ssl->read("rsa2048.der");
    // PKCS#1 instead of PKCS#8, an EC key, 64 bytes of SEQUENCE tags, nothing, and a PKCS#8 key
    // cut to 100 bytes; each must be INVALID_DATA with the prefix and some detail after it.
    const Bytes inputs[] = {ssl->read("rsa2048.pkcs1.der"), ssl->read("p256.der"), Bytes(64, 0x30), Bytes(),
                            Bytes(pkcs8.begin(), pkcs8.begin() + 100)};
    for (size_t i = 0; i < std::size(inputs); ++i) {
        auto r = crypto::rsa_crt_key(inputs[i]);
        ASSERT_FALSE(r.has_value()) << i;
        EXPECT_EQ(r.error().code, Code::INVALID_DATA) << i;
        EXPECT_EQ(r.error().message.rfind("Error parsing RSA private key: ", 0), 0u) << r.error().message;
        EXPECT_GT(r.error().message.size(), std::string("Error parsing RSA private key: ").size()) << i;
    }
}

TEST_F(RsaKeyTest, PublicKeyFromCardComponents) {
    const auto ints = pkcs1_integers(ssl->read("rsa2048.pkcs1.der"));
    const Bytes n = value_of(ints[1]);
    const Bytes e = value_of(ints[2]);
    ASSERT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
    ASSERT_EQ(n.size(), 256u);

    auto key = crypto::rsa_public_key(e, n);
    ASSERT_TRUE(key);
    const Bytes spki = der_of(**key);
    EXPECT_EQ(spki, ssl->read("rsa2048.pub.der"));
    // Leading zero bytes in either component do not change the key: n with two of them and e with
    // one give the same DER.
    Bytes padded_n(n.size() + 2, 0x00);
    std::copy(n.begin(), n.end(), padded_n.begin() + 2);
    EXPECT_EQ(der_of(*crypto::rsa_public_key(Bytes{0x00, 0x01, 0x00, 0x01}, padded_n).value()), spki);

    const Bytes msg = test::bytes_of("card data");
    ssl->write("msg", msg);
    // Signed with openssl's default PKCS#1 v1.5 padding over SHA-256, matching the mechanism
    // below.
    ssl->must("dgst -sha256 -sign rsa2048.pem -out sig msg");
    Mechanism m;
    m.algorithm = AlgorithmInfo{crypto::Alg::RSA_2048, 256, 255, 0};
    m.params.padding = crypto::Padding::RSASSA_PKCS_15;
    m.params.hash = crypto::Hash::SHA_256;
    EXPECT_TRUE(*crypto::verify(m, spki, msg, ssl->read("sig")));

    // Swapped components make a 17-bit "modulus": no key the module works with.
    auto swapped = crypto::rsa_public_key(n, e);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().code, Code::UNSUPPORTED);
    EXPECT_EQ(swapped.error().message, "Unsupported RSA key size: 17 bits");
    EXPECT_EQ(crypto::rsa_public_key_from_der(spki).GetPublicExponent(), CryptoPP::Integer(65537));
    // An EC public key and a PKCS#1 private key are not the DER forms these decoders read, and
    // both throw instead of returning an error.
    EXPECT_ANY_THROW(crypto::rsa_public_key_from_der(ssl->read("p256.pub.der")));
    EXPECT_ANY_THROW(crypto::rsa_private_key_from_der(ssl->read("rsa2048.pkcs1.der")));
}

} // namespace
} // namespace og
