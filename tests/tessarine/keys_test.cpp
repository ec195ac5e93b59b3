// Key generation and key import on the T6200 card: the PUT KEY and PUT ACR commands as
// bytes, the slot rules around generation, plain imports whose keys then sign for openssl,
// and the order that keeps a refused key out of the container.
#include <gtest/gtest.h>

#include <cctype>


#include "common/stringutil.h"
#include "support/openssl.h"
#include "support/shell.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T6200Card::Object;
using Format = TessarineCard::EncodingOptions::Format;

// Keys made once for the whole file.
OpenSSL& keys() {
    // Built on the first call and kept for the rest of the process, so every test in the file
    // signs with the same keys. Each key is reachable by name as "<name>.pem", "<name>.der" (PKCS
    // #8) and "<name>.pub.der" (SubjectPublicKeyInfo).
    static OpenSSL* ssl = [] {
        auto* s = new OpenSSL();
        s->rsa_key("rsa2048", 2048);
        s->rsa_key("rsa2048b", 2048);
        s->rsa_key("rsa1024", 1024);
        s->nist_ec_keys();
        // An RSA-2048 key with public exponent 3, which the exponent_3 import row expects the card
        // path to refuse as INVALID_DATA.
        s->must("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out e3.pem");
        // Rewrites the key as unencrypted PKCS #8 DER, so pair_of finds it under the same
        // "<name>.der" layout as the other keys.
        s->must("pkcs8 -topk8 -nocrypt -in e3.pem -outform DER -out e3.der");
        s->must("pkey -in e3.pem -pubout -outform DER -out e3.pub.der");
        return s;
    }();
    return *ssl;
}

// The algorithm is set apart from the key bytes, so a test can pair any key files with any
// algorithm. The refusal rows rely on this, for example by passing P-384 bytes labelled ECC_P256.
DEREncodedKeyPair pair_of(const std::string& name, crypto::Alg alg, uint64_t size, uint8_t keyprops = 0) {
    DEREncodedKeyPair p;
    p.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, keyprops};
    p.public_key = keys().read(name + ".pub.der");
    p.private_key = keys().read(name + ".der");
    return p;
}

// The private scalar as openssl prints it, left-padded to the curve's size.
std::string openssl_scalar(const std::string& name, size_t size) {
    // Takes the text between "priv:" and "pub:" in openssl's dump and keeps only its hex digits,
    // in lower case, so colons and line breaks fall away.
    const std::string text = command_output("openssl pkey -in '" + keys().path(name + ".pem") + "' -noout -text");
    const auto from = text.find("priv:");
    const auto to = text.find("pub:");
    std::string hex;
    for (char c : text.substr(from + 5, to - from - 5))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    while (hex.size() > size * 2 && hex.rfind("00", 0) == 0) hex.erase(0, 2);
    // Leading "00" bytes are stripped only while the hex is longer than the curve. Shorter values
    // are then padded with zeros, so a 31-byte P-256 scalar (62 digits) gets two '0's to reach 64.
    return std::string(size * 2 - hex.size(), '0') + hex;
}

// Signs "message" with the key through the card and has openssl check it against `pub_der`.
void expect_signature_verifies(const PrivateKey& key, const Bytes& pub_der, bool ec) {
    const Bytes message = bytes_of("message signed on the card");
    // The card signs an EC digest as it is; an RSA signature is padded on the host.
    CryptoParams params;
    // For RSA the card is asked for PKCS #1 v1.5 over SHA-256 and given the raw message. For EC
    // the host hashes first and default params are left in place.
    if (!ec) {
        params.padding = crypto::Padding::RSASSA_PKCS_15;
        params.hash = crypto::Hash::SHA_256;
    }
    // Either way the result is something `openssl dgst -sha256 -verify` checks over msg.bin,
    // because dgst hashes the message itself.
    auto signature = key.sign(params, ec ? crypto::digest(crypto::Hash::SHA_256, message) : message);
    ASSERT_TRUE(signature) << fmt::format("{}", signature.error()) << " " << signature.error().message;
    keys().write("msg.bin", message);
    keys().write("sig.bin", *signature);
    keys().write("check.pub.der", pub_der);
    // openssl dgst reads the key as PEM, so the DER public key is converted first.
    EXPECT_TRUE(keys().run("pkey -pubin -inform DER -in check.pub.der -out check.pub.pem"));
    EXPECT_TRUE(keys().run("dgst -sha256 -verify check.pub.pem -signature sig.bin msg.bin"));
}

// Serialized commands as hex strings, so tests can compare them with the lowercase literals and
// prefixes below.
std::vector<std::string> hex_all(const std::vector<APDU>& apdus) {
    std::vector<std::string> out;
    for (const auto& a : apdus) out.push_back(hex_encode(a.serialize()));
    return out;
}

class T6200Keys : public TessarineInproc {
protected:
    // Slot numbers are 1-based: n = 1 is GENERIC_SLOT_1, n = 2 the next enum value, and so on.
    // This relies on the generic slot ids being consecutive.
    Slot generic(const std::shared_ptr<T6200Card>& t, int n) {
        return t->slot_from_id(static_cast<O>(static_cast<int>(O::GENERIC_SLOT_1) + n - 1));
    }
    // Index of the first command with the prefix, or the journal's size.
    size_t first(const std::string& prefix) {
        // Matches by prefix (rfind at position 0). Because a miss returns the size, an EXPECT_GT
        // on the result also passes when no such command was sent.
        const auto c = commands();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i].rfind(prefix, 0) == 0) return i;
        return c.size();
    }
};

// --- the commands as bytes ---

TEST(T6200KeyCommands, AccessRulesAndChains) {
    // Both rules commands are built for P1 7F with the slot as P2. With PIN_ALWAYS_RULES and with
    // a default SlotAccess they differ only in the two rule bytes, 55 against 66.
    EXPECT_EQ(hex_encode(T6200Card::PIVEXT_PUT_ACR(0xB0, 0x33, T6200Card::PIN_ALWAYS_RULES).serialize()),
              "80d87fb00b0000080733770155015501");
    EXPECT_EQ(hex_encode(T6200Card::PIVEXT_PUT_ACR(0x9A, 0x33, T6200Card::SlotAccess{}).serialize()),
              "80d87f9a0b0000080733770166016601");
    // 251 data bytes split into 250 (Lc FA) and 1. Only the first command has the high bit of P1
    // set (87 against 07), so chaining is marked in P1 rather than in CLA.
    const auto chain = hex_all(put_key_chain(0xB0, piv::ALGORITHM::RSA_2048, Bytes(251, 0xAB)));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].substr(0, 10), "80d887b0fa");
    EXPECT_EQ(chain[1], "80d807b001ab");
}

TEST(T6200KeyCommands, PutKeyOfEachKind) {
    // An RSA-2048 import takes seven commands. Records A4 through A8 fit one command each (Lc 87 =
    // 135). The A1 record goes out as a chained 250-byte command and a last one of 0x0F = 15
    // bytes.
    auto rsa = T6200Card::PIVEXT_PUT_KEY(0xB0, piv::ALGORITHM::RSA_2048, pair_of("rsa2048", crypto::Alg::RSA_2048, 256),
                                         Format::NO_ENCRYPTION);
    ASSERT_TRUE(rsa) << rsa.error().message;
    const auto r = hex_all(*rsa);
    ASSERT_EQ(r.size(), 7u);
    const char* tags[] = {"a4", "a5", "a6", "a7", "a8"};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r[i].substr(0, 22), std::string("80d807b08700") + tags[i] + "81828180") << i;
    EXPECT_EQ(r[5].substr(0, 26), "80d887b0fa00a1820103820100");
    EXPECT_EQ(r[6].substr(0, 10), "80d807b00f");

    // For RSA-1024, P1 becomes 06 and the first record is only 0x45 = 69 bytes.
    auto rsa1024 = T6200Card::PIVEXT_PUT_KEY(0xB0, piv::ALGORITHM::RSA_1024,
                                             pair_of("rsa1024", crypto::Alg::RSA_1024, 128), Format::NO_ENCRYPTION);
    ASSERT_TRUE(rsa1024) << rsa1024.error().message;
    ASSERT_EQ(rsa1024->size(), 6u);  // the 135-byte modulus record fits one command
    EXPECT_EQ(hex_all(*rsa1024)[0].substr(0, 18), "80d806b04500a44140");
    EXPECT_EQ(hex_all(*rsa1024)[5].substr(0, 22), "80d806b08700a181828180");

    // An EC key is one command whose P1 is the same algorithm byte as in GENERATE (11 for P-256,
    // 14 for P-384). Lc is the scalar plus five fixed bytes: 0x25 = 32 + 5, and 0x35 = 48 + 5.
    auto ec = T6200Card::PIVEXT_PUT_KEY(0xB1, piv::ALGORITHM::ECC_P256, pair_of("p256", crypto::Alg::ECC_P256, 32),
                                        Format::NO_ENCRYPTION);
    ASSERT_TRUE(ec) << ec.error().message;
    ASSERT_EQ(ec->size(), 1u);
    EXPECT_EQ(hex_all(*ec)[0], "80d811b12500002100" + openssl_scalar("p256", 32) + "00");
    auto ec384 = T6200Card::PIVEXT_PUT_KEY(0xB1, piv::ALGORITHM::ECC_P384, pair_of("p384", crypto::Alg::ECC_P384, 48),
                                           Format::NO_ENCRYPTION);
    ASSERT_TRUE(ec384);
    EXPECT_EQ(hex_all(*ec384)[0], "80d814b13500003100" + openssl_scalar("p384", 48) + "00");

    // Each case must fail in PIVEXT_PUT_KEY itself, before any command exists. The message is
    // matched as a prefix, so any detail the code appends after it does not matter.
    struct Refusal {
        const char* name;
        piv::ALGORITHM alg;
        DEREncodedKeyPair pair;
        Format format;
        Error::Code code;
        std::string message;  // prefix
    } refusals[] = {
        {"gp_kek", piv::ALGORITHM::RSA_2048, pair_of("rsa2048", crypto::Alg::RSA_2048, 256), Format::AES_KWP_GP_KEK,
         Error::Code::UNSUPPORTED, "Unsupported key encryption format Format::AES_KWP_GP_KEK"},
        {"aes", piv::ALGORITHM::AES_128_ECB, pair_of("rsa2048", crypto::Alg::RSA_2048, 256), Format::NO_ENCRYPTION,
         Error::Code::UNSUPPORTED, "Algorithm not supported: ALGORITHM::AES_128_ECB"},
        // A P-384 key handed for a P-256 slot, and an RSA key handed as EC: nothing of it is sent.
        {"other_curve", piv::ALGORITHM::ECC_P256, pair_of("p384", crypto::Alg::ECC_P256, 32), Format::NO_ENCRYPTION,
         Error::Code::INVALID_DATA, "EC private key is not on the curve"},
        {"not_ec", piv::ALGORITHM::ECC_P256, pair_of("rsa2048", crypto::Alg::ECC_P256, 32), Format::NO_ENCRYPTION,
         Error::Code::INVALID_DATA, "Not a PKCS #8 EC private key"},
    };
    // rfind(message, 0) == 0 is a starts-with test, which is how the prefix rule of the table is
    // applied.
    for (const auto& f : refusals) {
        auto got = T6200Card::PIVEXT_PUT_KEY(0xB0, f.alg, f.pair, f.format);
        ASSERT_FALSE(got) << f.name;
        EXPECT_EQ(got.error().code, f.code) << f.name;
        EXPECT_EQ(got.error().message.rfind(f.message, 0), 0u) << f.name << ": " << got.error().message;
    }
}

// --- generation ---

TEST_F(T6200Keys, GenerationInGenericSlots) {
    // A fresh logged-in token per row keeps the journal and the slot state of one algorithm from
    // reaching the next.
    struct Row {
        crypto::Alg alg;
        const char* p1;  // algorithm byte of GENERATE
    } rows[] = {{crypto::Alg::RSA_2048, "07"}, {crypto::Alg::RSA_3072, "05"}, {crypto::Alg::RSA_4096, "04"},
                {crypto::Alg::ECC_P256, "11"}, {crypto::Alg::ECC_P384, "14"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.p1);
        auto t = logged_in("t6200");
        ASSERT_TRUE(t);
        Slot slot = generic(t, 2);
        auto pair = slot.generate_keypair(AlgorithmInfo{row.alg, 0, USAGE_ANY, 0});
        ASSERT_TRUE(pair) << pair.error().message;
        // GENERATE goes to P2 B1, the reference of generic slot 2. The row's algorithm byte
        // follows the 80 01 tag, and the command must be sent exactly once.
        EXPECT_EQ(count(std::string("004700b105ac038001") + row.p1), 1u);
        EXPECT_EQ(count("80d87f"), 0u);
        // The container names the new key: its public key and MSCUID.
        bool written = false;
        // Accepts either CLA 00 or the chained CLA 10, so the check holds whether or not the
        // container write is split into a chain. Only writes naming object 5FC161 count.
        for (const auto& c : commands())
            written |= (c.rfind("00db3fff", 0) == 0 || c.rfind("10db3fff", 0) == 0) && c.find("5c035fc161") != std::string::npos;
        EXPECT_TRUE(written);
        auto container = t->get_object_struct(slot);
        ASSERT_TRUE(container);
        EXPECT_TRUE(container->contains(Bytes{0x68}) && container->contains(Bytes{0x72}));
        EXPECT_TRUE(pair->public_key.contents());
        // Without keyprops no access rules are recorded for the slot.
        EXPECT_EQ(t->slot_acrs.count(slot), 0u);
    }
}

TEST_F(T6200Keys, GenerationRules) {
    struct Row {
        const char* name;
        // Note the order of the table's journals: the rules command must come before GENERATE. A
        // refused rules command must stop the generation.
        int slot;  // generic slot number, or 0 for CA slot 1, -1 for the SKI slot
        crypto::Alg alg;
        uint8_t keyprops;
        const char* rule;
        Error::Code code;  // OK: generated
        std::string message;
        std::vector<std::string> journal;  // command prefixes in order
    } rows[] = {
        {"pin_always", 1, crypto::Alg::RSA_2048, 1, "", Error::Code::OK, "",
         {SELECT_PIV, "80d87fb00b0000080733770155015501", "004700b005ac03800107"}},
        {"rules_refused", 1, crypto::Alg::RSA_2048, 1, R"({"ins":"D8","p1":"7F","action":"sw","sw":"6982"})",
         Error::Code::ACCESS_DENIED, "", {SELECT_PIV, "80d87fb0"}},
        {"ca_slot", 0, crypto::Alg::RSA_2048, 0, "", Error::Code::UNSUPPORTED, "Generating keypair in CA slots is not supported", {}},
        {"ski_rsa2048", -1, crypto::Alg::RSA_2048, 0, "", Error::Code::UNSUPPORTED, "SKI slots support only RSA-3072", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = logged_in("t6200");
        ASSERT_TRUE(t);
        // An empty rule string means the row runs without an injected fault.
        if (*row.rule) fault(row.rule);
        Slot slot = row.slot > 0 ? generic(t, row.slot)
                          : row.slot == 0 ? t->slot_from_id(O::CA_SLOT_1)
                                          : t->slot_from_id(O::SKI_SLOT);
        // The slot's stored rules are captured before the call, so a failure can be shown to leave
        // them as they were.
        const auto rules_before = t->slot_acrs.count(slot) ? std::optional(t->slot_acrs.at(slot)) : std::nullopt;
        auto pair = slot.generate_keypair(AlgorithmInfo{row.alg, 0, USAGE_ANY, row.keyprops});
        EXPECT_EQ(pair ? Error::Code::OK : pair.error().code, row.code);
        if (!pair && !row.message.empty()) {
            EXPECT_EQ(pair.error().message, row.message);
        }
        auto sent = commands();
        // Generation success writes the container afterwards; compare the head only.
        if (row.code == Error::Code::OK) sent.resize(std::min(sent.size(), row.journal.size()));
        ASSERT_EQ(sent.size(), row.journal.size()) << fmt::format("{}", fmt::join(sent, " "));
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(row.journal[i], 0), 0u) << sent[i];
        const auto rules_after = t->slot_acrs.count(slot) ? std::optional(t->slot_acrs.at(slot)) : std::nullopt;
        // Only a successful generation with keyprops set records PIN_ALWAYS_RULES. In every other
        // row, including a refused rules command, slot_acrs must not change.
        if (row.code == Error::Code::OK && row.keyprops) {
            EXPECT_EQ(rules_after, T6200Card::PIN_ALWAYS_RULES);
        } else {
            EXPECT_EQ(rules_after, rules_before);
        }
    }
}

// --- plain import ---

TEST_F(T6200Keys, PlainImportSignsForOpenssl) {
    struct Row {
        const char* name;
        const char* key;
        crypto::Alg alg;
        uint64_t size;
        uint8_t keyprops;
        // Every row imports into generic slot 2, so all commands carry P2 B1.
        std::vector<std::string> head;  // first commands after the PIV SELECT
        size_t put_keys;                // 80 D8 commands in all
    } rows[] = {
        {"rsa2048", "rsa2048", crypto::Alg::RSA_2048, 256, 0,
         {"80d807b18700a481828180", "80d807b18700a581828180", "80d807b18700a681828180", "80d807b18700a781828180",
          "80d807b18700a881828180", "80d887b1fa00a1820103820100", "80d807b10f"},
         7},
        {"rsa2048_pin_always", "rsa2048", crypto::Alg::RSA_2048, 256, 1,
         {"80d87fb10b0000080733770155015501", "80d807b18700a481828180"}, 8},
        {"p256", "p256", crypto::Alg::ECC_P256, 32, 0, {"80d811b12500002100" + openssl_scalar("p256", 32) + "00"}, 1},
        {"p384", "p384", crypto::Alg::ECC_P384, 48, 0, {"80d814b13500003100" + openssl_scalar("p384", 48) + "00"}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = logged_in("t6200");
        ASSERT_TRUE(t);
        const auto pair = pair_of(row.key, row.alg, row.size, row.keyprops);
        auto imported = generic(t, 2).import_keypair(pair);
        ASSERT_TRUE(imported) << imported.error().message;
        const auto sent = commands();
        // The head is compared from the first 80 D8 command, which for the PIN-always row is the
        // rules command itself.
        const size_t start = first("80d8");
        // Ensures start + head.size() <= sent.size(), so the indexing in the loop below stays in
        // range.
        ASSERT_LT(start + row.head.size(), sent.size() + 1);
        for (size_t i = 0; i < row.head.size(); ++i)
            EXPECT_EQ(sent[start + i].rfind(row.head[i], 0), 0u) << sent[start + i];
        EXPECT_EQ(count("80d8"), row.put_keys);
        // The container is written once the card holds the key.
        EXPECT_GT(first("00db3f"), start + row.put_keys - 1);
        EXPECT_GT(first("10db3f"), start + row.put_keys - 1);
        EXPECT_EQ(count("00db3f000d5c035fc161"), 1u);  // the empty slot's container is created
        auto contents = imported->public_key.contents();
        ASSERT_TRUE(contents);
        // The imported pair must report exactly the SubjectPublicKeyInfo it was given, byte for
        // byte.
        EXPECT_EQ(*contents, pair.public_key);
        if (row.keyprops) {
            // The card now asks for the PIN before each use.
            const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
            ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, bytes_of("123456")}));
        }
        // Ends each row with a real signature, proving the card holds the key that was sent.
        expect_signature_verifies(imported->private_key, pair.public_key, crypto::is_ecc(pair.algorithm));
    }
}

TEST_F(T6200Keys, ImportRefusalsSendNothing) {
    struct Row {
        const char* name;
        int slot;  // generic slot number, 0 CA slot 1, -1 the SKI slot
        DEREncodedKeyPair pair;
        Error::Code code;
        std::string message;
    } rows[] = {
        {"aes", 1, pair_of("rsa2048", crypto::Alg::AES, 16), Error::Code::UNSUPPORTED,
         "Importing keypair for Alg::AES algorithm is not supported"},
        {"des3", 1, pair_of("rsa2048", crypto::Alg::DES3, 24), Error::Code::UNSUPPORTED,
         "Importing keypair for Alg::DES3 algorithm is not supported"},
        {"p521", 1, pair_of("p521", crypto::Alg::ECC_P521, 66), Error::Code::UNSUPPORTED,
         "Importing keypair for Alg::ECC_P521 algorithm is not supported"},
        {"ca_slot", 0, pair_of("rsa2048", crypto::Alg::RSA_2048, 256), Error::Code::UNSUPPORTED,
         "Importing keypair to CA slots is not supported"},
        {"ski_slot", -1, pair_of("rsa2048", crypto::Alg::RSA_3072, 384), Error::Code::UNSUPPORTED,
         "Importing keypair to SKI slot is not supported"},
        {"exponent_3", 2, pair_of("e3", crypto::Alg::RSA_2048, 256), Error::Code::INVALID_DATA, ""},
        {"ec_key_not_pkcs8", 2, [] {
             auto p = pair_of("p256", crypto::Alg::ECC_P256, 32);
             // Puts the bare 32-byte scalar where a PKCS #8 structure is expected.
             p.private_key = hex_decode(openssl_scalar("p256", 32)).value();
             return p;
         }(), Error::Code::INVALID_DATA, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = logged_in("t6200");
        ASSERT_TRUE(t);
        Slot slot = row.slot > 0 ? generic(t, row.slot)
                          : row.slot == 0 ? t->slot_from_id(O::CA_SLOT_1)
                                          : t->slot_from_id(O::SKI_SLOT);
        auto got = slot.import_keypair(row.pair);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, row.code);
        if (!row.message.empty()) {
            EXPECT_EQ(got.error().message, row.message);
        }
        // None of these rows may send a key command or a PUT DATA. Each refusal must come before
        // the card is touched.
        EXPECT_EQ(count("80d8"), 0u);
        EXPECT_EQ(count("00db"), 0u);
    }
}

TEST_F(T6200Keys, RefusedComponentLeavesTheContainerAsItWas) {
    auto t = logged_in("t6200");
    ASSERT_TRUE(t);
    Slot slot = generic(t, 1);  // holds a certificate and its key
    auto before = t->get_object_struct(slot);
    ASSERT_TRUE(before);
    // Lets the first P1-07 key command through and answers the second with 6A80. That status must
    // surface as INVALID_DATA and stop the sequence after two 80 D8 commands.
    fault(R"({"ins":"D8","p1":"07","skip":1,"times":1,"action":"sw","sw":"6A80"})");
    auto got = slot.import_keypair(pair_of("rsa2048", crypto::Alg::RSA_2048, 256));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(count("80d8"), 2u);
    // With no PUT DATA sent, the container on the card cannot have changed. The second token
    // confirms this from the card.
    EXPECT_EQ(count("00db"), 0u);
    // A fresh look at the card: the container still holds the old certificate.
    auto again = t6200("t6200");
    ASSERT_TRUE(again);
    auto after = again->get_object_struct(generic(again, 1));
    ASSERT_TRUE(after);
    // The encodings are compared whole, so any added, dropped or changed tag fails the test.
    EXPECT_EQ(after->encode(), before->encode());

    // Into an empty slot: no container is made and no key objects appear.
    auto fresh = logged_in("t6200");
    ASSERT_TRUE(fresh);
    fault(R"({"ins":"D8","p1":"07","skip":1,"times":1,"action":"sw","sw":"6A80"})");
    Slot empty = generic(fresh, 2);
    ASSERT_FALSE(empty.import_keypair(pair_of("rsa2048", crypto::Alg::RSA_2048, 256)));
    EXPECT_EQ(count("00db"), 0u);
    // Object ids are values + 1; the second generic pair is value GENERIC_*_1 + 1.
    const int private_id = static_cast<int>(O::GENERIC_PRIVATE_KEY_1) + 2;
    const int public_id = static_cast<int>(O::GENERIC_PUBLIC_KEY_1) + 2;
    // Neither key object of slot 2 may be listed after the failed import.
    for (const auto& o : fresh->objects()) {
        EXPECT_NE(as_Object(o).id(), private_id);
        EXPECT_NE(as_Object(o).id(), public_id);
    }
}

TEST_F(T6200Keys, NewKeyDropsTheSlotsOtherCertificate) {
    // The capture is set up before login, so it also sees the import's messages.
    LogCapture log(registry, info_log());
    auto t = logged_in("t6200");
    ASSERT_TRUE(t);
    Slot slot = generic(t, 1);
    const auto pair = pair_of("rsa2048b", crypto::Alg::RSA_2048, 256);
    auto imported = slot.import_keypair(pair);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_TRUE(contains_line(messages(log), "removed: the slot holds a new key"));
    auto container = t->get_object_struct(slot);
    ASSERT_TRUE(container);
    // Tags 70 and 71 must be gone after the new key arrives, while 68 stays to name it.
    EXPECT_FALSE(container->contains(Bytes{0x70}));
    EXPECT_FALSE(container->contains(Bytes{0x71}));
    EXPECT_TRUE(container->contains(Bytes{0x68}));
    auto contents = slot.contents();
    ASSERT_TRUE(contents);
    EXPECT_FALSE(contents->certificate);
    ASSERT_TRUE(contents->public_key);
    // The slot must now offer the new key's public key and no certificate.
    EXPECT_EQ(*contents->public_key->contents(), pair.public_key);
}

// The last source of a pair's public key is tag 68 of its container. When the container
// cannot be read, or holds no tag 68, the pair is kept without public key contents and
// the log says so.
TEST_F(T6200Keys, PairWithoutAnyPublicKeySourceIsKept) {
    // This card configuration serves as the source for which tag 68 is the last resort.
    auto t = logged_in("t6200-unreadable");
    ASSERT_TRUE(t);
    (void)t->objects();
    // Every field of the pair is built by hand from slot 3's own objects, so load_key_pairs runs
    // on one pair.
    const int n = 3;  // a generic slot that holds no key
    TessarineCard::KeyInfo ki;
    ki.key_reference = t->key_reference(generic(t, n));
    ki.algorithm = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    ki.public_key = t->public_key_from_id(static_cast<O>(static_cast<int>(O::GENERIC_PUBLIC_KEY_1) + n - 1));
    ki.private_key =
        std::get<PrivateKey>(t->object_from_id(static_cast<O>(static_cast<int>(O::GENERIC_PRIVATE_KEY_1) + n - 1)));
    ki.certificate = t->certificate_from_id(static_cast<O>(static_cast<int>(O::GENERIC_CERT_1) + n - 1));
    ki.slot = generic(t, n);
    // The expected text ends at the colon, so the reason that follows it may vary. Note that
    // key_reference is printed in decimal here and in hex (:x) in the "Adding keypair" line.
    const std::string line =
        fmt::format("Error getting public key for key ref {}, keeping the keypair, but pub key contents won't be "
                    "available: ",
                    ki.key_reference);
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "container refused" : "no tag 68");
        // The first pass reads a container without tag 68. The second answers the container read
        // (GET DATA, CB) with 6982.
        if (refused) fault(R"({"ins": "CB", "sw": "6982"})");
        LogCapture log(registry, info_log());
        t->load_key_pairs({ki});
        // Clearing the fault keeps it from reaching the checks and the next pass. A new LogCapture
        // per pass keeps each pass's lines apart.
        card->clear_faults();
        const auto lines = messages(log);
        EXPECT_TRUE(contains_line(lines, line));
        // The pair is registered all the same.
        EXPECT_TRUE(contains_line(lines, fmt::format("Adding keypair ref={:x}, pub=", ki.key_reference)));
    }
}

// The card took the new key but the container write that follows failed: the container still
// names the old key, so the slot's public key and certificate leave the token's objects and
// the write's error comes back.
TEST_F(T6200Keys, FailedContainerWriteDropsTheOldKeysObjects) {
    for (bool generate : {false, true}) {
        SCOPED_TRACE(generate ? "generate" : "import");
        auto t = logged_in("t6200");
        ASSERT_TRUE(t);
        Slot slot = generic(t, 1);  // holds a certificate and its key
        auto before = slot.contents();
        ASSERT_TRUE(before && before->certificate && before->public_key);
        // Only the first PUT DATA is refused with 6A84, after the key has reached the card.
        fault(R"({"ins":"DB","action":"sw","sw":"6A84","times":1})");
        auto made = generate ? slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 0, USAGE_ANY, 0})
                             : slot.import_keypair(pair_of("rsa2048b", crypto::Alg::RSA_2048, 256));
        ASSERT_FALSE(made);
        // Exactly one container write is sent; the failed write is not retried.
        EXPECT_EQ(count("00db"), 1u);
        auto after = slot.contents();
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->certificate) << "a certificate of the old key is still offered";
        if (!generate) {
            EXPECT_FALSE(after->public_key) << "the old public key is still offered";
        }
        // A generated pair may still show a public key. If it does, that key must differ from the
        // old one, so the old public key is never shown.
        if (generate && after->public_key) {
            auto shown = after->public_key->contents();
            ASSERT_TRUE(shown);
            EXPECT_NE(*shown, *before->public_key->contents());
        }
    }
}

TEST_F(T6200Keys, GeneratedKeyLoadsFromTag68WhenTheCardHidesIt) {
    // On this configuration the card does not give the public key back on loading, so tag 68 must
    // supply it.
    auto t = logged_in("t6200-unreadable");
    ASSERT_TRUE(t);
    Slot slot = generic(t, 2);
    auto pair = slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 0, USAGE_ANY, 0});
    ASSERT_TRUE(pair) << pair.error().message;
    auto spki = pair->public_key.contents();
    ASSERT_TRUE(spki);
    // The cache is wiped and the token dropped, so the next token loads cold from the card.
    ASSERT_TRUE(t->wipe_cache());
    t.reset();

    // A new token on the card, loading cold: the public key comes from the container.
    clear_journal();
    auto again = std::dynamic_pointer_cast<T6200Card>(create());
    ASSERT_TRUE(again);
    const auto objects = again->objects();
    // Loading must never send instruction 47 with P1 01 for reference B1. The key has to come from
    // the container.
    EXPECT_EQ(count("004701b1"), 0u);
    // As in the test above, slot 2's objects sit at the first ids + 2.
    const int public_id = static_cast<int>(O::GENERIC_PUBLIC_KEY_1) + 2;
    const int private_id = static_cast<int>(O::GENERIC_PRIVATE_KEY_1) + 2;
    std::optional<PublicKey> loaded;
    std::optional<PrivateKey> key;
    for (const auto& o : objects) {
        if (as_Object(o).id() == public_id) loaded = std::get<PublicKey>(o);
        if (as_Object(o).id() == private_id) key = std::get<PrivateKey>(o);
    }
    ASSERT_TRUE(loaded && key);
    auto contents = loaded->contents();
    ASSERT_TRUE(contents);
    // The comparison is done in hex so a mismatch prints readable strings.
    EXPECT_EQ(hex_encode(*contents), hex_encode(*spki));
    const Role user = again->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, bytes_of("123456")}));
    // After a PIN login, a signature made with the reloaded private key must verify against the
    // key reported at generation.
    expect_signature_verifies(*key, *spki, false);
}

} // namespace
} // namespace og::test
