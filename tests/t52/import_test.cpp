// T52Card key generation and key import into generic slots over simulated 2.7-generation
// cards: the command bytes, the container afterwards, and signatures by the new keys checked
// with the openssl command line.

#include "common/compression.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/tessarine.h"
#include "support/openssl.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

// The PKI applet's AID; container_tags and the generic certificate case read container 01 01 under
// it.
const Bytes PKI_APPLET{0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x01};
// Generic slot 1; the certificate table uses CA_SLOT_1_ID + 2 as CA slot 3.
constexpr int GENERIC_SLOT_1_ID = 84;
constexpr int CA_SLOT_1_ID = 100;

// Adds one OpenSSL workspace shared by the whole suite, holding keys that tests load by file name.
class T52Import : public T52Cred {
protected:
    // Creates rsa2048, rsa1024 and p256, plus an RSA 2048 key with public exponent 3 saved as
    // e3.pem; the last two commands write e3.der as unencrypted PKCS#8 DER and e3.pub.der, which
    // pair("e3", ...) reads.
    static void SetUpTestSuite() {
        ssl = new OpenSSL();
        ssl->rsa_key("rsa2048", 2048);
        ssl->rsa_key("rsa1024", 1024);
        ssl->ec_key("p256", "P-256");
        ssl->must("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out e3.pem");
        ssl->must("pkcs8 -topk8 -nocrypt -in e3.pem -outform DER -out e3.der");
        ssl->must("pkey -in e3.pem -pubout -outform DER -out e3.pub.der");
    }
    static void TearDownTestSuite() {
        delete ssl;
        ssl = nullptr;
    }
    // A single pointer shared by every test of the suite, set only between SetUpTestSuite and
    // TearDownTestSuite.
    static inline OpenSSL* ssl = nullptr;

    // The card logged in, with generic slot 1 on key container 01 01 (holding key A and its
    // certificate) and CA slot 1, as discovery records them.
    std::shared_ptr<RolesT52> slot_card() {
        auto t = fixture_card("t52");
        auto token = std::static_pointer_cast<Token>(t);
        T52Card::ObjectInfo generic;
        generic.aid = PKI_APPLET;
        generic.oid = {0x01, 0x01};
        // These sizes match what container_tags reads the container with.
        generic.tags_size = 100;
        generic.values_size = 2047;
        generic.alg_info = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
        generic.slot_index = 0;
        generic.mscuid.id = "key-a";
        t->object_infos.emplace(Slot(token, GENERIC_SLOT_1_ID), generic);
        T52Card::ObjectInfo ca;
        ca.aid = T52Card::CARD_DATA_APPLET_AID;
        ca.oid = {0x02, 0xF9};
        ca.alg_info = AlgorithmInfo{crypto::Alg::UNSUPPORTED, 0, USAGE_ANY, 0};
        ca.slot_index = 0;
        t->object_infos.emplace(Slot(token, CA_SLOT_1_ID), ca);
        // Largest sizes are set to the generic container's, the only record with sizes here.
        t->largest_tags_size = 100;
        t->largest_values_size = 2047;
        // Logs in before clear_journal, so the login's commands stay out of what each test
        // inspects.
        EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("1234")));
        clear_journal();
        return t;
    }
    static Slot slot(const std::shared_ptr<RolesT52>& t, int id) { return Slot(std::static_pointer_cast<Token>(t), id); }
    // Reads container 01 01 with the sizes slot_card records; a failed read fails the test and
    // yields an empty tag list.
    std::vector<Bytes> container_tags(const std::shared_ptr<RolesT52>& t) {
        auto s = t->read_object_structures(PKI_APPLET, Bytes{0x01, 0x01}, 100, 2047, true);
        EXPECT_TRUE(s);
        return s ? s->tags() : std::vector<Bytes>{};
    }
    static CryptoParams pkcs1_sha256() {
        CryptoParams p;
        p.padding = crypto::Padding::RSASSA_PKCS_15;
        p.hash = crypto::Hash::SHA_256;
        return p;
    }
    // Signs a fixed text on the card with PKCS#1 v1.5 and SHA-256, then checks it with openssl
    // dgst; returns false if signing fails or openssl rejects the signature.
    static bool verifies(const std::string& pub_der_file, const PrivateKey& key) {
        const Bytes data = txt("signed by a key new to the card");
        auto sig = key.sign(pkcs1_sha256(), data);
        if (!sig) return false;
        ssl->write("data", data);
        ssl->write("sig", *sig);
        return ssl->run("dgst -sha256 -verify " + pub_der_file + " -signature sig data");
    }
    // Key size 0 and USAGE_ANY; both DER files come from the workspace under the given base name.
    static DEREncodedKeyPair pair(const std::string& name, crypto::Alg alg) {
        return DEREncodedKeyPair{AlgorithmInfo{alg, 0, USAGE_ANY, 0}, ssl->read(name + ".pub.der"), ssl->read(name + ".der")};
    }
};

TEST_F(T52Import, GenerationReplacesTheContainer) {
    auto t = slot_card();
    auto made = t->_generate_keypair(slot(t, GENERIC_SLOT_1_ID), AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    ASSERT_TRUE(made);
    // Exactly one command starting 0046 is sent, with these exact bytes.
    EXPECT_EQ(sent("0046"), (std::vector<std::string>{"004600070301000100"}));
    // Only tags 68 and 72 remain, so tag 70, where a generic slot's certificate goes, is gone.
    EXPECT_EQ(container_tags(t), (std::vector<Bytes>{{0x68}, {0x72}}));
    auto pub = t->object_infos.at(made->public_key).contents;
    ASSERT_TRUE(pub);
    ssl->write("generated.pub.der", *pub);
    // The record's contents are DER, converted to PEM so openssl can verify with the new private
    // key.
    ssl->must("pkey -pubin -inform DER -in generated.pub.der -out generated.pub.pem");
    EXPECT_TRUE(verifies("generated.pub.pem", made->private_key));
}

TEST_F(T52Import, GenerationRefusals) {
    auto t = slot_card();
    // The CA slot is refused before the algorithm is checked.
    auto ca = t->_generate_keypair(slot(t, CA_SLOT_1_ID), AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().code, Error::Code::UNSUPPORTED);
    EXPECT_NE(ca.error().message.find("Generating keypair in slot"), std::string::npos);
    auto big = t->_generate_keypair(slot(t, GENERIC_SLOT_1_ID), AlgorithmInfo{crypto::Alg::RSA_3072, 384, USAGE_ANY, 0});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, Error::Code::UNSUPPORTED);
    EXPECT_EQ(big.error().message.rfind("Algorithm ", 0), 0u);
    EXPECT_NE(big.error().message.find(" is not supported, only "), std::string::npos);
    // Both refusals come before any command reaches the card.
    EXPECT_TRUE(commands().empty());
}

// A GENERATE KEY answer whose modulus and exponent stand outside the 7F 49 template is an
// answer that could not be parsed, like one missing a tag inside the template.
TEST_F(T52Import, GenerationAnswerWithoutTheTemplate) {
    auto t = slot_card();
    // Modulus and exponent without the template; the template without the exponent.
    for (const std::string answer : {"8104C0FFEE01" "8203010001", "7F4906" "8104C0FFEE01"}) {
        SCOPED_TRACE(answer);
        fault(R"({"ins": "46", "p1": "00", "action": "reply", "data": ")" + answer + R"(", "times": 1})");
        auto made =
            t->_generate_keypair(slot(t, GENERIC_SLOT_1_ID), AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0});
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, Error::Code::COMMUNICATION_ERROR);
        EXPECT_EQ(made.error().message,
                  "GENERATE_ASYMMETRIC_KEYPAIR response could not be parsed: [" + hex_encode(*hex_decode(answer)) + " (hex)]");
    }
}

TEST_F(T52Import, ImportSendsTheComponentChainAndKeepsTheCertificate) {
    auto t = slot_card();
    auto made = t->_import_keypair(slot(t, GENERIC_SLOT_1_ID), pair("rsa2048", crypto::Alg::RSA_2048));
    ASSERT_TRUE(made);
    const auto puts = sent("80d8");
    // Five components, each sent with its own 80d8 command in the tag order a4, a5, a7, a8, a6.
    ASSERT_EQ(puts.size(), 5u);
    const std::vector<std::string> tags{"a4", "a5", "a7", "a8", "a6"};
    for (size_t i = 0; i < puts.size(); ++i) {
        // The first four commands carry 80 where the last carries 00.
        EXPECT_EQ(puts[i].substr(0, 10), std::string(i < 4 ? "80d8800087" : "80d8000087")) << i;
        EXPECT_EQ(puts[i].substr(10, 4), "00" + tags[i]) << i;
        EXPECT_EQ(puts[i].substr(puts[i].size() - 4), "0000") << i;  // final 00, then Le
    }
    EXPECT_EQ(puts[0].substr(10, 12), "00a481828180");
    auto after = container_tags(t);
    // Unlike generation, import keeps tag 70, so the certificate stays beside 68 and 72.
    for (uint8_t tag : {0x70, 0x68, 0x72}) EXPECT_NE(std::find(after.begin(), after.end(), Bytes{tag}), after.end()) << int(tag);
    EXPECT_TRUE(verifies(ssl->path("rsa2048.pub.pem"), made->private_key));
    // The components never reach the log.
    const std::string prime_part = puts[0].substr(22, 64);
    for (const auto& l : log.new_lines()) EXPECT_EQ(l.find(prime_part), std::string::npos) << l;
}

// Each case takes a new card; every refusal must come before any command, so the journal stays
// empty.
TEST_F(T52Import, ImportRefusalsSendNothing) {
    struct Case {
        std::string name;
        int slot;
        std::string key;
        crypto::Alg alg;
        Error::Code code;
        std::string message_part;
    };
    const std::vector<Case> cases{
        {"rsa 1024", GENERIC_SLOT_1_ID, "rsa1024", crypto::Alg::RSA_1024, Error::Code::UNSUPPORTED, "algorithm is not supported"},
        {"ec", GENERIC_SLOT_1_ID, "p256", crypto::Alg::ECC_P256, Error::Code::UNSUPPORTED, "algorithm is not supported"},
        {"ca slot", CA_SLOT_1_ID, "rsa2048", crypto::Alg::RSA_2048, Error::Code::UNSUPPORTED, "Importing keypair for slot"},
        {"exponent 3", GENERIC_SLOT_1_ID, "e3", crypto::Alg::RSA_2048, Error::Code::UNSUPPORTED, "Public exponent 3 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = slot_card();
        auto r = t->_import_keypair(slot(t, c.slot), pair(c.key, c.alg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
        // Shows that nothing was sent for this refusal.
        EXPECT_TRUE(commands().empty());
    }
}

TEST_F(T52Import, RefusedThirdComponentEndsTheChain) {
    auto t = slot_card();
    // Lets the first two D8 commands through and answers the third with 6A80.
    fault(R"({"ins": "D8", "skip": 2, "sw": "6A80"})");
    auto r = t->_import_keypair(slot(t, GENERIC_SLOT_1_ID), pair("rsa2048", crypto::Alg::RSA_2048));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    // The chain stops at the refused component, and no 8058 container write follows.
    EXPECT_EQ(sent("80d8").size(), 3u);
    EXPECT_TRUE(sent("8058").empty());
}

// What the token holds for one slot: every record that names the slot, by object id.
std::map<int, std::string> slot_view(const std::shared_ptr<T52Card>& t, int slot_id) {
    std::map<int, std::string> out;
    for (const auto& [object, r] : t->object_info_map()) {
        // Skips records without a slot and records of other slots.
        if (!r.slot || r.slot->id() != slot_id) continue;
        // Keyed by object id, so two views compare equal only when the same ids carry the same
        // uuid, contents, algorithm and MSCUID.
        out[as_Object(object).id()] =
            fmt::format("uuid {} contents {} alg {} label {} mscuid {}", r.uuid, r.contents ? hex(*r.contents) : "-",
                        r.alg_info ? fmt::format("{}", *r.alg_info) : "-", r.mscuid.id, hex(r.mscuid.encode()));
    }
    return out;
}

// A new key pair, generated or imported, into the container of key A (with its certificate)
// and into an empty one: the process that made it holds the slot's objects under the ids the
// slot relates to, exactly as a new card object loads them from the card, without the old
// certificate; the public key shown verifies the new key's signature.
TEST_F(T52Import, NewKeysReadBackAsANewLoadShowsThem) {
    insert(resolved_fixture("t52-typical"));
    // Builds a new card object over the same inserted card and loads its objects through
    // Token::objects, so object_info_map is filled as a new load fills it.
    auto load = [&] {
        auto t = make();
        EXPECT_TRUE(t);
        if (t) (void)t->Token::objects();
        return t;
    };
    auto t = load();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->object_from_id<Role>(O::APPLICATION_PIN).authenticate(pin("1234")));
    struct Step {
        std::string name;
        int slot;
        bool generate;
    };
    // The steps run in order on one card; the third imports over the key the first step generated.
    const std::vector<Step> steps{
        {"generated over key A and its certificate", GENERIC_SLOT_1_ID, true},
        {"generated into the empty container", GENERIC_SLOT_1_ID + 2, true},
        {"imported over the generated key", GENERIC_SLOT_1_ID, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Slot slot(std::static_pointer_cast<Token>(t), step.slot);
        const auto before = slot_view(t, step.slot);
        auto made = step.generate ? slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0})
                                  : slot.import_keypair(pair("rsa2048", crypto::Alg::RSA_2048));
        ASSERT_TRUE(made) << made.error().message;
        // The slot's related objects after the change; the certificate id is still related to the
        // slot.
        auto bundle = t->related(ObjectVariant(slot));
        ASSERT_TRUE(bundle && bundle->private_key && bundle->public_key && bundle->certificate);
        EXPECT_EQ(made->private_key.id(), bundle->private_key->id());
        EXPECT_EQ(made->public_key.id(), bundle->public_key->id());
        const auto after = slot_view(t, step.slot);
        EXPECT_NE(after, before);
        // The certificate id is still related, but no record for it may remain in the slot's view.
        EXPECT_EQ(after.count(bundle->certificate->id()), 0u) << "the old certificate is still listed";

        auto fresh = load();
        ASSERT_TRUE(fresh);
        // A fresh load from the card must show exactly what the process that made the key holds.
        EXPECT_EQ(after, slot_view(fresh, step.slot));
        auto shown = fresh->object_info_map().find(ObjectVariant(*bundle->public_key));
        ASSERT_NE(shown, fresh->object_info_map().end());
        ASSERT_TRUE(shown->second.contents);
        ssl->write("new.pub.der", *shown->second.contents);
        ssl->must("pkey -pubin -inform DER -in new.pub.der -out new.pub.pem");
        EXPECT_TRUE(verifies(ssl->path("new.pub.pem"), made->private_key));
    }
}

// The card took the new key but the container write failed: the slot's public key and
// certificate, which belong to the old key, leave the token's objects and the write's error
// comes back.
TEST_F(T52Import, FailedContainerWriteDropsTheOldKeysObjects) {
    // Each pass inserts a new card, and insert removes the previous one.
    for (bool generate : {true, false}) {
        SCOPED_TRACE(generate ? "generate" : "import");
        insert(resolved_fixture("t52-typical"));
        auto t = make();
        ASSERT_TRUE(t);
        (void)t->Token::objects();
        ASSERT_TRUE(t->object_from_id<Role>(O::APPLICATION_PIN).authenticate(pin("1234")));
        Slot slot(std::static_pointer_cast<Token>(t), GENERIC_SLOT_1_ID);
        auto bundle = t->related(ObjectVariant(slot));
        ASSERT_TRUE(bundle && bundle->certificate && bundle->public_key);
        ASSERT_TRUE(t->object_info_map().count(ObjectVariant(*bundle->certificate)));
        // The first 58 command to the PKI applet is answered 6A84, once.
        fault(R"({"ins": "58", "aid": "A0000000790301", "action": "sw", "sw": "6A84", "times": 1})");
        auto made = generate ? slot.generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0})
                             : slot.import_keypair(pair("rsa2048", crypto::Alg::RSA_2048));
        ASSERT_FALSE(made);
        // Both the old certificate and the old public key leave the map after the failure.
        EXPECT_EQ(t->object_info_map().count(ObjectVariant(*bundle->certificate)), 0u);
        EXPECT_EQ(t->object_info_map().count(ObjectVariant(*bundle->public_key)), 0u);
    }
}

// Certificates: gzip under 70 with 71 = 01 and the MSCUID in a generic slot; a certificate
// bundle under C0 + index in a CA slot, the other CA entries kept; an undecodable certificate
// still written; one too large for the container refused with nothing written.
TEST_F(T52Import, CertificateImportTable) {
    // Self-signed certificate for rsa2048, read back as DER for the cases.
    ssl->certificate("self", "rsa2048", "");
    const Bytes der = ssl->read("self.crt.der");
    struct Case {
        std::string name;
        int slot;
        Bytes certificate;
        uint64_t values_size;  // 0: as the card has it
        bool ok;
    };
    const std::vector<Case> cases{
        {"generic", GENERIC_SLOT_1_ID, der, 0, true},
        {"ca slot 3", CA_SLOT_1_ID + 2, der, 0, true},
        {"not a certificate", GENERIC_SLOT_1_ID, txt("no certificate at all"), 0, true},
        {"too large", GENERIC_SLOT_1_ID, der, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = slot_card();
        auto token = std::static_pointer_cast<Token>(t);
        // CA slot 3 at slot_index 2 with MSCUID "CA three", so the bundle check can show that
        // other CA entries are kept.
        T52Card::ObjectInfo ca3;
        ca3.aid = T52Card::CARD_DATA_APPLET_AID;
        ca3.oid = {0x02, 0xF9};
        ca3.tags_size = 100;
        ca3.values_size = 2047;
        ca3.slot_index = 2;
        ca3.mscuid.id = "CA three";
        t->object_infos.emplace(Slot(token, CA_SLOT_1_ID + 2), ca3);
        // Shrinking values_size to 200 leaves too little room for the DER certificate.
        if (c.values_size) t->object_infos.at(Slot(token, c.slot)).values_size = c.values_size;
        auto r = t->_import_certificate(slot(t, c.slot), c.certificate);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            // A refused certificate writes nothing to the container.
            EXPECT_TRUE(sent("8058").empty());
            continue;
        }
        // The slot's certificate record holds exactly the bytes that were given.
        EXPECT_EQ(t->object_infos.at(*r).contents, c.certificate);
        const bool ca = c.slot != GENERIC_SLOT_1_ID;
        auto s = t->read_object_structures(ca ? T52Card::CARD_DATA_APPLET_AID : PKI_APPLET,
                                           ca ? Bytes{0x02, 0xF9} : Bytes{0x01, 0x01}, 100, 2047, true);
        ASSERT_TRUE(s);
        if (ca) {
            // C0 stays, and C2 (C0 plus slot 3's index 2) now holds the bundle.
            for (uint8_t tag : {0xC0, 0xC3, 0xC2}) EXPECT_TRUE(s->contains(Bytes{tag})) << int(tag);
            auto bundle = tessarine::parse_properties_bundle(s->at(Bytes{0xC2}), tessarine::PropertyBundleCompression::MARKER);
            EXPECT_EQ(bundle[17], c.certificate);
            // Slot 3's MSCUID id stays in the bundle beside the new certificate.
            EXPECT_EQ(bundle[3], txt("CA three"));
        } else {
            // For the generic slot, tag 70 decompresses back to the certificate, 71 holds 01, and
            // 72 is kept.
            EXPECT_EQ(s->at(Bytes{0x71}), Bytes{0x01});
            EXPECT_EQ(*decompress(s->at(Bytes{0x70})), c.certificate);
            EXPECT_TRUE(s->contains(Bytes{0x72}));
        }
    }
}

} // namespace
} // namespace og::test
