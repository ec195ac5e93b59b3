// PIVCard key operations, key generation, certificate import and removal on simulator
// cards in an in-process reader.
#include <gtest/gtest.h>

#include "common/compression.h"
#include "piv_fixture.h"
#include "support/openssl.h"

namespace og::test {
namespace {

using PO = piv::Object;

// Fresh parameters for an RSA PKCS#1 v1.5 signature over SHA-256, built on each call so every sign
// and verify below gets the same padding and hash by value.
CryptoParams pkcs1_sha256() {
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    return p;
}

CryptoParams ecdsa_sha256() {
    CryptoParams p;
    p.padding = crypto::Padding::ECDSA;
    p.hash = crypto::Hash::SHA_256;
    return p;
}

// Key tests that need a logged-in card and a view of the containers as the simulator itself holds
// them, not as the card object last read them.
class PIVKeys : public PIVInproc {
protected:
    // Each call inserts the fixture anew through card_of, so any fault rules set on an earlier
    // simulator card are gone. Every role the card reports as default is authenticated with the
    // code; a failed login is only recorded, and the card object is still returned.
    std::shared_ptr<TestPIVCard> logged_in(const std::string& fixture, const std::string& code = "123456") {
        auto c = card_of(fixture);
        (void)c->objects();
        // Roles exist only after the objects are loaded, which is why objects() is called first.
        for (auto& r : c->objects<Role>())
            if (r.is_default()) {
                EXPECT_TRUE(r.authenticate(pin(code)));
            }
        return c;
    }
    // The container of a slot as the card stores it.
    Bytes stored(uint32_t tag) {
        // Reads the simulator's JSON state directly. The key is the tag in uppercase hex, so
        // 0x5FC10B becomes "5FC10B"; an object the card does not hold yields empty bytes.
        auto j = card->state_json();
        auto key = fmt::format("{:X}", tag);
        if (!j["piv"]["objects"].contains(key)) return {};
        return unhex(j["piv"]["objects"][key]["hex"].get<std::string>());
    }
};

TEST_F(PIVKeys, SignVerifiesWithTheCertificateKey) {
    auto c = logged_in("typical");
    auto key = piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY);
    const Bytes msg = bytes_of("message to sign");
    // The journal is cleared so that the count checks only the commands sent by this one sign
    // call.
    clear_journal();
    auto sig = key.sign(pkcs1_sha256(), msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(count("0087079a"), 1u);
    // The signature must verify with the token's public key object, so the card signed with the
    // key the token loaded.
    auto pub = piv_obj<PublicKey>(c, PO::PIV_AUTH_PUBLIC_KEY);
    EXPECT_TRUE(pub.verify(pkcs1_sha256(), msg, *sig));

    // 9C: a PIN before every use.
    auto sig_key = piv_obj<PrivateKey>(c, PO::SIG_PRIVATE_KEY);
    // The PIN is entered right before the raw _sign. The first _sign over the SHA-256 digest
    // succeeds; the second, with no new PIN, must come back ACCESS_DENIED.
    auto app = piv_obj<Role>(c, PO::APPLICATION_PIN);
    ASSERT_TRUE(app.authenticate(pin("123456")));
    auto ec = c->_sign(sig_key, {}, crypto::digest(crypto::Hash::SHA_256, msg));
    ASSERT_TRUE(ec);
    auto again = c->_sign(sig_key, {}, crypto::digest(crypto::Hash::SHA_256, msg));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, Error::Code::ACCESS_DENIED);
}

TEST_F(PIVKeys, UnsupportedKeyAndRefusals) {
    LogCapture log(registry, info_log());
    auto c = logged_in("piv-variants");
    auto p521 = piv_obj<PrivateKey>(c, PO::CARD_AUTH_PRIVATE_KEY);
    (void)log.new_lines();
    clear_journal();
    auto r = p521.sign(CryptoParams{}, crypto::digest(crypto::Hash::SHA_256, bytes_of("x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
    // The unsupported key is refused before any command with that prefix reaches the card.
    EXPECT_EQ(count("0087"), 0u);
    auto lines = messages(log);
    EXPECT_TRUE(contains_line(lines, "Unknown algorithm "));
    EXPECT_TRUE(contains_line(lines, "Trying to sign with key 158, which does not have a supported algorithm"));

    // Inserting the typical fixture replaces the simulator card in the reader; the card object c
    // is not used after this point.
    auto t = logged_in("typical");
    auto key = piv_obj<PrivateKey>(t, PO::PIV_AUTH_PRIVATE_KEY);
    // Each rule fires once, so the two status words are tested separately: 6A80 must map to
    // INVALID_DATA and 6A88 to NOT_FOUND.
    fault(R"({"ins":"87","action":"sw","sw":"6A80","times":1})");
    EXPECT_EQ(key.sign(pkcs1_sha256(), bytes_of("x")).code(), Error::Code::INVALID_DATA);
    fault(R"({"ins":"87","action":"sw","sw":"6A88","times":1})");
    EXPECT_EQ(key.sign(pkcs1_sha256(), bytes_of("x")).code(), Error::Code::NOT_FOUND);
}

// A key without a readable certificate has no algorithm from it: the token default answers
// an unsupported algorithm instead of throwing. And a container read the card refuses after
// loading leaves every key the algorithm it was loaded with, so diagnostics, attributes and
// signing answer without an exception.
TEST_F(PIVKeys, KeysKeepTheirAlgorithmWhateverTheCardAnswersLater) {
    auto c = card_of("typical");
    (void)c->objects();
    AlgorithmInfo alg;
    // Calls the Token base implementation directly, bypassing any override in the card class, to
    // show that the default answers UNSUPPORTED instead of throwing.
    EXPECT_NO_THROW(alg = c->Token::_alg_info(piv_obj<PrivateKey>(c, PO::KEY_MANAGEMENT_PRIVATE_KEY)));
    EXPECT_EQ(alg.alg, crypto::Alg::UNSUPPORTED);
    EXPECT_EQ(c->Token::_alg_info(piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY)).alg, crypto::Alg::RSA_2048);

    // Snapshot of every private key's id and algorithm, taken before the card starts refusing
    // reads.
    std::vector<std::pair<int, AlgorithmInfo>> before;
    for (const auto& k : c->objects<PrivateKey>()) before.emplace_back(k.id(), k.alg_info());
    ASSERT_FALSE(before.empty());
    // This rule has no "times", so every later CB command is refused with 6982 until the test
    // ends.
    fault(R"({"ins":"CB","action":"sw","sw":"6982"})");
    EXPECT_NO_THROW(EXPECT_TRUE(nlohmann::json::parse(c->diagnostics()).is_object()));
    for (const auto& [id, was] : before) {
        // object_from_id takes the object value, while id() is one higher (has_object compares
        // id() to the value plus one), hence id - 1.
        const auto key = std::get<PrivateKey>(c->object_from_id(id - 1));
        EXPECT_NO_THROW((void)key.contents());
        EXPECT_EQ(key.alg_info(), was) << id;
        // The input is as long as the key size when that size is known, and 32 bytes otherwise;
        // for example, an RSA_2048 key of size 256 gets 256 bytes of 0x01. Only the absence of an
        // exception is checked.
        EXPECT_NO_THROW((void)key.sign(CryptoParams{}, Bytes(was.size ? was.size : 32, 0x01)));
    }
}

// A malformed answer is an error, never an exception.
TEST_F(PIVKeys, MalformedAnswersAreCommunicationErrors) {
    auto c = logged_in("typical");
    auto key = piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY);
    for (const char* rule : {R"({"ins":"87","action":"strip_outer","times":1})",
                             R"({"ins":"87","action":"drop_tag","drop":"82","times":1})",
                             R"({"ins":"87","action":"truncate","bytes":3,"times":1})",
                             R"({"ins":"87","action":"reply","data":"540100","sw":"9000","times":1})"}) {
        SCOPED_TRACE(rule);
        fault(rule);
        // Starts at OK, so the only way the result can become a failure is through the assignment
        // inside EXPECT_NO_THROW.
        Ret<Bytes> r = Error::Code::OK;
        EXPECT_NO_THROW(r = key.sign(pkcs1_sha256(), bytes_of("x")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::COMMUNICATION_ERROR);
        // The rule was used up by the call before, so this sign must succeed: a malformed answer
        // leaves the key usable.
        EXPECT_TRUE(key.sign(pkcs1_sha256(), bytes_of("x")));
    }
}

TEST_F(PIVKeys, GenerateImportDestroyClearLabel) {
    auto c = logged_in("empty");
    auto slot = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT);
    clear_journal();
    auto pair = slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_SIGN, 0});
    ASSERT_TRUE(pair);
    auto cmds = commands();
    ASSERT_GE(cmds.size(), 3u);
    // After the journal is cleared, both the generate command and a read of the 5FC10B container
    // must be among the commands sent.
    EXPECT_TRUE(std::find(cmds.begin(), cmds.end(), "0047009d05ac0380010700") != cmds.end());
    EXPECT_TRUE(std::find(cmds.begin(), cmds.end(), "00cb3fff055c035fc10b00") != cmds.end());
    const Bytes container = stored(0x5FC10B);
    // 4 + 256 + 4 = 264 bytes. The first four and last four bytes are checked against fixed hex,
    // leaving 256 bytes between them.
    ASSERT_EQ(container.size(), 4u + 256 + 4);
    EXPECT_EQ(hex(Bytes(container.begin(), container.begin() + 4)), "68820100");
    EXPECT_EQ(hex(Bytes(container.end() - 4, container.end())), "72020200");
    auto sig = pair->private_key.sign(pkcs1_sha256(), bytes_of("m"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pair->public_key.verify(pkcs1_sha256(), bytes_of("m"), *sig));
    // The public key bytes are kept from before the reload; after it, the reloaded object must
    // return the same bytes.
    const Bytes spki = *pair->public_key.contents();
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(*piv_obj<PublicKey>(c, PO::KEY_MANAGEMENT_PUBLIC_KEY).contents(), spki);

    for (auto [alg, size] : {std::pair{crypto::Alg::ECC_P256, 32}, std::pair{crypto::Alg::ECC_P384, 48}}) {
        auto ec = piv_obj<Slot>(c, PO::SIG_SLOT).generate_keypair(AlgorithmInfo{alg, uint64_t(size), USAGE_SIGN, 0});
        ASSERT_TRUE(ec);
        EXPECT_EQ(ec->public_key.alg_info().alg, alg);
    }
    // Both algorithms are refused before any command with the generate prefix is sent.
    for (auto alg : {crypto::Alg::AES, crypto::Alg::ECC_P521}) {
        clear_journal();
        auto r = slot.generate_keypair(AlgorithmInfo{alg, 0, USAGE_ANY, 0});
        EXPECT_EQ(r.code(), Error::Code::UNSUPPORTED);
        EXPECT_EQ(count("0047"), 0u);
    }

    // Import the 9A certificate of the typical card into 9E.
    OpenSSL ssl;
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out cert.der");
    const Bytes der = ssl.read("cert.der");
    auto card_auth = piv_obj<Slot>(c, PO::CARD_AUTH_SLOT);
    auto cert = card_auth.import_certificate(der);
    ASSERT_TRUE(cert);
    const Bytes written = stored(0x5FC101);
    auto map = asn1::DERTLVMap(written);
    // The stored certificate is compressed, and decompressing it must give back the DER. The
    // container holds exactly tags 70, 71 and 72, in that order, with 71 set to 01.
    EXPECT_EQ(*decompress(map.at({0x70})), der);
    EXPECT_EQ(map.at({0x71}), B({0x01}));
    EXPECT_EQ(map.tags(), (std::vector<Bytes>{B({0x70}), B({0x71}), B({0x72})}));
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    EXPECT_EQ(*piv_obj<Certificate>(c, PO::CARD_AUTH_CERT).contents(), der);
}

TEST_F(PIVKeys, DestroyClearAndLabelOnTypical) {
    auto c = logged_in("typical");
    auto cert = piv_obj<Certificate>(c, PO::PIV_AUTH_CERT);
    // Destroying the certificate removes 70 and 71 from its container but keeps the label in 72.
    ASSERT_TRUE(cert.destroy());
    auto map = asn1::DERTLVMap(stored(0x5FC105));
    EXPECT_FALSE(map.contains({0x70}));
    EXPECT_FALSE(map.contains({0x71}));
    EXPECT_TRUE(map.contains({0x72}));

    auto km = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT);
    ASSERT_TRUE(km.set_label("ABC"));
    EXPECT_EQ(km.label(), "ABC");
    EXPECT_EQ(hex(asn1::DERTLVMap(stored(0x5FC10B)).at({0x72})), "0200414243");

    // Clearing the slot removes only 72; the public key in 68 stays.
    ASSERT_TRUE(c->_clear_slot(km));
    auto cleared = asn1::DERTLVMap(stored(0x5FC10B));
    EXPECT_FALSE(cleared.contains({0x72}));
    EXPECT_TRUE(cleared.contains({0x68}));
}

// A new key leaves no old certificate beside it.
TEST_F(PIVKeys, RekeyingRemovesTheOldCertificate) {
    auto c = logged_in("typical");
    auto slot = piv_obj<Slot>(c, PO::PIV_AUTH_SLOT);
    auto pair = slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    ASSERT_TRUE(pair);
    auto map = asn1::DERTLVMap(stored(0x5FC105));
    EXPECT_FALSE(map.contains({0x70}));
    EXPECT_FALSE(map.contains({0x71}));
    EXPECT_TRUE(map.contains({0x68}));
    // The old certificate is gone both from the current object list and from the list after a
    // reload.
    EXPECT_FALSE(has_object(c, PO::PIV_AUTH_CERT));
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    EXPECT_FALSE(has_object(c, PO::PIV_AUTH_CERT));
    auto pub = piv_obj<PublicKey>(c, PO::PIV_AUTH_PUBLIC_KEY);
    EXPECT_EQ(*pub.contents(), *pair->public_key.contents());
    auto sig = piv_obj<PrivateKey>(c, PO::PIV_AUTH_PRIVATE_KEY).sign(pkcs1_sha256(), bytes_of("m"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pub.verify(pkcs1_sha256(), bytes_of("m"), *sig));
}

// Tag 68 never shows a key it cannot hold.
TEST_F(PIVKeys, ExponentOtherThan65537IsRefused) {
    auto state = cardsim::load_fixture(cardsim::resolve_fixture("typical"));
    // The simulator is given exponent 3 before the card is inserted, so the keys it generates use
    // that exponent.
    state.applet<cardsim::PivState>()->rsa_exponent = 3;
    insert_state(std::move(state));
    auto c = make();
    (void)c->objects();
    ASSERT_TRUE(piv_obj<Role>(c, PO::APPLICATION_PIN).authenticate(pin("123456")));
    auto r = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT).generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    // The refusal leaves tag 68 out of the container, so no public key object appears after the
    // reload.
    EXPECT_FALSE(asn1::DERTLVMap(stored(0x5FC10B)).contains({0x68}));
    ASSERT_TRUE(c->reload(Token::ReloadMode::IF_STALE));
    EXPECT_FALSE(has_object(c, PO::KEY_MANAGEMENT_PUBLIC_KEY));

    OpenSSL ssl;
    ssl.must("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out e3.pem");
    ssl.must("pkey -in e3.pem -pubout -outform DER -out e3.pub.der");
    // Encoding a public key that uses exponent 3 is refused as INVALID_DATA, and the error message
    // names 65537.
    auto encoded = c->encode_orvane_public_key(ssl.read("e3.pub.der"), AlgorithmInfo{crypto::Alg::RSA_1024, 128, 255, 0});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().code, Error::Code::INVALID_DATA);
    EXPECT_NE(encoded.error().message.find("65537"), std::string::npos);
}

// The error of the write that removes 72 is the result.
TEST_F(PIVKeys, ClearSlotReportsAFailedWrite) {
    auto c = logged_in("typical");
    auto km = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT);
    // No "times": every write is refused with 6A84, and _clear_slot must return the
    // INSUFFICIENT_RESOURCE from that write.
    fault(R"({"ins":"DB","action":"sw","sw":"6A84"})");
    auto r = c->_clear_slot(km);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INSUFFICIENT_RESOURCE);
}

// No write over a container that could not be read.
TEST_F(PIVKeys, NoWriteOverAnUnreadContainer) {
    for (const char* sw : {"6982", "6F00"}) {
        SCOPED_TRACE(sw);
        auto c = logged_in("typical");
        (void)c->objects();
        auto km = piv_obj<Slot>(c, PO::KEY_MANAGEMENT_SLOT);
        // Each status word fails the read of the 5FC10B container before the label write.
        fault(fmt::format(R"({{"ins":"CB","tag":"5FC10B","action":"sw","sw":"{}"}})", sw));
        clear_journal();
        auto r = km.set_label("ABC");
        ASSERT_FALSE(r);
        // 6982 must give ACCESS_DENIED; 6F00 must give whatever code the library's own status
        // mapping gives it.
        EXPECT_EQ(r.code(), std::string(sw) == "6982" ? Error::Code::ACCESS_DENIED : error_code_from_status(ecard_status(CardStatus(0x6F00))));
        // No write command may follow a failed read.
        EXPECT_EQ(count("00db"), 0u);
    }
}

} // namespace
} // namespace og::test
