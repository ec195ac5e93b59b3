// The attribute views of token objects over openssl-made keys and certificates: the
// answers common to every kind, certificate attributes, key attributes, and renaming
// a key container through CKA_ID.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <variant>

#include <cryptopp/sha.h>

#include "p11/p11object.h"
#include "support/bytes.h"
#include "support/fake_card.h"
#include "support/fake_token.h"
#include "support/openssl.h"

namespace og::p11test {
namespace {

using namespace og::p11;
using crypto::Alg;
using crypto::Hash;
using crypto::Padding;
using test::B;
using test::bytes_of;
using test::hex;
using Type = Object::Type;

// Copies the CK_ULONG's raw bytes at native width and byte order, the form the checks below expect
// for every ulong-valued attribute; on a 64-bit build the value 4 becomes 8 bytes.
Bytes ulong_bytes(CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
// Concatenates each value's ulong_bytes in list order, the layout of a CK_ULONG array such as
// CKA_ALLOWED_MECHANISMS; order matters because checks compare the bytes as hex, and an empty list
// gives empty bytes.
Bytes ulongs(std::initializer_list<CK_ULONG> vs) {
    Bytes out;
    for (auto v : vs) {
        auto b = ulong_bytes(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}
// SHA-256 (32 bytes) when sha256 is true, else SHA-1 (20 bytes), both through Crypto++; the
// expectations use SHA-1 for a certificate's check value and identifier and SHA-256 for the
// subject public key hash.
Bytes sha(const Bytes& data, bool sha256) {
    Bytes out(sha256 ? 32 : 20);
    if (sha256)
        CryptoPP::SHA256().CalculateDigest(out.data(), data.data(), data.size());
    else
        CryptoPP::SHA1().CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

// What an attribute request should give: a value, no value, or an error.
struct NoValue {};
using Expect = std::variant<Bytes, NoValue, CK_RV>;
// One-byte CK_BBOOL answers, 1 for true and 0 for false, as the checks compare them.
const Bytes T{1}, F{0};

// The notBefore UTCTime of a certificate with other year digits (the signature is not checked).
Bytes with_not_before_year(Bytes der, const char* yy) {
    // Looks for the first byte pair 0x17 0x0D, a DER UTCTime with 13 content bytes, and overwrites
    // its first two content bytes, the year digits; in a certificate the validity's notBefore
    // comes before notAfter, so the first match is notBefore. The bound keeps both year bytes
    // inside the buffer, der is taken by value so the caller's bytes stay as they are, and a
    // certificate with no UTCTime throws.
    for (size_t i = 0; i + 3 < der.size(); ++i)
        if (der[i] == 0x17 && der[i + 1] == 0x0D) {
            der[i + 2] = static_cast<uint8_t>(yy[0]);
            der[i + 3] = static_cast<uint8_t>(yy[1]);
            return der;
        }
    throw std::runtime_error("no UTCTime");
}

// The OpenSSL suite makes keys and certificates once for all tests, while SetUp builds a new
// FakeCard for each test, so a test that edits card->objs leaves the next test unaffected.
class ObjectAttributes : public test::OpenSSLSuite {
protected:
    // Roles 1 (user), 2 (admin), 3 (keeps a pairing code). Containers: 10 (no label) RSA
    // certificate with SKI, its public and private key; 20 "ctr-b" P-256 certificate
    // without SKI and both keys; 30 P-384 keys without certificate; 40 a P-384 CA
    // certificate alone; 50 a PIN-always private key alone; 80 a plain certificate alone; 90 a
    // certificate without SKI with its public key. 60 an AES key, 70 and 71 data objects.
    static void SetUpTestSuite() {
        // Runs before the key and certificate requests below, which all go through ssl.
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa", 2048);
        ssl->ec_key("p256", "P-256");
        ssl->ec_key("p384", "P-384");
        // 11000 days puts notAfter past 2050, so it is encoded as GeneralizedTime; the hash SKI
        // gives certificate 11 its OCTET STRING identifier.
        ssl->certificate("rsa", "rsa", "-days 11000 -addext subjectKeyIdentifier=hash");
        // No extra options and so no SKI: containers 20, 80 and 90 reuse these bytes to reach the
        // other CKA_ID sources.
        ssl->certificate("p256", "p256", "");
        // A CA certificate with SKI over the P-384 key; no private key sits beside it on the card,
        // which makes its category 2.
        ssl->certificate("ca", "p384", "-addext basicConstraints=critical,CA:TRUE -addext subjectKeyIdentifier=hash");
        // The RSA modulus and the certificate serial are written by the openssl command line into
        // text files; KeyAnswers and CertificateAnswers read them back as independent
        // expectations.
        const std::string out = ssl->path("modulus.txt");
        std::system(("openssl rsa -pubin -inform DER -in " + ssl->path("rsa.pub.der") + " -noout -modulus > " + out +
                     " 2>/dev/null; openssl x509 -inform DER -in " + ssl->path("rsa.crt.der") +
                     " -noout -serial > " + ssl->path("serial.txt"))
                        .c_str());
    }

    // Builds the card in the layout the class comment describes: roles, a mechanism list, then
    // every object through put.
    void SetUp() override {
        card = std::make_shared<FakeCard>();
        auto& c = *card;
        // Role ids matching the ROLE objects 1 and 2 put below.
        c.default_role = 1;
        c.admin_role = 2;
        // This list is what the CKA_ALLOWED_MECHANISMS expectations in KeyAnswers are checked
        // against: three RSA-2048 entries for key 13 and two P-256 entries for key 23.
        c.info_value.mechanisms = {mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PKCS_15, Hash::SHA_256),
                                   mech(Alg::RSA_2048, 256, USAGE_ENCRYPT, Padding::RSAES_PKCS_15),
                                   mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PSS, Hash::SHA_256),
                                   mech(Alg::ECC_P256, 32, USAGE_SIGN, Padding::NO_PADDING),
                                   mech(Alg::ECC_P256, 32, USAGE_SIGN, Padding::NO_PADDING, Hash::SHA_256)};
        // rsa_sign allows only USAGE_SIGN, which is why keys 12 and 13 answer false to encrypt and
        // decrypt, while USAGE_ANY makes the P-256 keys answer true to ENCRYPT, DECRYPT and
        // DERIVE.
        const AlgorithmInfo rsa_sign{Alg::RSA_2048, 256, USAGE_SIGN, 0};
        const AlgorithmInfo p256{Alg::ECC_P256, 32, USAGE_ANY, 0};
        const AlgorithmInfo p384{Alg::ECC_P384, 48, USAGE_ANY, 0};
        // Only key 51 carries the AUTH_ALWAYS property; KeyAnswers shows both 13 and 51 answering
        // CKA_ALWAYS_AUTHENTICATE true regardless.
        const AlgorithmInfo rsa_pin_always{Alg::RSA_2048, 256, USAGE_SIGN,
                                           static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)};
        put(1, Type::ROLE, "User PIN");
        put(2, Type::ROLE, "Admin PIN");
        // Role 3 holds contents, yet its CKA_VALUE is expected to have no value.
        put(3, Type::ROLE, "Pairing", bytes_of("pairing-secret"));
        put(10, Type::SLOT, "");
        put(11, Type::CERTIFICATE, "rsa cert", ssl->read("rsa.crt.der"), 10);
        put(12, Type::PUBLIC_KEY, "rsa pub", ssl->read("rsa.pub.der"), 10, rsa_sign);
        // Private key 13 holds a contents blob and is readable by role 1 only; its CKA_VALUE still
        // has no value, and the user-only reader list makes CKA_PRIVATE true, while keys with the
        // default reader 0 answer false.
        put(13, Type::PRIVATE_KEY, "rsa priv", bytes_of("private-key-blob"), 10, rsa_sign, {1});
        put(20, Type::SLOT, "ctr-b");
        put(21, Type::CERTIFICATE, "p256 cert", ssl->read("p256.crt.der"), 20);
        put(22, Type::PUBLIC_KEY, "p256 pub", ssl->read("p256.pub.der"), 20, p256);
        // No contents of its own: its CKA_EC_POINT in KeyAnswers equals public key 22's point, so
        // key answers of a private key come from its container.
        put(23, Type::PRIVATE_KEY, "p256 priv", std::nullopt, 20, p256, {1});
        put(30, Type::SLOT, "");
        put(31, Type::PUBLIC_KEY, "p384 pub", ssl->read("p384.pub.der"), 30, p384);
        put(32, Type::PRIVATE_KEY, "p384 priv", std::nullopt, 30, p384, {1});
        put(40, Type::SLOT, "");
        put(41, Type::CERTIFICATE, "ca", ssl->read("ca.crt.der"), 40);
        put(50, Type::SLOT, "");
        put(51, Type::PRIVATE_KEY, "lonely", std::nullopt, 50, rsa_pin_always, {1});
        // Container 0 means no container: renaming it fails with CKR_DEVICE_ERROR and its CKA_ID
        // is its UUID.
        put(60, Type::SYMMETRIC_KEY, "aes", B({1, 2, 3, 4}), 0, AlgorithmInfo{Alg::AES, 16, USAGE_ANY, 0});
        put(70, Type::OBJECT, "data", bytes_of("data"));
        // No contents at all, so its CKA_VALUE fails with CKR_FUNCTION_NOT_SUPPORTED.
        put(71, Type::OBJECT, "unreadable");
        put(80, Type::SLOT, "");
        // The P-256 certificate alone in its container: category 3 and a CKA_ID that is the SHA-1
        // of its bytes.
        put(81, Type::CERTIFICATE, "plain", ssl->read("p256.crt.der"), 80);
        put(90, Type::SLOT, "");
        // The same certificate again, but beside public key 92, so its CKA_ID is that key's UUID.
        put(91, Type::CERTIFICATE, "no ski", ssl->read("p256.crt.der"), 90);
        put(92, Type::PUBLIC_KEY, "its pub", ssl->read("p256.pub.der"), 90, p256);
    }

    // Writes card->objs[id], so a later put with the same id replaces the earlier object; readers
    // default to {0}, the EVERYONE role.
    void put(int id, Type type, std::string label, std::optional<Bytes> contents = std::nullopt, int container = 0,
             AlgorithmInfo alg = {}, std::vector<int> readers = {0}) {
        card->objs[id] = FakeCard::Obj{type, std::move(label), std::move(contents), container, alg, std::move(readers)};
    }

    // Walks card->objects() for the matching id and wraps it in a new P11Object on each call, so
    // every call sees the card's current objects; an unknown id throws.
    P11Object object(int id) {
        for (auto& v : card->objects())
            if (as_Object(v).id() == id) return P11Object(v);
        throw std::runtime_error("no object " + std::to_string(id));
    }

    // A CK_RV expectation requires attribute() to fail with exactly that code; otherwise the call
    // must succeed with the requested type and either carry no value or carry bytes equal,
    // compared as hex so a failure prints readable values. A failed ASSERT returns from this
    // function only, so a table loop goes on with its next case.
    void check(int id, CK_ATTRIBUTE_TYPE type, const Expect& expected, const std::string& what = "") {
        auto r = object(id).attribute(type);
        const std::string where = fmt::format("object {} {} {}", id, cka_name(type), what);
        if (const auto* rv = std::get_if<CK_RV>(&expected)) {
            ASSERT_FALSE(r.has_value()) << where;
            EXPECT_EQ(r.error().rv(), *rv) << where;
            return;
        }
        ASSERT_TRUE(r.has_value()) << where << ": " << ckr_name(r.error().rv());
        EXPECT_EQ(r->type(), type) << where;
        if (std::holds_alternative<NoValue>(expected)) {
            // The streamed message is evaluated only when the expectation fails, which is exactly
            // when a value is present to print.
            EXPECT_FALSE(r->has_value()) << where << " holds " << hex(*r->value());
        } else {
            ASSERT_TRUE(r->has_value()) << where;
            EXPECT_EQ(hex(*r->value()), hex(std::get<Bytes>(expected))) << where;
        }
    }

    // Unwraps three levels: the attribute result, then the attribute's value, then its bytes; each
    // .value() throws when its level is empty, which fails the test.
    Bytes value(int id, CK_ATTRIBUTE_TYPE type) { return object(id).attribute(type).value().value().value(); }

    std::shared_ptr<FakeCard> card;
};

// Checks the six answers shared by every kind, then a table of answers that depend on the kind.
TEST_F(ObjectAttributes, CommonAnswersOfEveryKind) {
    const int everyone = 0;
    // After put and erase the card holds no object 0, so object(0) finds only the EVERYONE role
    // the token adds.
    put(everyone, Type::ROLE, "");  // not listed by the card: the token adds EVERYONE itself
    card->objs.erase(everyone);
    struct Kind {
        int id;
        CK_OBJECT_CLASS cls;
    };
    // Roles, containers and EVERYONE all answer CKO_VENDOR_DEFINED; the six answers after the
    // class are identical for all eight kinds.
    for (auto [id, cls] : std::vector<Kind>{{1, CKO_VENDOR_DEFINED},
                                            {10, CKO_VENDOR_DEFINED},
                                            {11, CKO_CERTIFICATE},
                                            {12, CKO_PUBLIC_KEY},
                                            {13, CKO_PRIVATE_KEY},
                                            {60, CKO_SECRET_KEY},
                                            {70, CKO_DATA},
                                            {everyone, CKO_VENDOR_DEFINED}}) {
        check(id, CKA_CLASS, ulong_bytes(cls));
        check(id, CKA_TOKEN, T);
        check(id, CKA_APPLICATION, bytes_of("PIV"));
        check(id, CKA_MODIFIABLE, T);
        check(id, CKA_COPYABLE, F);
        check(id, CKA_DESTROYABLE, T);
    }
    const std::vector<std::tuple<int, CK_ATTRIBUTE_TYPE, Expect>> cases = {
        {everyone, CKA_LABEL, bytes_of("Everyone")},
        {everyone, CKA_VALUE, Bytes{}},
        {everyone, CKA_VALUE_LEN, ulong_bytes(0)},
        {12, CKA_PRIVATE, F},  // EVERYONE may read it
        {13, CKA_PRIVATE, T},
        {13, CKA_LABEL, bytes_of("rsa priv")},
        {70, CKA_VALUE, bytes_of("data")},
        {70, CKA_VALUE_BITS, ulong_bytes(32)},
        {70, CKA_VALUE_LEN, ulong_bytes(4)},
        {71, CKA_VALUE, CK_RV(CKR_FUNCTION_NOT_SUPPORTED)},
        {1, CKA_KEY_TYPE, ulong_bytes(0x10)},
        {10, CKA_KEY_TYPE, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID)},
        {70, CKA_KEY_TYPE, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID)},
        {1, CKA_ID, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID)},
        // Whatever a card class keeps as contents, secrets stay on the card.
        {13, CKA_VALUE, NoValue{}},
        {60, CKA_VALUE, NoValue{}},
        {3, CKA_VALUE, NoValue{}},
        {1, CKA_VALUE, NoValue{}},
        {11, CKA_VALUE, ssl->read("rsa.crt.der")},
    };
    for (const auto& [id, type, expected] : cases) check(id, type, expected);
}

TEST_F(ObjectAttributes, CertificateAnswers) {
    const Bytes der = ssl->read("rsa.crt.der");
    const Bytes cn_test = test::unhex("300f310d300b06035504030c0474657374");  // CN=test, rebuilt
    // The SKI comes wrapped as a DER OCTET STRING: tag 0x04, length 0x14 (20), then the 20-byte
    // hash, 22 bytes in all.
    const Bytes rsa_id = value(11, CKA_ID);
    ASSERT_EQ(rsa_id.size(), 22u);
    EXPECT_EQ(rsa_id[0], 0x04);
    EXPECT_EQ(rsa_id[1], 0x14) << "the subject key identifier as OCTET STRING";
    std::ifstream serial_file(ssl->path("serial.txt"));
    std::string serial_line;
    std::getline(serial_file, serial_line);
    // CKA_SERIAL_NUMBER is a DER INTEGER; the test drops the tag and a one-byte length, then a
    // leading zero byte, and compares with openssl's lowercased "serial=HEX" line; for example 02
    // 09 00 8f ... gives "serial=8f...".
    const Bytes serial = value(11, CKA_SERIAL_NUMBER);
    ASSERT_GE(serial.size(), 3u);
    EXPECT_EQ(serial[0], 0x02);
    Bytes content(serial.begin() + 2, serial.end());
    // DER adds a zero byte before a serial whose high bit is set; openssl's printout has no such
    // byte.
    if (!content.empty() && content[0] == 0) content.erase(content.begin());
    EXPECT_EQ("serial=" + test::hex(content), [&] {
        std::string s = serial_line;
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }());

    // CKA_CHECK_VALUE is expected as the first three bytes of the certificate's SHA-1.
    const auto check_value = sha(der, false);
    // Category 1 comes from a private key in the certificate's container, 2 from a CA certificate
    // without one, 3 otherwise; the CKA_ID rows walk the identifier sources in the order given
    // below.
    const std::vector<std::tuple<int, CK_ATTRIBUTE_TYPE, Expect>> cases = {
        {11, CKA_CERTIFICATE_TYPE, ulong_bytes(CKC_X_509)},
        {11, CKA_ISSUER, cn_test},
        {11, CKA_SUBJECT, cn_test},
        {11, CKA_TRUSTED, T},
        {11, CKA_CERTIFICATE_CATEGORY, ulong_bytes(1)},  // a private key on the token
        {41, CKA_CERTIFICATE_CATEGORY, ulong_bytes(2)},  // CA without private key
        {81, CKA_CERTIFICATE_CATEGORY, ulong_bytes(3)},
        {11, CKA_JAVA_MIDP_SECURITY_DOMAIN, ulong_bytes(0)},
        {11, CKA_URL, Bytes{}},
        {11, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, sha(ssl->read("rsa.pub.der"), true)},
        {41, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, NoValue{}},
        {11, CKA_HASH_OF_ISSUER_PUBLIC_KEY, Bytes{}},
        {11, CKA_NAME_HASH_ALGORITHM, ulong_bytes(CKM_SHA256)},
        {11, CKA_CHECK_VALUE, Bytes(check_value.begin(), check_value.begin() + 3)},
        {11, CKA_PUBLIC_KEY_INFO, ssl->read("rsa.pub.der")},
        {41, CKA_PUBLIC_KEY_INFO, NoValue{}},
        // The identifier: container label, SKI, public key UUID, SHA-1 of the certificate.
        {21, CKA_ID, bytes_of("ctr-b")},
        {91, CKA_ID, bytes_of("uuid-92")},
        {81, CKA_ID, sha(ssl->read("p256.crt.der"), false)},
        {11, CKA_OWNER, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID)},
        {11, 0x83, CK_RV(CKR_ATTRIBUTE_TYPE_INVALID)},
    };
    for (const auto& [id, type, expected] : cases) check(id, type, expected);

    // The rsa certificate runs past 2050: notAfter is a GeneralizedTime.
    const Bytes end = value(11, CKA_END_DATE);
    // A GeneralizedTime gives an 8-character YYYYMMDD date that sorts as text, so "2050..." or
    // later passes.
    EXPECT_EQ(end.size(), 8u);
    EXPECT_GE(std::string(end.begin(), end.end()), "2050");
    const Bytes start = value(11, CKA_START_DATE);
    ASSERT_EQ(start.size(), 8u);
    EXPECT_EQ(std::string(start.begin(), start.begin() + 2), "20");

    // UTCTime years: 49 is 2049, 50 and 99 are 19xx.
    for (auto [yy, century] : std::vector<std::pair<const char*, const char*>>{{"49", "20"}, {"50", "19"}, {"99", "19"}}) {
        // UTCTime's two-digit year maps below 50 to 20YY and from 50 upward to 19YY: "49" reads
        // 2049, "50" reads 1950, "99" reads 1999.
        card->objs[81].contents = with_not_before_year(ssl->read("p256.crt.der"), yy);
        const Bytes d = value(81, CKA_START_DATE);
        EXPECT_EQ(std::string(d.begin(), d.begin() + 4), std::string(century) + yy);
    }

    // Contents that cannot be read: no value, even for types the table refuses.
    card->objs[81].contents.reset();
    check(81, CKA_OWNER, NoValue{});
    check(81, CKA_SUBJECT, NoValue{});
}

// An object keeps its certificate's parse only while the bytes stay: a certificate replaced
// on the card shows its own fields at once, in the certificate and in its container's key.
TEST_F(ObjectAttributes, AReplacedCertificateIsReadAfresh) {
    // Both objects are kept across the replacement, so their later answers show whether they
    // follow the card's current bytes.
    const P11Object cert = object(21), pub = object(22);
    const auto field = [](const P11Object& o, CK_ATTRIBUTE_TYPE type) {
        return hex(o.attribute(type).value().value().value());
    };
    const std::string serial = field(cert, CKA_SERIAL_NUMBER), key_info = field(pub, CKA_PUBLIC_KEY_INFO);
    // The container's certificate becomes the RSA one; public key 22 keeps its own contents, yet
    // its CKA_PUBLIC_KEY_INFO changes, so a key's public key info follows the certificate in its
    // container.
    card->objs[21].contents = ssl->read("rsa.crt.der");
    EXPECT_NE(field(cert, CKA_SERIAL_NUMBER), serial);
    EXPECT_EQ(field(cert, CKA_SERIAL_NUMBER), hex(value(21, CKA_SERIAL_NUMBER))) << "as a new object reads it";
    EXPECT_NE(field(pub, CKA_PUBLIC_KEY_INFO), key_info);
    EXPECT_EQ(field(pub, CKA_PUBLIC_KEY_INFO), hex(value(22, CKA_PUBLIC_KEY_INFO)));
}

TEST_F(ObjectAttributes, KeyAnswers) {
    std::ifstream mod_file(ssl->path("modulus.txt"));
    std::string mod_line;
    std::getline(mod_file, mod_line);
    // openssl prints "Modulus=HEX"; the hex after '=' is the expected CKA_MODULUS.
    const Bytes modulus = test::unhex(mod_line.substr(mod_line.find('=') + 1));
    const Bytes pub256 = ssl->read("p256.pub.der");
    // The last 65 bytes of the P-256 SubjectPublicKeyInfo are the uncompressed point; CKA_EC_POINT
    // is expected as that point inside an OCTET STRING, tag 0x04 and length 0x41 (65).
    const Bytes point256(pub256.end() - 65, pub256.end());
    Bytes ec_point = {0x04, 0x41};
    ec_point.insert(ec_point.end(), point256.begin(), point256.end());
    // Compared byte for byte with CKA_EC_PARAMS of the P-256 and P-384 keys.
    const Bytes p256_oid = test::unhex("06082a8648ce3d030107");
    const Bytes p384_oid = test::unhex("06052b81040022");
    const Bytes cn_test = test::unhex("300f310d300b06035504030c0474657374");
    // Keys 12 and 13 share container 10 with certificate 11, so their identifier, start date and
    // subject are expected to equal the certificate's.
    const Bytes rsa_cert_id = value(11, CKA_ID);
    const Bytes rsa_start = value(11, CKA_START_DATE);
    const CK_RV invalid = CKR_ATTRIBUTE_TYPE_INVALID;

    // Usage decides the capability flags: the sign-only RSA key answers SIGN and SIGN_RECOVER true
    // and DECRYPT, UNWRAP and DERIVE false, while flags of the opposite key class are invalid.
    // Secret key 60 rejects RSA, certificate and signing attributes.
    const std::vector<std::tuple<int, CK_ATTRIBUTE_TYPE, Expect>> cases = {
        // RSA private key, signature only (usage 0x04).
        {13, CKA_KEY_TYPE, ulong_bytes(CKK_RSA)},
        {13, CKA_SIGN, T},
        {13, CKA_SIGN_RECOVER, T},
        {13, CKA_DECRYPT, F},
        {13, CKA_UNWRAP, F},
        {13, CKA_DERIVE, F},
        {13, CKA_VERIFY, invalid},
        {13, CKA_ENCRYPT, invalid},
        {13, CKA_SENSITIVE, T},
        // The same for every private key, whatever its own PIN-always flag (51 has it, 13 not).
        {13, CKA_EXTRACTABLE, T},
        {13, CKA_ALWAYS_AUTHENTICATE, T},
        {51, CKA_EXTRACTABLE, T},
        {51, CKA_ALWAYS_AUTHENTICATE, T},
        {51, CKA_SENSITIVE, T},
        {13, CKA_LOCAL, F},
        {13, CKA_PRIVATE_EXPONENT, NoValue{}},
        {13, CKA_PRIME_1, NoValue{}},
        {13, CKA_COEFFICIENT, NoValue{}},
        {13, CKA_KEY_GEN_MECHANISM, NoValue{}},
        {13, CKA_MODULUS, modulus},
        {13, CKA_MODULUS_BITS, ulong_bytes(2048)},
        {13, CKA_PUBLIC_EXPONENT, B({1, 0, 1})},
        {13, CKA_EC_POINT, NoValue{}},
        {13, CKA_ID, rsa_cert_id},
        {13, CKA_SUBJECT, cn_test},
        {13, CKA_START_DATE, rsa_start},
        {13, CKA_PUBLIC_KEY_INFO, ssl->read("rsa.pub.der")},
        {13, CKA_WRAP_TEMPLATE, Bytes{}},
        // Every mechanism the token offers for RSA-2048, without key-pair generation.
        {13, CKA_ALLOWED_MECHANISMS, ulongs({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA256_RSA_PKCS_PSS})},
        {13, CKA_OWNER, invalid},
        // Its public key.
        {12, CKA_VERIFY, T},
        {12, CKA_ENCRYPT, F},
        {12, CKA_DECRYPT, invalid},
        {12, CKA_SIGN, invalid},
        {12, CKA_SENSITIVE, F},
        {12, CKA_EXTRACTABLE, F},
        {12, CKA_ALWAYS_AUTHENTICATE, F},
        {12, CKA_PRIVATE_EXPONENT, NoValue{}},
        {12, CKA_ID, rsa_cert_id},
        // P-256 keys, general usage, in a labelled container.
        {22, CKA_KEY_TYPE, ulong_bytes(CKK_EC)},
        {22, CKA_EC_PARAMS, p256_oid},
        {22, CKA_EC_POINT, ec_point},
        {23, CKA_EC_POINT, ec_point},
        {22, CKA_MODULUS, NoValue{}},
        {22, CKA_ENCRYPT, T},
        {23, CKA_DECRYPT, T},
        {23, CKA_DERIVE, T},
        {23, CKA_ID, bytes_of("ctr-b")},
        {23, CKA_ALLOWED_MECHANISMS, ulongs({CKM_ECDSA, CKM_ECDSA_SHA256})},
        // P-384 keys without certificate: the public key's UUID, empty certificate answers.
        {32, CKA_EC_PARAMS, p384_oid},
        {32, CKA_ID, bytes_of("uuid-31")},
        {32, CKA_SUBJECT, Bytes{}},
        {32, CKA_START_DATE, Bytes{}},
        {32, CKA_END_DATE, Bytes{}},
        {32, CKA_PUBLIC_KEY_INFO, ssl->read("p384.pub.der")},
        {32, CKA_ALLOWED_MECHANISMS, ulongs({CKM_ECDSA})},
        // A private key alone in its container.
        {51, CKA_MODULUS, NoValue{}},
        {51, CKA_ID, Bytes{}},
        // A secret key.
        {60, CKA_KEY_TYPE, ulong_bytes(CKK_AES)},
        {60, CKA_MODULUS, invalid},
        {60, CKA_SUBJECT, invalid},
        {60, CKA_START_DATE, invalid},
        {60, CKA_SIGN, invalid},
        {60, CKA_PRIVATE_EXPONENT, invalid},
        {60, CKA_ID, bytes_of("uuid-60")},
        {60, CKA_ALWAYS_AUTHENTICATE, T},
        {60, CKA_ENCRYPT, T},
        {60, CKA_ALLOWED_MECHANISMS, ulongs({CKM_AES_CBC})},
        {60, CKA_UNWRAP_TEMPLATE, Bytes{}},
    };
    for (const auto& [id, type, expected] : cases) check(id, type, expected);
}

// Template matching against object answers, then CKA_ID writes that rename a container.
TEST_F(ObjectAttributes, MatchingAndRenaming) {
    P11Attribute label(CKA_LABEL);
    label.set_string("rsa cert");
    EXPECT_TRUE(object(11).matches(label));
    EXPECT_FALSE(object(12).matches(label));
    // A template attribute without value: certificate 11 cannot answer CKA_OWNER and is excluded,
    // while key 13 answers CKA_PRIVATE_EXPONENT with no value and so matches.
    P11Attribute owner(CKA_OWNER);
    EXPECT_FALSE(object(11).matches(owner)) << "a type the object cannot answer excludes it";
    EXPECT_TRUE(object(13).matches(P11Attribute(CKA_PRIVATE_EXPONENT))) << "no value matches no value";

    P11Attribute new_id(CKA_ID);
    new_id.set_value(bytes_of("renamed"));
    // The label is read-only, CKA_ID cannot be written on a role or a data object, and key 60 has
    // no container to rename.
    EXPECT_EQ(object(11).set_attribute(label).rv(), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object(1).set_attribute(new_id).rv(), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object(70).set_attribute(new_id).rv(), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(object(60).set_attribute(new_id).rv(), CKR_DEVICE_ERROR) << "a key without container";
    // None of the refused writes reached the card.
    EXPECT_TRUE(card->renames().empty());
    // Writing CKA_ID through certificate 11 renames its container 10 on the card, recorded once as
    // the pair (10, "renamed").
    EXPECT_EQ(object(11).set_attribute(new_id).rv(), CKR_OK);
    ASSERT_EQ(card->renames().size(), 1u);
    EXPECT_EQ(card->renames()[0], std::make_pair(10, std::string("renamed")));
    // The certificate and both keys of the container now carry the new identifier.
    for (int id : {11, 12, 13}) check(id, CKA_ID, bytes_of("renamed"));
}

} // namespace
} // namespace og::p11test
