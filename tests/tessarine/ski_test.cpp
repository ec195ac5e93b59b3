// Secure key injection on a T6200 card in FIPS mode: the session key reaches the card under
// its SKI key pair, private keys travel only wrapped, and neither the document nor the
// wrapped material shows in the log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/stringutil.h"
#include "support/openssl.h"
#include "support/shell.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T6200Card::Object;

// Created on first use and never deleted, so every test in the process reuses the same rsa2048 and
// p256 key files the helper wrote.
OpenSSL& keys() {
    static OpenSSL* ssl = [] {
        auto* s = new OpenSSL();
        s->rsa_key("rsa2048", 2048);
        s->ec_key("p256", "P-256");
        return s;
    }();
    return *ssl;
}

// Reads the SPKI from `name.pub.der` and the private key from `name.der`. The size is whatever the
// caller passes, in bytes: 256 for RSA-2048 and 32 for P-256.
DEREncodedKeyPair pair_of(const std::string& name, crypto::Alg alg, uint64_t size) {
    DEREncodedKeyPair p;
    p.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
    p.public_key = keys().read(name + ".pub.der");
    p.private_key = keys().read(name + ".der");
    return p;
}

// The hex of one field of `openssl pkey -text` ("prime1", "priv", ...) without leading zeros.
std::string openssl_field(const std::string& name, const std::string& field) {
    // The key text printed by openssl gives an independent view of the private components, and the
    // test then searches the card journal for them.
    std::istringstream text(command_output("openssl pkey -in '" + keys().path(name + ".pem") + "' -noout -text"));
    std::string line, hex;
    bool in = false;
    while (std::getline(text, line)) {
        // This check runs before the digits are added. The next field's header begins in column
        // one, so it ends the field without adding its own digits, and the header line of the
        // wanted field adds none because `in` is set only after it.
        if (in && !line.empty() && line[0] != ' ') break;
        if (in)
            for (char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
        if (line.rfind(field + ":", 0) == 0) in = true;
    }
    while (hex.rfind("00", 0) == 0) hex.erase(0, 2);
    return hex;
}

// Adds slot lookup and journal text to the in-process fixture for the SKI tests.
class T6200Ski : public TessarineInproc {
protected:
    // n counts from 1: n = 2 gives GENERIC_SLOT_1 + 1.
    Slot generic(const std::shared_ptr<T6200Card>& t, int n) {
        return t->slot_from_id(static_cast<O>(static_cast<int>(O::GENERIC_SLOT_1) + n - 1));
    }
    // Joins the commands with spaces so one find covers every command at once.
    std::string all_commands() { return fmt::format("{}", fmt::join(commands(), " ")); }
};

TEST_F(T6200Ski, FipsImportSendsOnlyWrappedKeys) {
    // The log is captured at full level, so even a leak at debug level would show in the text
    // checks below.
    LogCapture log(registry, full_log());
    auto t = logged_in("t6200-fips");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->fips);
    // The size is in bytes: 256 for a 2048-bit key.
    const auto pair = pair_of("rsa2048", crypto::Alg::RSA_2048, 256);
    auto imported = generic(t, 2).import_keypair(pair);
    ASSERT_TRUE(imported) << imported.error().message;

    // The SKI key pair is made first, as the card has none, then the session key goes in.
    const auto sent = commands();
    // The SKI key pair is generated once. The session key then goes out as a chained GENERAL
    // AUTHENTICATE: a first part with CLA 10 and a last part with CLA 00, each sent once.
    EXPECT_EQ(count("004700f005ac03800105"), 1u);
    EXPECT_EQ(count("108735f0fa7c82018481820180"), 1u);
    EXPECT_EQ(count("008735f08e"), 1u);
    // Every CRT record is wrapped (03); the modulus travels plain.
    for (const char* tag : {"a4", "a5", "a6", "a7", "a8"}) EXPECT_EQ(count(std::string("80d807b18f03") + tag), 1u) << tag;
    EXPECT_EQ(count("80d887b1fa00a1"), 1u);
    const std::string journal = all_commands();
    for (const char* field : {"prime1", "prime2", "exponent1", "exponent2", "coefficient"}) {
        const auto hex = openssl_field("rsa2048", field);
        // Guards the search that follows. Each RSA-2048 CRT value is about 128 bytes, or some 256
        // hex digits, so a field that failed to parse would leave a short string and an absence
        // check that proves nothing.
        ASSERT_GT(hex.size(), 200u) << field;
        EXPECT_EQ(journal.find(hex), std::string::npos) << field;
    }

    // Neither the document nor the wrapped components reach the log.
    const std::string text = read_all(log.file());
    // The JSON member names of the wrap document must not appear, so no part of the document
    // itself was logged.
    EXPECT_EQ(text.find("encryptedPrivateKey"), std::string::npos);
    EXPECT_EQ(text.find("wrappedSessionAes128Key"), std::string::npos);
    for (const auto& c : sent)
        if (c.rfind("80d807b18f03", 0) == 0) {
            // Skips the first 10 bytes (20 hex digits) of each wrapped-record command and takes
            // the next 32 bytes, which must not appear anywhere in the log.
            EXPECT_EQ(text.find(c.substr(20, 64)), std::string::npos);
        }
    for (const auto& c : sent)
        if (c.rfind("108735f0", 0) == 0) {
            // The prefix `108735f0fa7c82018481820180` is exactly 26 hex digits long, so the slice
            // starting there is the first 32 bytes of the encrypted session key itself.
            EXPECT_EQ(text.find(c.substr(26, 64)), std::string::npos);
        }

    // The key works, and the next import finds the SKI key pair in place.
    CryptoParams params;
    // Signing with the imported key and verifying with openssl against the original public key
    // shows that the card unwrapped the matching private key.
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    params.hash = crypto::Hash::SHA_256;
    const Bytes message = bytes_of("signed after a secure import");
    auto signature = imported->private_key.sign(params, message);
    ASSERT_TRUE(signature) << signature.error().message;
    keys().write("msg.bin", message);
    keys().write("sig.bin", *signature);
    EXPECT_TRUE(keys().run("dgst -sha256 -verify rsa2048.pub.pem -signature sig.bin msg.bin"));

    // The journal is cleared so the second import's counts start from zero.
    clear_journal();
    auto ec = generic(t, 3).import_keypair(pair_of("p256", crypto::Alg::ECC_P256, 32));
    ASSERT_TRUE(ec) << ec.error().message;
    // No SKI generation command this time: the key pair made by the first import is reused.
    EXPECT_EQ(count("004700f0"), 0u);
    EXPECT_EQ(count("80d811b22d03"), 1u);  // 40 wrapped bytes for the 32-byte scalar
    EXPECT_EQ(all_commands().find(openssl_field("p256", "priv")), std::string::npos);
    // The two imports each left a session key in wrapping_keys, so two are held after both.
    EXPECT_EQ(t->wrapping_keys.size(), 2u);
}

// Every refusal here must happen before any APDU, which each case checks on an empty journal.
TEST_F(T6200Ski, SessionKeysAndDocumentsRefusedBeforeAnyCommand) {
    auto t = logged_in("t6200-fips");
    ASSERT_TRUE(t);
    const AlgorithmInfo rsa{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};

    // A DES3 session key is refused as UNSUPPORTED with an empty message, before anything is sent.
    auto des = t->import_wrapping_key(Bytes(384, 1), AlgorithmInfo{crypto::Alg::DES3, 24, USAGE_ANY, 0});
    ASSERT_FALSE(des);
    EXPECT_EQ(des.error().code, Error::Code::UNSUPPORTED);
    EXPECT_EQ(des.error().message, "");
    EXPECT_TRUE(commands().empty());

    const std::string pub = base64_encode(keys().read("rsa2048.pub.der"));
    const std::string components = R"("encryptedPrivateKey":{"p":"00","q":"00","qInv":"00","dP":"00","dQ":"00"})";
    // Placing a known session key under a fixed uuid lets the remaining rows get past the
    // session-key lookup and fail on the document instead.
    t->wrapping_keys["11111111-2222-3333-4444-555555555555"] = Bytes(384, 0);
    struct Row {
        const char* name;
        std::string uuid;
        std::string document;
        Error::Code code;
        std::string message;  // prefix
    } rows[] = {
        {"unknown_session_key", "99999999-2222-3333-4444-555555555555", "{" + components + R"(,"publicKey":")" + pub + "\"}",
         Error::Code::NOT_FOUND, "Session key 99999999-2222-3333-4444-555555555555 not found"},
        {"not_json", "11111111-2222-3333-4444-555555555555", "{encryptedPrivateKey", Error::Code::INVALID_DATA, ""},
        {"not_object", "11111111-2222-3333-4444-555555555555", "[1,2]", Error::Code::INVALID_DATA, ""},
        {"no_public_key", "11111111-2222-3333-4444-555555555555", "{" + components + "}", Error::Code::INVALID_DATA, ""},
        {"public_key_not_base64", "11111111-2222-3333-4444-555555555555",
         "{" + components + R"(,"publicKey":"#not base64#")" + "}", Error::Code::INVALID_DATA, ""},
        {"no_qinv", "11111111-2222-3333-4444-555555555555",
         R"({"encryptedPrivateKey":{"p":"00","q":"00","dP":"00","dQ":"00"},"publicKey":")" + pub + "\"}",
         Error::Code::INVALID_DATA, "Error parsing encoded RSA private key: "},
    };
    // Each row clears the journal and expects it to stay empty. The message is matched as a
    // prefix, and the rows with an empty prefix accept any message.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clear_journal();
        auto got = t->_import_wrapped_keypair(generic(t, 2), Bytes(row.document.begin(), row.document.end()), row.uuid, rsa);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, row.code);
        // rfind with position 0 succeeds only at the start, so this is a prefix test.
        EXPECT_EQ(got.error().message.rfind(row.message, 0), 0u) << got.error().message;
        EXPECT_TRUE(commands().empty()) << all_commands();
    }
}

// A pure format test with no card involved: it builds a wrap document and reads it back with the
// readers the import uses.
TEST(T6200SkiFormats, DocumentOfAnRsaKeyAndItsReaders) {
    const Bytes session_key(16, 0x5A);
    const auto pair = pair_of("rsa2048", crypto::Alg::RSA_2048, 256);
    // Any RSA-3072 public key serves as the SKI key for the document.
    keys().rsa_key("ski", 3072);
    auto doc = v4::ski_wrap_keypair(keys().read("ski.pub.der"), session_key, pair);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->json["secretType"], "RSA2048");
    EXPECT_EQ(doc->json["encryptedPrivateKey"]["key_size"], 2048);
    EXPECT_EQ(doc->json["wrappedSessionAes128Key"].get<std::string>().size(), 768u);
    for (const char* m : {"p", "q", "qInv", "dP", "dQ"}) {
        const auto hex = doc->json["encryptedPrivateKey"][m].get<std::string>();
        // Each encrypted component is at most 272 hex digits (136 bytes), and its hex length is a
        // multiple of 16 digits, so it is made of whole 8-byte units.
        EXPECT_LE(hex.size(), 272u) << m;
        EXPECT_EQ(hex.size() % 16, 0u) << m;
    }
    const std::string encrypted = doc->json["encryptedPrivateKey"].dump();
    // Reads back only the encryptedPrivateKey object plus the public key; prime1 must round-trip
    // to the same hex as the document's `p`.
    auto crt = encode_wrapped_key_as_crt(Bytes(encrypted.begin(), encrypted.end()), pair.public_key);
    ASSERT_TRUE(crt) << crt.error().message;
    EXPECT_EQ(hex_encode(crt->prime1), doc->json["encryptedPrivateKey"]["p"].get<std::string>());
    EXPECT_EQ(crt->modulus[0], 0x02);

    // A SKI key that does not decode gives an error, never an exception.
    auto bad = v4::ski_wrap_keypair(Bytes{0x30, 0x00}, session_key, pair);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(bad.error().message.rfind("Error wrapping session KEK: ", 0), 0u);

    struct EcRow {
        std::string text;
        bool ok;
    } ec_rows[] = {{"\"0a0b\"", true}, {"123", false}, {"\"0a0\"", false}};
    for (const auto& r : ec_rows) {
        auto got = encode_wrapped_ecc_key(Bytes(r.text.begin(), r.text.end()));
        EXPECT_EQ(bool(got), r.ok) << r.text;
    }
}

TEST_F(T6200Ski, XauthKeyInstalledWrappedOnAFipsCard) {
    auto t = logged_in("t6200-fips");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    Bytes k(16);
    // The bytes A0..AF are all distinct, so searching for their hex in the journal below is
    // meaningful.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    auto changed = t->_change_auth(xauth, user, AuthData{AuthData::Type::PIN, bytes_of("123456")},
                                   AuthData{AuthData::Type::SYMMETRIC_KEY, k});
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_EQ(count("108735f0"), 1u);
    // ASSERT is used so that the length loop below is sure to check at least one command.
    ASSERT_EQ(count("80d808011d03001910"), 1u);
    for (const auto& c : commands())
        if (c.rfind("80d80801", 0) == 0) {
            // The prefix shows Lc = 0x1d = 29, so each such command is a 5-byte header plus 29
            // data bytes, which is 68 hex digits.
            EXPECT_EQ(c.size(), (5u + 29u) * 2);
        }
    EXPECT_EQ(all_commands().find(hex_encode(k)), std::string::npos);
    // The card unwrapped the right key: it answers a challenge under it.
    auto login = xauth.authenticate(AuthData{AuthData::Type::SYMMETRIC_KEY, k});
    EXPECT_TRUE(login) << login.error().message;
}

// A refusal at either FIPS step must stop the import before any PUT KEY (80d8) or PUT DATA (00db)
// goes out.
TEST_F(T6200Ski, FipsImportStopsWhenTheCardRefusesItsSteps) {
    struct Row {
        const char* name;
        const char* rule;
        std::string message;  // prefix
    } rows[] = {
        {"no_ski_key", R"({"ins":"47","p2":"F0","action":"sw","sw":"6A80"})",
         "Failed to get or create SKI key, can't import since we're FIPS: "},
        {"session_key_refused", R"({"ins":"87","p1":"35","action":"sw","sw":"6A80"})",
         "Failed to establish SKI session key, can't import since we're FIPS: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = logged_in("t6200-fips");
        ASSERT_TRUE(t);
        fault(row.rule);
        auto got = generic(t, 2).import_keypair(pair_of("rsa2048", crypto::Alg::RSA_2048, 256));
        ASSERT_FALSE(got);
        // The card answers 6A80, but the import reports INTERNAL_ERROR with a message that names
        // the failed step.
        EXPECT_EQ(got.error().code, Error::Code::INTERNAL_ERROR);
        EXPECT_EQ(got.error().message.rfind(row.message, 0), 0u) << got.error().message;
        EXPECT_EQ(count("80d8"), 0u);
        EXPECT_EQ(count("00db"), 0u);
    }
}

TEST_F(T6200Ski, DocumentReadAsTheArgumentsSay) {
    // A document with another "secretType" and without "key_size" and the encrypted session
    // key imports by the algorithm it is handed with.
    auto t = logged_in("t6200-fips");
    ASSERT_TRUE(t);
    // Creates the SKI key pair if needed and returns the public key that the session key is then
    // encrypted under.
    auto ski = t->ensure_and_get_ski();
    ASSERT_TRUE(ski) << ski.error().message;
    const Bytes session_key(16, 0x17);
    auto encrypted = ski_encrypt_session_key(*ski, session_key);
    ASSERT_TRUE(encrypted);
    // Returns the uuid that the wrapped-key import uses to find this session key.
    auto uuid = t->import_wrapping_key(*encrypted, AlgorithmInfo{crypto::Alg::AES, 0, USAGE_ANY, 0});
    ASSERT_TRUE(uuid) << uuid.error().message;
    const auto pair = pair_of("rsa2048", crypto::Alg::RSA_2048, 256);
    auto doc = v4::ski_wrap_keypair(*ski, session_key, pair);
    ASSERT_TRUE(doc);
    // Only the fields changed here go wrong: a mismatched secretType, and no key_size or wrapped
    // session key. A successful import shows the algorithm comes from the argument.
    doc->json["secretType"] = "ECC384";
    doc->json["encryptedPrivateKey"].erase("key_size");
    doc->json.erase("wrappedSessionAes128Key");
    const std::string text = doc->json.dump();
    clear_journal();
    auto imported = t->_import_wrapped_keypair(generic(t, 2), Bytes(text.begin(), text.end()), *uuid, pair.algorithm);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(count("8087"), 0u);  // the session key is not sent again
    // The first wrapped record is sent exactly once, under the session key already held.
    EXPECT_EQ(count("80d807b18f03a4"), 1u);
    CryptoParams params;
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    params.hash = crypto::Hash::SHA_256;
    auto signature = imported->private_key.sign(params, bytes_of("m"));
    ASSERT_TRUE(signature) << signature.error().message;
    keys().write("m.bin", bytes_of("m"));
    keys().write("m.sig", *signature);
    EXPECT_TRUE(keys().run("dgst -sha256 -verify rsa2048.pub.pem -signature m.sig m.bin"));
}

} // namespace
} // namespace og::test
