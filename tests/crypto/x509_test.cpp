/*
 * Tests the minimal X.509 reader and the AlgorithmInfo it feeds, using keys and certificates made
 * by OpenSSL through the suite fixture, and tests the non-recursive DER shape check on hand-built
 * bytes. The fixture makes the RSA and NIST EC keys once for the whole suite. Each cert() call
 * then issues a certificate for one of them and decodes its DER. asn1_length and nested_sequences
 * build the hostile inputs. A rejection shows either as a thrown BERDecodeErr or as an
 * INVALID_DATA result from the non-throwing entry points.
 */
#include <gtest/gtest.h>

#include <cryptopp/oids.h>

#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/x509_min.h"
#include "support/openssl.h"

namespace og {
namespace {

// Encodes a DER length: short form below 0x80, otherwise 0x80 plus the byte count, followed by
// big-endian bytes. For example, 300 gives 82 01 2C, 0x80 gives 81 80, and 0 gives 00.
Bytes asn1_length(size_t n) {
    if (n < 0x80) return {static_cast<uint8_t>(n)};
    Bytes digits;
    // Each step puts the lowest remaining byte in front, so the digits come out big-endian with no
    // leading zero byte.
    for (size_t l = n; l != 0; l >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(l));
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
    return digits;
}

using crypto::Alg;
using crypto::KeyUsageBit;
using crypto::X509Certificate;

class X509Test : public test::OpenSSLSuite {
protected:
    // The keys are made once for all tests of the suite, and cert() reads them by these names.
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa2048", 2048);
        ssl->rsa_key("rsa1536", 1536);
        ssl->nist_ec_keys();
    }
    // Issues a certificate for the named key with the extra OpenSSL arguments in addext, then
    // decodes the DER file it wrote.
    static X509Certificate cert(const std::string& key, const std::string& addext) {
        ssl->certificate("c", key, addext);
        return X509Certificate(ssl->read("c.crt.der"));
    }
};

// Rows with no keyUsage expect usage 255, and so do rows whose keyUsage holds only keyCertSign and
// cRLSign. Size is in bytes: 256 and 192 are the RSA modulus lengths, and 32 and 48 are the EC
// field sizes.
TEST_F(X509Test, AlgorithmSizeAndUsageFromCertificates) {
    struct Row {
        std::string key, ext;
        Alg alg;
        uint64_t size;
        uint8_t usage;
    };
    const Row rows[] = {
        {"rsa2048", "", Alg::RSA_2048, 256, 255},
        {"rsa2048", "-addext keyUsage=digitalSignature,keyEncipherment", Alg::RSA_2048, 256, 7},
        {"rsa2048", "-addext keyUsage=keyCertSign,cRLSign", Alg::RSA_2048, 256, 255},
        {"p256", "", Alg::ECC_P256, 32, 255},
        {"p256", "-addext keyUsage=critical,nonRepudiation", Alg::ECC_P256, 32, 4},
        {"p384", "", Alg::ECC_P384, 48, 255},
        {"p384", "-addext keyUsage=dataEncipherment", Alg::ECC_P384, 48, 3},
        {"p384", "-addext keyUsage=digitalSignature -addext extendedKeyUsage=clientAuth", Alg::ECC_P384, 48, 4},
        {"p521", "", Alg::UNSUPPORTED, 133, 255},
        {"rsa1536", "-addext keyUsage=keyEncipherment", Alg::UNSUPPORTED, 192, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key + " " + r.ext);
        // The fourth AlgorithmInfo field is 0 in every row.
        EXPECT_EQ(AlgorithmInfo::from_x509_cert(cert(r.key, r.ext)), (AlgorithmInfo{r.alg, r.size, r.usage, 0}));
    }
}

TEST_F(X509Test, ReaderGivesKeyAndUsageBits) {
    auto plain = cert("p256", "");
    EXPECT_EQ(plain.subject_public_key_info(), ssl->read("p256.pub.der"));
    EXPECT_EQ(plain.public_key_algorithm(), CryptoPP::ASN1::id_ecPublicKey());
    // With no keyUsage extension, key_usage() is empty rather than zero.
    EXPECT_FALSE(plain.key_usage().has_value());

    auto two_bytes = cert("rsa2048", "-addext keyUsage=keyAgreement,decipherOnly");
    EXPECT_EQ(two_bytes.subject_public_key_info(), ssl->read("rsa2048.pub.der"));
    EXPECT_EQ(two_bytes.public_key_algorithm(), CryptoPP::ASN1::rsaEncryption());
    // keyAgreement is bit 4 and decipherOnly is bit 8, so the extension's bit string spans two
    // bytes and the value is 0x110.
    EXPECT_EQ(two_bytes.key_usage(), uint16_t((1u << 4) | (1u << 8)));
    EXPECT_TRUE(two_bytes.has_key_usage(KeyUsageBit::DECIPHER_ONLY));
    EXPECT_FALSE(two_bytes.has_key_usage(KeyUsageBit::DIGITAL_SIGNATURE));
    // The derived usage is still 255 here, even though key_usage() has a value.
    EXPECT_EQ(AlgorithmInfo::from_x509_cert(two_bytes).usage, 255);
}

TEST_F(X509Test, MalformedCertificateThrows) {
    ssl->certificate("c", "p256", "");
    Bytes der = ssl->read("c.crt.der");
    // This keeps only the first half of a valid certificate, so the outer length runs past the
    // input.
    Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    EXPECT_THROW(X509Certificate{truncated}, CryptoPP::BERDecodeErr);
    // A SubjectPublicKeyInfo is valid DER but not a certificate, and it is refused in the same
    // way.
    EXPECT_THROW(X509Certificate{ssl->read("p256.pub.der")}, CryptoPP::BERDecodeErr);
    EXPECT_THROW(X509Certificate{Bytes{}}, CryptoPP::BERDecodeErr);
}

TEST_F(X509Test, KeyConstructors) {
    EXPECT_EQ(AlgorithmInfo::from_ecc_key(crypto::ecc_public_key_from_der(ssl->read("p384.pub.der"))),
              (AlgorithmInfo{Alg::ECC_P384, 48, 255, 0}));
    // P-521 is known to the certificate path only through its point size.
    EXPECT_EQ(AlgorithmInfo::from_ecc_key(crypto::ecc_public_key_from_der(ssl->read("p521.pub.der"))),
              (AlgorithmInfo{Alg::UNSUPPORTED, 0, 255, 0}));
    EXPECT_EQ(AlgorithmInfo::from_rsa_key(crypto::rsa_public_key_from_der(ssl->read("rsa2048.pub.der"))),
              (AlgorithmInfo{Alg::RSA_2048, 256, 255, 0}));
    EXPECT_EQ(AlgorithmInfo::from_rsa_key(crypto::rsa_public_key_from_der(ssl->read("rsa1536.pub.der"))),
              (AlgorithmInfo{Alg::UNSUPPORTED, 192, 255, 0}));
}

// `depth` SEQUENCEs inside each other around an empty one, all with definite lengths.
Bytes nested_sequences(size_t depth) {
    // Built back to front: each level's header goes before everything built so far.
    Bytes reversed{0x00, 0x30};
    // Start from depth 1, which is 30 00. For depth 2, the content length {02} is appended and
    // then the tag, which gives 30 02 30 00 once reversed.
    for (size_t i = 1; i < depth; ++i) {
        const Bytes len = asn1_length(reversed.size());
        // The length bytes go in backwards so that the final reversal turns them back into
        // big-endian order.
        reversed.insert(reversed.end(), len.rbegin(), len.rend());
        reversed.push_back(0x30);
    }
    return Bytes(reversed.rbegin(), reversed.rend());
}

// Certificates and keys are DER: the shape is checked without recursion before the
// library's decoder (whose re-encoder recurses) sees the bytes.
TEST(DerShape, IndefiniteLengthsAndDeepNestingAreRefused) {
    Bytes indefinite;
    // Each 30 80 pair opens an indefinite-length SEQUENCE, and no end-of-contents marker ever
    // closes it.
    for (int i = 0; i < 20000; ++i) indefinite.insert(indefinite.end(), {0x30, 0x80});  // 40 KB
    struct Case {
        const char* name;
        Bytes der;
        std::string what;  // empty: the shape is fine
    };
    const Case cases[] = {
        {"32 levels", nested_sequences(32), ""},
        {"33 levels", nested_sequences(33), "DER: nesting deeper than 32 levels"},
        {"40,000 levels", nested_sequences(40000), "DER: nesting deeper than 32 levels"},
        {"nested indefinite lengths", indefinite, "DER: indefinite length"},
        {"indefinite inside definite", {0x30, 0x04, 0x30, 0x80, 0x00, 0x00}, "DER: indefinite length"},
        {"child beyond its parent", {0x30, 0x03, 0x04, 0x05, 0x00}, "DER: length beyond the enclosing element"},
        {"length beyond the input", {0x30, 0x82, 0x01, 0x00, 0x00}, "DER: length beyond the enclosing element"},
        {"length field of 9 bytes", {0x04, 0x89, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "DER: length field too long"},
        {"tag without its number", {0x1F, 0x81}, "DER: tag truncated"},
        {"empty", {}, "DER: element truncated"},
        {"primitive with trailing bytes", {0x04, 0x01, 0xAA, 0xFF, 0xFF}, ""},
        {"high tag number", {0x3F, 0x81, 0x01, 0x02, 0x05, 0x00}, ""},
    };
    // A case passes either when the check accepts it and no message is expected, or when it throws
    // BERDecodeErr with exactly the expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            crypto::check_der_structure(c.der);
            EXPECT_EQ(c.what, "");
        } catch (const CryptoPP::BERDecodeErr& e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
}

TEST_F(X509Test, HostileCertificatesAndKeysGetCleanErrors) {
    ssl->certificate("c", "rsa2048", "-addext keyUsage=digitalSignature");
    const Bytes good = ssl->read("c.crt.der");
    // The erase below depends on a two-byte long-form outer length: it removes exactly those two
    // bytes.
    ASSERT_EQ(good[0], 0x30);
    ASSERT_EQ(good[1], 0x82);
    // The same certificate with its outer length turned indefinite (and the end marker added).
    Bytes indefinite = good;
    indefinite.erase(indefinite.begin() + 2, indefinite.begin() + 4);
    // 0x80 makes the outer length indefinite, so the element must end with the 00 00
    // end-of-contents marker.
    indefinite[1] = 0x80;
    indefinite.push_back(0x00);
    indefinite.push_back(0x00);
    Bytes deep;
    for (int i = 0; i < 50000; ++i) deep.insert(deep.end(), {0x30, 0x80});
    const Bytes nested = nested_sequences(1000);

    // Each hostile input is sent through every decoder that takes certificate or key DER. The
    // throwing ones must raise BERDecodeErr, and parse and rsa_crt_key must return INVALID_DATA.
    for (const Bytes* der : std::initializer_list<const Bytes*>{&indefinite, &deep, &nested}) {
        EXPECT_THROW(X509Certificate{*der}, CryptoPP::BERDecodeErr);
        auto r = X509Certificate::parse(*der);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(r.error().message, "Failed to decode certificate");
        EXPECT_THROW(crypto::rsa_public_key_from_der(*der), CryptoPP::BERDecodeErr);
        EXPECT_THROW(crypto::ecc_public_key_from_der(*der), CryptoPP::BERDecodeErr);
        auto crt = crypto::rsa_crt_key(*der);
        ASSERT_FALSE(crt);
        EXPECT_EQ(crt.error().code, Error::Code::INVALID_DATA);
    }
    // The unmodified certificate still parses, so the shape check does not also reject valid DER.
    auto parsed = X509Certificate::parse(good);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->has_key_usage(KeyUsageBit::DIGITAL_SIGNATURE));
}

} // namespace
} // namespace og
