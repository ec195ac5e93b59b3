#include <gtest/gtest.h>

#include <cryptopp/oids.h>

#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/x509_min.h"
#include "support/openssl.h"

namespace og {
namespace {

using crypto::Alg;
using crypto::KeyUsageBit;
using crypto::X509Certificate;

class X509Test : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa2048", 2048);
        ssl->rsa_key("rsa1536", 1536);
        ssl->nist_ec_keys();
    }
    static X509Certificate cert(const std::string& key, const std::string& addext) {
        ssl->certificate("c", key, addext);
        return X509Certificate(ssl->read("c.crt.der"));
    }
};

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
        EXPECT_EQ(AlgorithmInfo::from_x509_cert(cert(r.key, r.ext)), (AlgorithmInfo{r.alg, r.size, r.usage, 0}));
    }
}

TEST_F(X509Test, ReaderGivesKeyAndUsageBits) {
    auto plain = cert("p256", "");
    EXPECT_EQ(plain.subject_public_key_info(), ssl->read("p256.pub.der"));
    EXPECT_EQ(plain.public_key_algorithm(), CryptoPP::ASN1::id_ecPublicKey());
    EXPECT_FALSE(plain.key_usage().has_value());

    auto two_bytes = cert("rsa2048", "-addext keyUsage=keyAgreement,decipherOnly");
    EXPECT_EQ(two_bytes.subject_public_key_info(), ssl->read("rsa2048.pub.der"));
    EXPECT_EQ(two_bytes.public_key_algorithm(), CryptoPP::ASN1::rsaEncryption());
    EXPECT_EQ(two_bytes.key_usage(), uint16_t((1u << 4) | (1u << 8)));
    EXPECT_TRUE(two_bytes.has_key_usage(KeyUsageBit::DECIPHER_ONLY));
    EXPECT_FALSE(two_bytes.has_key_usage(KeyUsageBit::DIGITAL_SIGNATURE));
    EXPECT_EQ(AlgorithmInfo::from_x509_cert(two_bytes).usage, 255);
}

TEST_F(X509Test, MalformedCertificateThrows) {
    ssl->certificate("c", "p256", "");
    Bytes der = ssl->read("c.crt.der");
    Bytes truncated(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    EXPECT_THROW(X509Certificate{truncated}, CryptoPP::BERDecodeErr);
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

} // namespace
} // namespace og
