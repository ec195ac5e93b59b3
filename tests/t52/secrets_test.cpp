// With logging at its most verbose, a run of logins, PIN changes, an unblock with the unlock
// code, an XAUTH key change, a decryption and a key import leaves no secret in the log file
// or the card-answer caches: not as text, not as hex in either case.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "support/openssl.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

// Upper-cases a hex string so a secret is searched for in both hex cases. The cast to unsigned
// char keeps toupper defined for bytes above 0x7F.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

TEST_F(T52Cred, SecretsStayOutOfTheLog) {
    // The most verbose level: every APDU, entry and exit line.
    ASSERT_TRUE(registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", 0));
    log.set_enabled(true);
    OpenSSL ssl;
    // Creates the key pair later read as imported.pub.der and imported.der for the key import.
    ssl.rsa_key("imported", 2048);
    const auto cert = (cardsim::resolve_fixture("t52").parent_path() / "keys" / "t52-key-a.crt.pem").string();
    // Extracts the public key of the fixture's key A, so that OpenSSL can encrypt data which only
    // the card's key can decrypt.
    ssl.must("x509 -pubkey -noout -in '" + cert + "' -out pub.pem");

    auto j = resolved_fixture("t52-static");
    // Sets a known user PIN on the simulated ACA, so the login below and the log search use the
    // same value.
    j["gscis"]["aca"]["pin"] = "73914682";
    auto t = card_with(j);
    auto token = std::static_pointer_cast<Token>(t);
    t->unblocking_pin_usable = true;
    T52Card::ObjectInfo unlock;
    unlock.aid = T52Card::CARD_DATA_APPLET_AID;
    unlock.oid = T52Card::UNLOCK_CODE_OID;
    unlock.tags_size = unlock.values_size = 100;
    // The unlock-code record uses the same numbering as role(), which is the object number plus
    // one.
    t->object_infos.emplace(og::Object(token, static_cast<int>(O::PUK_CONTAINER) + 1), unlock);
    T52Card::ObjectInfo key_a;
    key_a.aid = unhex("A0000000790301");
    key_a.oid = {0x01, 0x01};
    key_a.tags_size = 100;
    key_a.values_size = 2047;
    key_a.alg_info = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    key_a.slot_index = 0;
    // The same key record is registered for private key 36 and slot 84, so both the decryption and
    // the import find their applet, OID and algorithm.
    t->object_infos.emplace(PrivateKey(token, 36), key_a);
    t->object_infos.emplace(Slot(token, 84), key_a);

    auto user = role(t, O::APPLICATION_PIN);
    auto puk = role(t, O::UNBLOCKING_PIN);
    auto xauth = role(t, O::ADMINISTRATION_KEY);
    ASSERT_TRUE(t->_authenticate(user, pin("73914682")));
    ASSERT_TRUE(t->_change_auth(user, user, pin("73914682"), pin("52807316")));
    // Unblocks through the PUK role with the unlock code derived from the XAUTH key, and sets a
    // third user PIN.
    ASSERT_TRUE(t->_change_auth(user, puk, AuthData{AuthData::Type::PIN, unlock_code(T52_XAUTH)}, pin("61728394")));
    const Bytes new_key = unhex("5E5E5E5E01020304A5A5A5A5060708095A5A5A5A0A0B0C0D");
    (void)t->_get_challenge(xauth);
    ASSERT_TRUE(t->_change_auth(xauth, xauth, challenge(unlock_code(T52_XAUTH)),
                                AuthData{AuthData::Type::SYMMETRIC_KEY, new_key}));
    // Logs in with the PIN set by the unblock, which the private key operation below needs.
    ASSERT_TRUE(t->_authenticate(user, pin("61728394")));

    const Bytes secret = txt("decrypted-secret-4711");
    ssl.write("plain", secret);
    ssl.must("pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep -in plain -out ct");
    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    oaep.hash = crypto::Hash::SHA_1;
    oaep.mgf = crypto::Mgf::MGF1;
    auto plain = PrivateKey(token, 36).decrypt(oaep, ssl.read("ct"));
    ASSERT_TRUE(plain);
    ASSERT_EQ(*plain, secret);
    // The raw block the card returned, as the log would show it.
    auto raw = t->_decrypt(PrivateKey(token, 36), CryptoParams{}, ssl.read("ct"));
    ASSERT_TRUE(raw);

    // Clears the journal so that sent("80d8") below sees only the commands of the key import.
    clear_journal();
    ASSERT_TRUE(t->_import_keypair(Slot(token, 84), DEREncodedKeyPair{AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0},
                                                                      ssl.read("imported.pub.der"),
                                                                      ssl.read("imported.der")}));
    std::vector<std::string> secrets{hex(txt("73914682")), hex(txt("52807316")), hex(txt("61728394")),
                                     hex(unlock_code(T52_XAUTH)), hex(unlock_code(new_key)), hex(T52_XAUTH),
                                     hex(new_key), hex(secret), hex(*raw).substr(100, 64),
                                     hex(cardsim::gscis::LONG_PIN_DES_KEY), hex(cardsim::gscis::UNLOCK_BLOCK)};
    // Hex offset 22 skips the first 11 bytes of each command, so the 64 hex digits come from the
    // key material.
    for (const auto& c : sent("80d8")) secrets.push_back(c.substr(22, 64));  // a slice of each component
    const std::vector<std::string> texts{"73914682", "52807316", "61728394", "decrypted-secret-4711", "31415926"};

    std::ifstream in(log.file());
    std::stringstream all;
    all << in.rdbuf();
    const std::string file = all.str();
    // Guards against an empty or barely written log, in which the searches below would pass
    // without checking anything.
    ASSERT_GT(file.size(), 1000u);
    // The caches are hex-encoded in one case only, so they are searched in that case alone.
    const std::string caches = hex(t->applet_cache().encode()) + hex(t->aca_cache().encode());
    for (const auto& s : secrets) {
        // On a hit, the failure message shows the log from the start of the matching line; with no
        // earlier newline, npos plus one gives offset 0.
        EXPECT_EQ(file.find(s), std::string::npos) << s << " in: " << file.substr(file.rfind('\n', file.find(s)) + 1, 400);
        EXPECT_EQ(file.find(upper(s)), std::string::npos) << s;
        EXPECT_EQ(caches.find(s), std::string::npos) << s;
    }
    for (const auto& s : texts) EXPECT_EQ(file.find(s), std::string::npos) << s;
}

} // namespace
} // namespace og::test
