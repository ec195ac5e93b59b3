// PIVCard through the machine's pcscd with og-cardsim in "Virtual PCD 00 00": the main
// roads (construction, discovery, login, signatures, decryption and key agreement, key
// generation, import, cache) checked against the card's journal and openssl.
#include <gtest/gtest.h>

#include <chrono>

#include "config/cache_registry.h"
#include "common/compression.h"
#include "common/uuid.h"
#include "middleware/reader/screader.h"
#include "platform/pcsc.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/openssl.h"
#include "support/simulator.h"
#include "support/temp_registry.h"
#include "support/test_piv_card.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
using PO = piv::Object;
using Cache = PIVCard::UsePIVCache;
namespace pcsc = platform::pcsc;

// Resolves a name under the card simulator's fixtures directory in the source tree given by
// OG_SOURCE_DIR, so the paths passed to openssl do not depend on the working directory.
std::string fixture_file(const std::string& name) {
    return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/" + name;
}

// Opens a fresh pcsc-lite context for each query. A failed context counts as no reader present.
// The result of get_status_change is not checked, so only the event state it leaves in st decides.
// The context is released before the answer is read.
bool reader0_present() {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{READER0, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

// The PIN goes in as the text's bytes with no padding. For example, "123456" gives 31 32 33 34 35
// 36, and any padding seen on the wire is added further down.
AuthData pin(const std::string& text) { return AuthData{AuthData::Type::PIN, Bytes(text.begin(), text.end())}; }

// Fetches a card object by its piv::Object id and takes alternative T of the returned variant. A
// wrong type throws std::bad_variant_access, which fails the test.
template <typename T>
T obj(const std::shared_ptr<TestPIVCard>& c, PO o) {
    return std::get<T>(c->object_from_id(static_cast<int>(o)));
}

// One simulator in reader 0 for the test, and the card object over it.
class PIVPcscd : public ::testing::Test {
protected:
    // First waits for reader 0 to be empty, so a card left by an earlier test or round is not
    // taken for the new one. Then it starts the fixture and waits for the new card to show up.
    // Each wait gets up to 30 seconds, and extra is passed on to Simulator unchanged.
    void start(const std::string& fixture, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(eventually([] { return !reader0_present(); }, 30s));
        sim = std::make_unique<Simulator>(fixture, 0, extra);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(eventually(reader0_present, 30s));
    }
    // The card and reader are dropped before the simulator stops, so their handles go first. Tests
    // that run several fixtures call this themselves between rounds, and the framework calls it
    // again at the end. The closing wait for an empty reader is not asserted.
    void TearDown() override {
        card.reset();
        rdr.reset();
        if (sim) sim->stop();
        (void)eventually([] { return !reader0_present(); }, 5s);
    }
    // Lists the readers once and keeps the one named READER0. It returns null if the listing fails
    // or no reader has that name. Later calls return the kept object.
    std::shared_ptr<SCReader> reader() {
        if (rdr) return rdr;
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER0) rdr = r;
        return rdr;
    }
    // Each call replaces the fixture's card, so login() and the other helpers act on the newest
    // one. The persistent PIV cache stays off unless the test asks for it.
    std::shared_ptr<TestPIVCard> make(Cache cache = Cache::DISABLED) {
        card = std::make_shared<TestPIVCard>(reader(), cache);
        return card;
    }
    std::vector<std::string> commands() { return sim->hex_commands(); }
    // Pass the value to since() to see only the commands sent after this point.
    size_t mark() { return commands().size(); }
    // The commands after the mark, SELECTs left out (a new transaction selects again).
    std::vector<std::string> since(size_t m) {
        auto all = commands();
        std::vector<std::string> out;
        // rfind at position 0 is a prefix test. "00a404" is SELECT by name, so every reselect is
        // dropped wherever it falls in the journal.
        for (size_t i = m; i < all.size(); ++i)
            if (all[i].rfind("00a404", 0) != 0) out.push_back(all[i]);
        return out;
    }
    // Loads the object list before looking for roles. Every role marked default is authenticated
    // with the code, so a card without a default role passes with no VERIFY at all.
    void login(const std::string& code = "123456") {
        (void)card->objects();
        for (auto& r : card->objects<Role>())
            if (r.is_default()) {
                ASSERT_TRUE(r.authenticate(pin(code)));
            }
    }

    // Declared before the card members, so it is constructed before them and destroyed after them.
    TempRegistry registry{"og-piv-pcscd"};
    std::unique_ptr<Simulator> sim;
    std::shared_ptr<SCReader> rdr;
    std::shared_ptr<TestPIVCard> card;
    // must() stops the test when an openssl command fails; run() returns the outcome so the test
    // can check it.
    OpenSSL ssl;
};

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST_F(PIVPcscd, TypicalConstructionAndDiscovery) {
    start("typical");
    // The card is built inside one explicit transaction. After the PIV SELECT, the test expects
    // exactly three GET DATA reads in this order: 5fc107, 7e and 5fc102.
    ASSERT_TRUE(reader()->begin_transaction());
    auto c = make();
    ASSERT_TRUE(reader()->end_transaction());
    EXPECT_EQ(c->Token::info().label, "Orvane PIV Test Card");
    auto cmds = commands();
    // The SELECT carries Lc 0b for the 11-byte PIV AID and ends with Le 00.
    auto at = std::find(cmds.begin(), cmds.end(), "00a404000b" + hex(piv::PIV_AID) + "00");
    ASSERT_NE(at, cmds.end());
    // At least four entries from the SELECT on, so at[1] to at[3] exist.
    ASSERT_GE(cmds.end() - at, 4);
    EXPECT_EQ(at[1], "00cb3fff055c035fc10700");
    EXPECT_EQ(at[2], "00cb3fff035c017e00");
    EXPECT_EQ(at[3], "00cb3fff055c035fc10200");

    const auto m = mark();
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    std::set<std::string> tags;
    for (const auto& s : since(m))
        if (starts(s, "00cb3fff")) tags.insert(s.substr(14, s.size() - 16));
    // A set, so an object read twice counts once. The stale reload must touch 36 distinct objects.
    EXPECT_EQ(tags.size(), 36u);

    // The expected values come from openssl: the certificate in DER, and its public key as DER
    // SubjectPublicKeyInfo.
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out 9a.der");
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -pubkey -noout -out 9a.pub.pem");
    ssl.must("pkey -pubin -in 9a.pub.pem -outform DER -out 9a.pub.der");
    EXPECT_EQ(*obj<Certificate>(c, PO::PIV_AUTH_CERT).contents(), ssl.read("9a.der"));
    EXPECT_EQ(*obj<PublicKey>(c, PO::PIV_AUTH_PUBLIC_KEY).contents(), ssl.read("9a.pub.der"));
}

TEST_F(PIVPcscd, LoginAndRsaSignature) {
    start("typical");
    make();
    (void)card->objects();
    auto m = mark();
    login();
    // VERIFY for reference 80 with the digits in ASCII, padded with two FF bytes to eight:
    // "123456" becomes 313233343536ffff, followed by Le 00.
    EXPECT_EQ(since(m), std::vector<std::string>{"0020008008313233343536ffff00"});

    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    const Bytes msg = bytes_of("signed through pcscd");
    m = mark();
    auto sig = obj<PrivateKey>(card, PO::PIV_AUTH_PRIVATE_KEY).sign(p, msg);
    ASSERT_TRUE(sig);
    auto cmds = since(m);
    // The signing input is sent as a chained GENERAL AUTHENTICATE (class 10, then 00, for key 9a).
    // It ends with a GET RESPONSE for the 8 bytes the card still holds.
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_TRUE(starts(cmds[0], "1087079afa"));
    EXPECT_TRUE(starts(cmds[1], "0087079a10"));
    EXPECT_EQ(cmds[1].substr(cmds[1].size() - 2), "00");
    EXPECT_EQ(cmds[2], "00c0000008");
    ssl.write("msg.bin", msg);
    ssl.write("sig.bin", *sig);
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -pubkey -noout -out pub.pem");
    // openssl hashes msg with SHA-256 itself, matching the hash named in the card's parameters.
    EXPECT_TRUE(ssl.run("dgst -sha256 -verify pub.pem -signature sig.bin msg.bin"));
}

TEST_F(PIVPcscd, EcdsaWithPinAlways) {
    for (const auto& [fixture, cert_or_key] : std::vector<std::pair<std::string, std::string>>{
             {"typical", "keys/signature-9c.key.pem"}, {"piv-variants", "keys/variants-9c-p384.key.pem"}}) {
        SCOPED_TRACE(fixture);
        start(fixture);
        make();
        login();
        // The card signs the digest as it is (the raw operation).
        const Bytes msg = bytes_of("ecdsa");
        const auto m = mark();
        // Default CryptoParams and a digest computed here. openssl's verify below hashes msg
        // again, so the check passes only if the card signed the digest exactly as given.
        auto sig = obj<PrivateKey>(card, PO::SIG_PRIVATE_KEY).sign(CryptoParams{}, crypto::digest(crypto::Hash::SHA_256, msg));
        ASSERT_TRUE(sig) << error_text(sig.error());
        auto cmds = since(m);
        ASSERT_GE(cmds.size(), 2u);
        // A VERIFY (P2 00 or 80) comes just before the GENERAL AUTHENTICATE.
        EXPECT_TRUE(starts(cmds[cmds.size() - 2], "00200000") || starts(cmds[cmds.size() - 2], "00200080"));
        EXPECT_TRUE(starts(cmds.back(), "0087"));
        ssl.write("msg.bin", msg);
        ssl.write("sig.bin", *sig);
        ssl.must("pkey -in " + fixture_file(cert_or_key) + " -pubout -out ecpub.pem");
        EXPECT_TRUE(ssl.run("dgst -sha256 -verify ecpub.pem -signature sig.bin msg.bin"));
        // Run by hand so the next fixture starts with an empty reader and a new card object.
        TearDown();
    }
}

TEST_F(PIVPcscd, ShortRsa1024Signature) {
    start("piv-variants");
    make();
    login();
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    const auto m = mark();
    ASSERT_TRUE(obj<PrivateKey>(card, PO::PIV_AUTH_PRIVATE_KEY).sign(p, bytes_of("x")));
    auto cmds = since(m);
    ASSERT_EQ(cmds.size(), 1u);
    // A 1024-bit key takes P1 06, and its 136-byte input (Lc 88) fits in one short command, so
    // there is no chaining and no GET RESPONSE.
    EXPECT_TRUE(starts(cmds[0], "0087069a88"));
}

TEST_F(PIVPcscd, DecryptionAndKeyAgreement) {
    start("typical");
    make();
    login();
    auto key = obj<PrivateKey>(card, PO::KEY_MANAGEMENT_PRIVATE_KEY);
    ssl.must("pkey -in " + fixture_file("keys/key-mgmt-9d.key.pem") + " -pubout -out 9d.pub.pem");
    ssl.write("plain.bin", bytes_of("decrypt me"));
    ssl.must("pkeyutl -encrypt -pubin -inkey 9d.pub.pem -in plain.bin -out p15.bin");
    ssl.must("pkeyutl -encrypt -pubin -inkey 9d.pub.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
             "-pkeyopt rsa_mgf1_md:sha256 -in plain.bin -out oaep.bin");
    CryptoParams p15;
    p15.padding = crypto::Padding::RSAES_PKCS_15;
    // PKCS#1 v1.5 and OAEP with SHA-256 and MGF1 must both recover the same plaintext.
    EXPECT_EQ(*key.decrypt(p15, ssl.read("p15.bin")), bytes_of("decrypt me"));
    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    oaep.hash = crypto::Hash::SHA_256;
    oaep.mgf = crypto::Mgf::MGF1;
    EXPECT_EQ(*key.decrypt(oaep, ssl.read("oaep.bin")), bytes_of("decrypt me"));
    TearDown();

    start("piv-variants");
    make();
    login();
    ssl.ec_key("peer", "P-256");
    const auto spki = ssl.read("peer.pub.der");
    // The last 65 bytes of a P-256 SubjectPublicKeyInfo are the uncompressed point: 04, then X and
    // Y of 32 bytes each.
    const Bytes point(spki.end() - 65, spki.end());
    // Decrypting a peer point with the key-management EC key gives the shared secret, which is
    // compared with openssl's derive.
    auto secret = card->_decrypt(obj<PrivateKey>(card, PO::KEY_MANAGEMENT_PRIVATE_KEY), {}, point);
    ASSERT_TRUE(secret);
    ssl.must("pkeyutl -derive -inkey " + fixture_file("keys/variants-9d-p256.key.pem") +
             " -peerkey peer.pub.pem -out secret.bin");
    EXPECT_EQ(*secret, ssl.read("secret.bin"));
}

TEST_F(PIVPcscd, GenerateAndImport) {
    start("empty");
    make();
    login();
    auto slot = obj<Slot>(card, PO::KEY_MANAGEMENT_SLOT);
    auto m = mark();
    auto pair = slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_SIGN, 0});
    ASSERT_TRUE(pair);
    auto cmds = since(m);
    ASSERT_GE(cmds.size(), 3u);
    ASSERT_GE(cmds.size(), 5u);
    // GENERATE ASYMMETRIC KEY PAIR for slot 9d with template ac 03 80 01 07, asking for RSA 2048.
    EXPECT_EQ(cmds[0], "0047009d05ac0380010700");
    EXPECT_EQ(cmds[1], "00c000000e");  // the rest of the 270-byte answer
    // The container 5fc10b is read before the new key is written into it.
    EXPECT_EQ(cmds[2], "00cb3fff055c035fc10b00");
    // The container write goes in pieces: 5C 03 5F C1 0B 53 82 01 08 68 82 01 00 ...
    EXPECT_TRUE(starts(cmds[3], "10db3fff"));
    // substr(10, 26) skips the 4-byte header and the Lc (10 hex digits) and takes the next 13
    // bytes.
    EXPECT_EQ(cmds[3].substr(10, 26), "5c035fc10b538201086882" "0100");
    EXPECT_EQ(cmds.back().substr(cmds.back().size() - 10), "7202020000");

    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    auto sig = pair->private_key.sign(p, bytes_of("m"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pair->public_key.verify(p, bytes_of("m"), *sig));
    const auto spki = *pair->public_key.contents();
    // After the reload, the public key read back from the card must match the one returned by
    // generation.
    ASSERT_TRUE(card->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(*obj<PublicKey>(card, PO::KEY_MANAGEMENT_PUBLIC_KEY).contents(), spki);

    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out 9a.der");
    // Imports the 9a certificate into the card-auth slot; after a reload it must read back byte
    // for byte.
    ASSERT_TRUE(obj<Slot>(card, PO::CARD_AUTH_SLOT).import_certificate(ssl.read("9a.der")));
    ASSERT_TRUE(card->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(*obj<Certificate>(card, PO::CARD_AUTH_CERT).contents(), ssl.read("9a.der"));
}

TEST_F(PIVPcscd, PersistentCacheAcrossCardObjects) {
    start("typical");
    make(Cache::ENABLED);
    (void)card->objects();
    const auto uuid = card->Token::info().uuid;
    // The cache entry is keyed by the token's UUID bytes and PIV_CACHE_LABEL, and it must exist
    // after the first full load.
    ASSERT_TRUE(cache::get(uuid_to_bytes(uuid), cache::make_key(uuid, PIVCard::PIV_CACHE_LABEL)));
    card.reset();
    const auto m = mark();
    make(Cache::ENABLED);
    (void)card->objects();
    // A vector, so both order and repeats are checked.
    std::vector<std::string> tags;
    for (const auto& s : since(m))
        if (starts(s, "00cb3fff")) tags.push_back(s.substr(14, s.size() - 16));
    // The objects that need the PIN (printed information, facial image) never reach the
    // cache, so each load asks the card for them again.
    EXPECT_EQ(tags, (std::vector<std::string>{"5fc107", "7e", "5fc102", "5fc123", "5fc109", "5fc108"}));
}

} // namespace
} // namespace og::test
