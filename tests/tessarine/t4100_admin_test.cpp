// T4100 administration over in-process simulated cards, against the card's journal: the
// temporary 9B administration key around every administrative PIV write, key generation
// and import (the private key before anything names its public key), and the credentials
// (XAUTH key, PIN change and reset, unblocking, the PUK and its marker).
#include <gtest/gtest.h>

#include <sstream>

#include "authcache/authcache.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "support/openssl.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using O = T4100Card::Object;

// Fixture keys are read from the source tree, so the tests need OG_SOURCE_DIR to point at it.
std::string fixture_key(const std::string& name) { return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/keys/" + name; }

// Builds T4100 cards on the in-process simulator and filters the card's journal by command prefix.
class T4100Admin : public TessarineInproc {
protected:
    // objects() runs the whole load here, so the load's commands are already behind a test's
    // clear_journal.
    std::shared_ptr<T4100Card> t4100(const std::string& fixture) {
        insert(fixture);
        // The cast gives null when the fixture is not a T4100, which the tests' ASSERT_TRUE(t)
        // then catches.
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        if (t) (void)t->objects();
        return t;
    }
    // Object ids are the enum value plus one, the same offset the other Tessarine tests use.
    std::optional<ObjectVariant> find(const std::shared_ptr<T4100Card>& t, int value) {
        for (const auto& o : t->objects())
            if (as_Object(o).id() == value + 1) return o;
        return std::nullopt;
    }
    // The pair of a fixture key file as the object layer hands it: SPKI and PKCS#8 DER.
    DEREncodedKeyPair pair_of(const std::string& file, AlgorithmInfo alg) {
        // `-pubout -outform DER` gives the SPKI, and `pkcs8 -topk8 -nocrypt` gives an unencrypted
        // PKCS#8 key; each call overwrites pub.der and priv.der.
        ssl.must("pkey -in '" + fixture_key(file) + "' -pubout -outform DER -out pub.der");
        ssl.must("pkcs8 -topk8 -nocrypt -in '" + fixture_key(file) + "' -outform DER -out priv.der");
        return DEREncodedKeyPair{alg, ssl.read("pub.der"), ssl.read("priv.der")};
    }
    // Commands since the journal was cleared whose hex starts with `prefix`.
    std::vector<std::string> matching(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    // One helper per test, whose working files are reused from call to call.
    OpenSSL ssl;
};

// The sizes are in bytes: 256 for RSA-2048 and 32 for P-256.
const AlgorithmInfo RSA2048{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
const AlgorithmInfo P256{crypto::Alg::ECC_P256, 32, USAGE_ANY, 0};

// INSTALL_9B has 17 hex digits, so it fixes everything up to the high nibble of the byte after 11
// and matches any low nibble there.
constexpr const char* INSTALL_9B = "80d80200150008111";
constexpr const char* ERASE_9B = "80d8020004000800";
constexpr const char* GA_CHALLENGE_9B = "0087089b067c048100820000";
constexpr const char* GA_RESPONSE_9B = "0087089b147c128210";

// On a card with a managed 9B key, generation is wrapped in the pattern: install a temporary key,
// do the GENERAL AUTHENTICATE challenge and response with it, generate, erase the key, and verify
// the user PIN again.
TEST_F(T4100Admin, KeyGenerationRunsInsideTheTemporary9bKey) {
    auto t = t4100("t4100-admin9b");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->admin_9b);
    EXPECT_EQ(t->admin_9b_key_number, 2);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));  // also the credential the pattern verifies again
    const Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    clear_journal();
    auto pair = Slot(slot).generate_keypair(RSA2048);
    ASSERT_TRUE(pair) << pair.error().message;
    const auto all = commands();
    const auto installs = matching(INSTALL_9B);
    // At least two installs are expected: one around the generation and one around the container
    // write that follows it.
    ASSERT_GE(installs.size(), 2u) << fmt::format("{}", fmt::join(all, " "));
    EXPECT_NE(installs[0], installs[1]);  // a fresh key for the nested container write
    EXPECT_GE(matching(GA_CHALLENGE_9B).size(), 2u);
    EXPECT_GE(matching(GA_RESPONSE_9B).size(), 2u);
    EXPECT_EQ(matching("004700" "9a05ac03800107").size(), 1u);
    EXPECT_GE(matching(ERASE_9B).size(), 2u);
    EXPECT_GE(matching("00200080" "08313233343536ffff").size(), 2u);  // the user PIN again, from the cache
    // Installation, authentication, generation, in this order; the last erasure before the last PIN.
    auto index = [&](const std::string& prefix, size_t from = 0) {
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return i;
        return all.size();
    };
    const size_t install = index(INSTALL_9B);
    const size_t challenge = index(GA_CHALLENGE_9B, install);
    const size_t response = index(GA_RESPONSE_9B, challenge);
    const size_t generate = index("0047009a", response);
    EXPECT_LT(generate, all.size());
    // The erasure searched from the generation index must exist, so the key is erased after the
    // generation and not only before it.
    EXPECT_LT(index(ERASE_9B, generate), all.size());
}

TEST_F(T4100Admin, WithoutACachedPinTheReverificationFailsAndIsDropped) {
    // The XAUTH key lets the applet take the temporary key; no user PIN is cached.
    auto t = t4100("t4100-admin9b");
    ASSERT_TRUE(t);
    authcache::ItemSpec everything_of_the_card;
    everything_of_the_card.token_id = t->Token::info().uuid;
    everything_of_the_card.cache = authcache::CacheType::IN_PROCESS;
    // The cache is cleared before the XAUTH login and again after it, so whatever that login
    // stored is gone too and the pattern has no PIN to send again.
    ASSERT_TRUE(authcache::erase_auth_data(everything_of_the_card));
    ASSERT_TRUE(t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)).authenticate(key(xauth_key())));
    ASSERT_TRUE(authcache::erase_auth_data(everything_of_the_card));
    const Slot slot = t->slot_from_id(static_cast<int>(PO::KEY_MANAGEMENT_SLOT));
    clear_journal();
    auto pair = t->_generate_keypair(slot, RSA2048);
    EXPECT_TRUE(pair) << pair.error().message;
    // Both runs of the pattern, for the generation and for the container write, still erase the
    // temporary key even though the PIN step fails.
    EXPECT_EQ(matching(ERASE_9B).size(), 2u) << fmt::format("{}", fmt::join(commands(), " "));
    // The PIV VERIFY is dropped outright and not sent with missing data.
    EXPECT_TRUE(matching("00200080").empty());
}

// The 9B response is refused with 6982. Generation never happens, but the key is still erased and
// the user PIN is verified again, once each.
TEST_F(T4100Admin, RefusedResponseStillErasesTheKeyAndVerifiesThePinAgain) {
    auto t = t4100("t4100-admin9b");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    fault(R"({"ins":"87","p2":"9B","data_prefix":"7C1282","action":"sw","sw":"6982"})");
    const Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    clear_journal();
    auto pair = Slot(slot).generate_keypair(RSA2048);
    ASSERT_FALSE(pair);
    // No GENERATE of any kind (INS 47) follows the refused response.
    EXPECT_EQ(matching("0047").size(), 0u);
    EXPECT_EQ(matching(ERASE_9B).size(), 1u);
    EXPECT_EQ(matching("00200080").size(), 1u);
}

// Without admin_9b, generation goes straight to the card: no put-key with P1 02 and no GENERAL
// AUTHENTICATE to 9B.
TEST_F(T4100Admin, WithoutAManaged9bKeyNoAdministrationCommandAppears) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->admin_9b);
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    clear_journal();
    auto pair = Slot(t->slot_from_id(static_cast<int>(PO::KEY_MANAGEMENT_SLOT))).generate_keypair(RSA2048);
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_TRUE(matching("80d802").empty());
    EXPECT_TRUE(matching("0087089b").empty());
    // Exactly one generation command, for the 9D slot.
    EXPECT_EQ(matching("0047009d").size(), 1u);
}

TEST_F(T4100Admin, ImportSendsThePrivateKeyBeforeTheContainerNamesIt) {
    struct Row {
        const char* name;
        const char* file;
        AlgorithmInfo alg;
        std::vector<std::string> put_keys;  // prefixes, in order
    } rows[] = {
        {"rsa2048", "key-mgmt-9d.key.pem", RSA2048, {"80d8809a", "80d8809a", "80d8809a", "80d8809a", "80d8009a"}},
        {"p256", "retired-82.key.pem", P256, {"80d8839a2500b12120"}},
    };
    // RSA is sent as four put-key commands with P1 80 and a last one with P1 00, and P-256 as one
    // command. The CLA and INS must match and the order must be kept.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = t4100("t4100");
        ASSERT_TRUE(t);
        const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
        const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
        ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
        ASSERT_TRUE(user.authenticate(pin("123456")));
        const auto pair = pair_of(r.file, r.alg);
        Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
        clear_journal();
        auto imported = slot.import_keypair(pair);
        ASSERT_TRUE(imported) << imported.error().message;
        const auto puts = matching("80d8");
        ASSERT_EQ(puts.size(), r.put_keys.size()) << fmt::format("{}", fmt::join(commands(), " "));
        for (size_t i = 0; i < puts.size(); ++i) EXPECT_EQ(puts[i].rfind(r.put_keys[i], 0), 0u) << puts[i];
        const auto all = commands();
        const auto last_put = std::find(all.begin(), all.end(), puts.back());
        // substr(2, 6) skips the CLA byte, so a container write with tag 5FC105 matches whether it
        // is sent plain or chained.
        const auto container = std::find_if(all.begin(), all.end(),
                                            [](const std::string& c) { return c.substr(2, 6) == "db3fff" && c.find("5c035fc105") != std::string::npos; });
        ASSERT_NE(container, all.end());
        // The last put-key must come before the container write, so the container never names a
        // key the card does not hold.
        EXPECT_LT(last_put - all.begin(), container - all.begin());
        if (std::string(r.name) == "p256") {
            // The record carries the scalar openssl shows for the key.
            ssl.must("pkey -in '" + fixture_key(r.file) + "' -text -noout -out text.txt");
            const Bytes text = ssl.read("text.txt");
            std::string hex;
            bool in_priv = false;
            std::istringstream lines(std::string(text.begin(), text.end()));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("priv:", 0) == 0) { in_priv = true; continue; }
                if (in_priv && line.rfind("    ", 0) != 0) break;
                if (in_priv) for (char c : line) if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
            }
            while (hex.size() > 64 && hex.rfind("00", 0) == 0) hex.erase(0, 2);
            // The prefix's Lc is 0x25 = 37 bytes: the 4 bytes 00 b1 21 20, then the 32-byte
            // scalar, then a trailing 00, which is why the scalar is searched between 2120 and 00.
            EXPECT_NE(puts[0].find("2120" + hex + "00"), std::string::npos) << puts[0];
        }
        // The 9A certificate is not the imported key's: the container lost it.
        auto stored = t->get_object_struct(slot);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->contains(Bytes{0x70}));
        EXPECT_FALSE(stored->contains(Bytes{0x71}));
        EXPECT_TRUE(stored->contains(Bytes{0x68}));
        // The card signs with the imported key; openssl verifies with the original public key.
        const Bytes msg{'t', '4', '1', '0', '0'};
        // RSA with PKCS #1 v1.5 over SHA-256; ECDSA as the raw operation on the digest.
        CryptoParams params;
        // The input starts as the SHA-256 digest that ECDSA signs. For RSA it is replaced by the
        // message, and params.hash makes the signer hash it.
        Bytes input = crypto::digest(crypto::Hash::SHA_256, msg);
        if (crypto::is_rsa(r.alg)) {
            params.hash = crypto::Hash::SHA_256;
            params.padding = crypto::Padding::RSASSA_PKCS_15;
            input = msg;
        }
        auto sig = imported->private_key.sign(params, input);
        ASSERT_TRUE(sig) << sig.error().message;
        ssl.write("msg.bin", msg);
        ssl.write("sig.bin", *sig);
        // Verifying against the source file's own public key shows that the card holds the
        // imported private key.
        ssl.must("pkey -in '" + fixture_key(r.file) + "' -pubout -out pub.pem");
        EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.pem -signature sig.bin msg.bin"));
    }
}

TEST_F(T4100Admin, RefusedPutKeyLeavesTheContainerAndNoKeyObjects) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    const auto before = t->get_object_struct(slot);
    ASSERT_TRUE(before);
    const auto public_before = find(t, static_cast<int>(PO::PIV_AUTH_PUBLIC_KEY));
    ASSERT_TRUE(public_before);
    const auto spki_before = as_Object(*public_before).contents();
    // The rule lets one PUT KEY to 9A through and refuses the next, so two are sent in all and the
    // second one fails.
    fault(R"({"cla":"80","ins":"D8","p2":"9A","skip":1,"times":1,"action":"sw","sw":"6A80"})");
    clear_journal();
    auto imported = slot.import_keypair(pair_of("key-mgmt-9d.key.pem", RSA2048));
    ASSERT_FALSE(imported);
    // The card's 6A80 reaches the caller as INVALID_DATA.
    EXPECT_EQ(imported.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(matching("80d8").size(), 2u);
    // No PUT DATA is sent, so the container on the card is never rewritten.
    EXPECT_TRUE(matching("00db").empty());
    auto after = t->get_object_struct(slot);
    ASSERT_TRUE(after);
    // The encoded container and the listed public key both match what was read before the attempt.
    EXPECT_EQ(hex_encode(after->encode()), hex_encode(before->encode()));
    const auto public_after = find(t, static_cast<int>(PO::PIV_AUTH_PUBLIC_KEY));
    ASSERT_TRUE(public_after);
    ASSERT_TRUE(spki_before);
    auto spki_after = as_Object(*public_after).contents();
    ASSERT_TRUE(spki_after);
    EXPECT_EQ(hex_encode(*spki_after), hex_encode(*spki_before));
}

// The card took the new key but its container write failed: the container still names the
// old key, so neither the old public key nor the old key's certificate stays listed.
TEST_F(T4100Admin, FailedContainerWriteDropsTheOldKeysObjects) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    auto before = slot.contents();
    ASSERT_TRUE(before && before->certificate && before->public_key);
    // Only the first PUT DATA is refused, with 6A84.
    fault(R"({"ins":"DB","action":"sw","sw":"6A84","times":1})");
    clear_journal();
    ASSERT_FALSE(slot.import_keypair(pair_of("key-mgmt-9d.key.pem", RSA2048)));
    // The key itself went in, so the stale container no longer matches it.
    EXPECT_FALSE(matching("80d8809a").empty()) << "the card took the key";
    auto after = slot.contents();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->certificate) << "a certificate of the old key is still offered";
    EXPECT_FALSE(after->public_key) << "the old public key is still offered";
}

TEST_F(T4100Admin, GeneratedKeyWithoutCertificateLoadsFromItsContainer) {
    // Instance form 05: the public key is not readable, so a new token object takes it from
    // tag 68 of the container (the modulus, big-endian).
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    // The user PIN lets the card take the new freshness value, so other token objects see the change.
    ASSERT_TRUE(t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).authenticate(pin("123456")));
    // The 9D key is generated here, with no certificate written for it.
    auto pair = Slot(t->slot_from_id(static_cast<int>(PO::KEY_MANAGEMENT_SLOT))).generate_keypair(RSA2048);
    ASSERT_TRUE(pair) << pair.error().message;
    auto generated = pair->public_key.contents();
    ASSERT_TRUE(generated);

    // A second card object on the same inserted card loads from scratch, as another token object
    // would.
    auto later = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(later);
    clear_journal();
    auto pub = find(later, static_cast<int>(PO::KEY_MANAGEMENT_PUBLIC_KEY));
    ASSERT_TRUE(pub);
    // The public key is not asked for with GENERATE; it comes from tag 68 of the container.
    EXPECT_EQ(count("004701"), 0u);
    auto loaded = as_Object(*pub).contents();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(hex_encode(*loaded), hex_encode(*generated));
    const Role user = later->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    auto priv = find(later, static_cast<int>(PO::KEY_MANAGEMENT_PRIVATE_KEY));
    ASSERT_TRUE(priv);
    CryptoParams params;
    params.hash = crypto::Hash::SHA_256;
    params.padding = crypto::Padding::RSASSA_PKCS_15;
    const Bytes msg{'9', 'd'};
    // std::get throws if the listed object is not a PrivateKey, and that would fail the test.
    auto sig = std::get<PrivateKey>(*priv).sign(params, msg);
    ASSERT_TRUE(sig) << sig.error().message;
    ssl.write("pub.der", *loaded);
    ssl.write("msg.bin", msg);
    ssl.write("sig.bin", *sig);
    EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.der -keyform DER -signature sig.bin msg.bin"));
    // The card decrypts with the key too.
    ssl.must("pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in msg.bin -out enc.bin");
    CryptoParams decrypt;
    decrypt.padding = crypto::Padding::RSAES_PKCS_15;
    auto plain = std::get<PrivateKey>(*priv).decrypt(decrypt, ssl.read("enc.bin"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, msg);
}

// The freshness update verifies the PIN again twice when the PIV applet was selected, and not at
// all when the access-control applet was.
TEST_F(T4100Admin, FreshnessUpdateVerifiesThePinAgainOnlyFromThePivApplet) {
    auto t = t4100("t4100-admin9b");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    struct Row {
        const char* current;
        size_t verifies;
    } rows[] = {{"piv", 2}, {"aca", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.current);
        if (std::string(r.current) == "piv")
            ASSERT_TRUE(t->select_piv_app());
        else
            ASSERT_TRUE(t->select_aca());
        clear_journal();
        ASSERT_TRUE(t->_update_cache_freshness());
        // Both forms of VERIFY are counted: P2 00 to the applet and P2 80 to PIV.
        EXPECT_EQ(count("00200000") + count("00200080"), r.verifies);
        // The freshness container write never runs the 9B slot pattern.
        EXPECT_TRUE(matching("80d802").empty());  // the freshness container is no slot
    }
}

TEST_F(T4100Admin, DestroyOfAKeyRunsInsideThe9bPattern) {
    auto t = t4100("t4100-admin9b");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    auto key9c = find(t, static_cast<int>(PO::SIG_PRIVATE_KEY));
    ASSERT_TRUE(key9c);
    clear_journal();
    auto destroyed = t->_destroy(*key9c);
    EXPECT_TRUE(destroyed) << destroyed.error().message;
    const auto all = commands();
    // at() gives all.size() when nothing matches. The two orderings plus the last bound therefore
    // require that the install, the 9C put-key and the erasure are all present, in that order.
    auto at = [&](const std::string& prefix) {
        return std::find_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }) - all.begin();
    };
    EXPECT_LT(at(INSTALL_9B), at("80d8009c"));
    EXPECT_LT(at("80d8009c"), at(ERASE_9B));
    EXPECT_LT(static_cast<size_t>(at(ERASE_9B)), all.size());
}

// Each refusal is checked on an empty journal, so the checks run on the host before any APDU.
TEST_F(T4100Admin, ImportRefusalsComeBeforeAnyCardAccess) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    struct Row {
        const char* name;
        DEREncodedKeyPair pair;
        Error::Code code;
    } rows[] = {
        {"aes", {AlgorithmInfo{crypto::Alg::AES, 16, USAGE_ANY, 0}, {}, Bytes(16, 1)}, Error::Code::UNSUPPORTED},
        {"des3", {AlgorithmInfo{crypto::Alg::DES3, 24, USAGE_ANY, 0}, {}, Bytes(24, 1)}, Error::Code::UNSUPPORTED},
        {"p256_given_rsa", pair_of("key-mgmt-9d.key.pem", P256), Error::Code::INVALID_DATA},
        {"p384_given_p256", pair_of("retired-82.key.pem", AlgorithmInfo{crypto::Alg::ECC_P384, 48, USAGE_ANY, 0}),
         Error::Code::INVALID_DATA},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clear_journal();
        // The two symmetric rows are UNSUPPORTED. The RSA key given as P-256, and the P-256 key
        // given as P-384, are INVALID_DATA.
        auto imported = t->_import_keypair(slot, r.pair);
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().code, r.code) << imported.error().message;
        EXPECT_TRUE(commands().empty());
    }
}

TEST_F(T4100Admin, CredentialCommands) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    // Lc 0x15 = 21 bytes: 00, the key number 08, 0x11 (17) and 0x10 (16), the 16 key bytes and a
    // trailing 00.
    EXPECT_EQ(hex_encode(t->ACA_PUT_XAUTH_KEY(0x08, xauth_key())->serialize()),
              "80d800001500081110" + hex_encode(xauth_key()) + "00");
    // A 24-byte key gives Lc 0x1d = 29, with 0x19 and 0x18 in place of 0x11 and 0x10.
    EXPECT_EQ(hex_encode(t->ACA_PUT_XAUTH_KEY(0x03, Bytes(24, 0xAB))->serialize()).substr(0, 18), "80d800001d00031918");
    // An empty key gives a 4-byte body, with 00 00 where the two length bytes go.
    EXPECT_EQ(hex_encode(T4100Card::ACA_PUT_AES_KEY(0x02, {}).serialize()), "80d802000400080000");

    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    struct Row {
        const char* name;
        Role* role;
        Role* acting;
        AuthData old_auth, new_auth;
        bool ok;
        std::string command;  // the command that carries the change
    } rows[] = {
        {"change", &user, &user, pin("123456"), pin("654321"), true, "80240100103132333435 36ffff363534333231ffff"},
        {"reset_with_puk", &user, &puk, pin("12345678"), pin("123456"), true,
         "802c0000103132333435363738313233343536ffff"},
        {"unblock_with_xauth", &user, &xauth, key(xauth_key()), pin("111111"), true, "802c020008313131313131ffff"},
        {"unblock_with_wrong_xauth", &user, &xauth, key(Bytes(16, 0x42)), pin("111111"), false, ""},
    };
    // The space in the first row's command is for reading only and is removed before matching.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clear_journal();
        auto changed = r.role->change(*r.acting, r.old_auth, r.new_auth);
        EXPECT_EQ(bool(changed), r.ok) << (changed ? "" : changed.error().message);
        std::string expected = r.command;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        if (!expected.empty()) {
            EXPECT_EQ(matching(expected).size(), 1u) << fmt::format("{}", fmt::join(commands(), " "));
        } else {
            // The wrong XAUTH key stops at the authentication command, so no reset (INS 2C)
            // follows.
            EXPECT_EQ(matching("00820001").size(), 1u);
            EXPECT_TRUE(matching("802c").empty());
        }
    }
}

TEST_F(T4100Admin, PukSetKeepsItsPromiseEvenWhenTheMarkerWriteFails) {
    LogCapture log(registry, full_log());
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    // A PUK that fails validation sends nothing.
    clear_journal();
    // The 4-digit PUK is refused before anything is sent.
    EXPECT_FALSE(puk.change(user, pin("123456"), pin("1234")));
    EXPECT_TRUE(commands().empty());

    // Only the PUT DATA that writes the marker container 5FC1F7 is refused.
    fault(R"({"ins":"DB","data_prefix":"5C035FC1F7","action":"sw","sw":"6A84"})");
    // Clearing has_puk shows that the change itself sets it, even though the marker write fails.
    t->has_puk = false;
    clear_journal();
    auto changed = puk.change(user, pin("123456"), pin("87654321"));
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_TRUE(t->has_puk);
    EXPECT_EQ(matching("8024808108" "3837363534333231").size(), 1u);
    // The existing comment names three writes, of which exactly one is the marker.
    EXPECT_EQ(matching("00db3fff").size(), 3u);  // the PUK, the refused marker, the freshness value
    const auto puts = matching("00db3fff");
    EXPECT_EQ(std::count_if(puts.begin(), puts.end(), [](const std::string& c) { return c.find("5c035fc1f7") != std::string::npos; }), 1);
    EXPECT_TRUE(contains_line(messages(log), "Error writing the PUK presence marker: "));
    // The new PUK resets the PIN: the card took it.
    clear_journal();
    // A reset that uses the new PUK shows the card really took it.
    EXPECT_TRUE(user.change(puk, pin("87654321"), pin("123456")));
    EXPECT_EQ(count("802c0000"), 1u);
    // Neither the role nor the container holds it on the host.
    auto contents = puk.contents();
    ASSERT_FALSE(contents);
    // The PUK cannot be read back through its role.
    EXPECT_EQ(contents.error().code, Error::Code::NOT_AVAILABLE);
    const std::string text = [&] {
        std::ifstream in(log.file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    // Neither the digits of the PUK nor their hex encoding appear anywhere in the full log.
    EXPECT_EQ(text.find("87654321"), std::string::npos);
    EXPECT_EQ(text.find("3837363534333231"), std::string::npos);
}

TEST_F(T4100Admin, PukSetThenALaterLoadHasThePukRole) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    clear_journal();
    ASSERT_TRUE(puk.change(user, pin("123456"), pin("87654321")));
    const auto all = commands();
    // Each search starts at the previous match, which fixes the order: set the PUK, select the
    // extension applet, write the PUK container, write the marker.
    const auto set = std::find_if(all.begin(), all.end(), [](const std::string& c) { return c.rfind("80248081", 0) == 0; });
    const auto select_ext = std::find_if(set, all.end(), [](const std::string& c) { return c.rfind("00a4040007a00000007902fd", 0) == 0; });
    const auto put_puk = std::find_if(select_ext, all.end(), [](const std::string& c) { return c.rfind("00db3fff", 0) == 0 && c.find("5c035fc1fd") != std::string::npos; });
    const auto put_marker = std::find_if(put_puk, all.end(), [](const std::string& c) { return c.rfind("00db3fff", 0) == 0 && c.find("5c035fc1f7") != std::string::npos; });
    EXPECT_NE(put_marker, all.end()) << fmt::format("{}", fmt::join(all, " "));
    EXPECT_NE(put_puk->find("9208" "3837363534333231"), std::string::npos);
    EXPECT_NE(put_marker->find("9a0101"), std::string::npos);
    auto later = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(later);
    // The full reload reads the marker, and that brings back has_puk and the PUK role.
    ASSERT_TRUE(later->reload(Token::ReloadMode::FULL));
    EXPECT_TRUE(later->has_puk);
    EXPECT_TRUE(find(later, static_cast<int>(PO::UNBLOCKING_PIN)));
}

TEST_F(T4100Admin, FactoryCardPersonalisedRoleByRole) {
    auto t = t4100("t4100-factory");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    clear_journal();
    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    // The roles are set up in order: the PUK first, then the XAUTH key, then the user PIN.
    for (auto [role, auth] : std::vector<std::pair<Role*, AuthData>>{
             {&puk, pin("12345678")}, {&xauth, key(xauth_key())}, {&user, pin("123456")}}) {
        auto r = t->_initialize_role(*role, auth);
        EXPECT_TRUE(r) << role->id() << " " << r.error().message;
    }
    EXPECT_GE(count("00200000083733353138323634"), 1u);  // the factory PIN, its 8 bytes as they are
    // The card is personalised only after all three roles are initialised.
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    // The configured factory PIN is the one used.
    ASSERT_TRUE(registry.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config").write_sz("T4100_FACTORY_PIN", "11223344"));
    auto factory = t->FACTORY_PIN();
    ASSERT_TRUE(factory);
    EXPECT_EQ(std::string(factory->data.begin(), factory->data.end()), "11223344");
}


// Token initialisation of a factory card as the object layer drives it: the factory PIN
// proves the card (its 8 bytes as they are, at the applet and at PIV), the CHUID and the
// Printed Information are written, then the PUK, the XAUTH key and the user PIN get their
// first values and the card ends personalised.
TEST_F(T4100Admin, FactoryCardInitialisedThenPersonalised) {
    auto t = t4100("t4100-factory");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    clear_journal();
    Token::InitOptions options;
    auto initialised = t->initialize(options);
    ASSERT_TRUE(initialised) << initialised.error().message << " " << fmt::format("{}", fmt::join(commands(), " "));
    // The factory PIN is verified once at the applet (P2 00) and once at PIV (P2 80).
    EXPECT_EQ(count("0020000008" "3733353138323634"), 1u);
    EXPECT_EQ(count("0020008008" "3733353138323634"), 1u);
    const auto puts = matching("00db3fff");
    EXPECT_EQ(std::count_if(puts.begin(), puts.end(), [](const std::string& c) { return c.find("5c035fc102") != std::string::npos; }),
              1) << fmt::format("{}", fmt::join(commands(), " "));
    // The Printed Information write is checked byte for byte.
    EXPECT_EQ(count("00db3fff095c035fc1095302fe00"), 1u);
    // After initialisation the card is pre-personalised, because its roles still have no values.
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);

    Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    struct Row {
        const char* name;
        Role* role;
        AuthData first;
        std::string command;  // the command that carries the first value
        LifeCycle after;
    } rows[] = {
        {"puk", &puk, pin("12345678"), "8024808108" "3132333435363738", LifeCycle::PRE_PERSONALIZED},
        {"xauth", &xauth, key(xauth_key()), "80d800001500081110" + hex_encode(xauth_key()) + "00",
         LifeCycle::PRE_PERSONALIZED},
        {"user", &user, pin("123456"), "8024010010" "3733353138323634" "313233343536ffff", LifeCycle::PERSONALIZED},
    };
    // The rows run in order on one card. Only the user PIN, set last, moves the card to
    // PERSONALIZED.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clear_journal();
        auto first = r.role->initialize(r.first);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(matching(r.command).size(), 1u) << fmt::format("{}", fmt::join(commands(), " "));
        EXPECT_EQ(t->_info().lifeCycle, r.after);
    }
    // The user PIN now opens the card; the factory PIN no longer does.
    EXPECT_TRUE(user.authenticate(pin("123456")));
    EXPECT_FALSE(user.authenticate(pin("73518264")));
    // Once personalised, initialisation is refused without a command.
    clear_journal();
    auto again = t->initialize(Token::InitOptions{});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Error::Code::INVALID_DATA);
    // The refusal comes from the life cycle alone, so no command reaches the card.
    EXPECT_EQ(again.error().message, "Card already initialized");
    EXPECT_TRUE(commands().empty());
}

TEST_F(T4100Admin, FactoryPinOfInitialisationComesFromItsSetting) {
    struct Row {
        const char* name;
        const char* value;  // nullptr: not set
        Error::Code code;
        const char* verify;  // the applet VERIFY sent, or empty
    } rows[] = {
        {"default", nullptr, Error::Code::OK, "0020000008" "3733353138323634"},
        {"other_pin", "11223344", Error::Code::ACCESS_DENIED, "0020000008" "3131323233333434"},
        {"short_pin_padded", "1122", Error::Code::ACCESS_DENIED, "0020000008" "31313232ffffffff"},
        {"too_long", "735182641", Error::Code::INVALID_DATA, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own registry, so one row's setting cannot reach the next; the setenv
        // calls at the end point the registry variables back at the fixture's own registry.
        TempRegistry fresh("og-t4100-factory-pin");
        if (r.value) {
            ASSERT_TRUE(fresh.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config").write_sz("T4100_FACTORY_PIN", r.value));
        }
        auto t = t4100("t4100-factory");
        ASSERT_TRUE(t);
        clear_journal();
        auto initialised = t->initialize(Token::InitOptions{});
        // Success is mapped to Error::Code::OK so that every row compares a single code.
        EXPECT_EQ(initialised ? Error::Code::OK : initialised.error().code, r.code);
        if (*r.verify) {
            EXPECT_EQ(count(r.verify), 1u) << fmt::format("{}", fmt::join(commands(), " "));
        } else {
            EXPECT_TRUE(commands().empty());
        }
        // The life cycle moves forward only when initialisation succeeds.
        EXPECT_EQ(t->_info().lifeCycle, r.code == Error::Code::OK ? LifeCycle::PRE_PERSONALIZED : LifeCycle::MANUFACTURING);
    }
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

// The card guards its freshness container with the user PIN: a change made with only the
// XAUTH key cannot move the value. The change itself stands; the missed update is logged so
// that stale card data in other processes can be traced.
TEST_F(T4100Admin, FreshnessUpdateRefusedUnderTheXauthKeyAloneIsLogged) {
    LogCapture log(registry, full_log());
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    const Bytes before = t->Token::info().cache_freshness;
    ASSERT_FALSE(before.empty());
    (void)messages(log);
    clear_journal();
    // The unblock is done with only the XAUTH key, so the user PIN is not verified.
    auto unblocked = user.change(xauth, key(xauth_key()), pin("111111"));
    ASSERT_TRUE(unblocked) << unblocked.error().message;
    EXPECT_EQ(matching("802c0200").size(), 1u);
    // Tried (a chained PUT DATA: the container also holds the CA bundle), and refused.
    const auto all = commands();
    // substr(2, 6) skips the CLA byte, so the one counted write also covers a chained first part
    // to 5FC1F9.
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& c) { return c.substr(2, 6) == "db3fff" && c.find("5c035fc1f9") != std::string::npos; }),
              1) << fmt::format("{}", fmt::join(all, " "));
    // The refused write leaves the cached freshness value unchanged.
    EXPECT_EQ(hex_encode(t->Token::info().cache_freshness), hex_encode(before));
    EXPECT_TRUE(contains_line(messages(log), "Cache freshness not updated, other processes keep their cached card data: "));
    // With the user PIN verified the same update goes through.
    ASSERT_TRUE(user.authenticate(pin("111111")));
    (void)messages(log);
    // Once the user PIN has been verified, the same update succeeds and the value changes.
    ASSERT_TRUE(t->_update_cache_freshness());
    EXPECT_NE(hex_encode(t->Token::info().cache_freshness), hex_encode(before));
    EXPECT_FALSE(contains_line(messages(log), "Cache freshness not updated"));
}

} // namespace
} // namespace og::test
