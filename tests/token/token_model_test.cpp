// The token model: the transaction frame of object operations, reload and cache
// freshness, the persistent-cache wipe, objects, search conditions, mechanisms and
// the diagnostics JSON.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/cache_registry.h"
#include "support/log_capture.h"
#include "middleware/cards/carddb.h"
#include "token/fake_card.h"

namespace og::test {
namespace {

using Code = Error::Code;
using Events = std::vector<std::string>;

// --- object operations: one card call inside one transaction ---

struct ObjectOpCase {
    // Identifies the case in test names.
    const char* name;
    // Performs one object operation on the card and returns its result code.
    std::function<Error::Code(FakeCard&)> run;
    // The event the fake records for the call, formed as operation name and id of the target
    // object.
    std::string card_event;
};

// Test names and listings show the case name, not the bytes of the case.
void PrintTo(const ObjectOpCase& c, std::ostream* os) { *os << c.name; }

// Both slot operations target SIG_SLOT, so their events carry the same id (20).
const std::vector<ObjectOpCase> OBJECT_OPS = {
    {"destroy", [](FakeCard& c) { return c.obj<Certificate>(SIG_CERT).destroy().code(); }, "destroy:45"},
    {"set_label", [](FakeCard& c) { return c.obj<PrivateKey>(SIG_PRIVATE_KEY).set_label("x").code(); },
     "set_label:70"},
    {"import_certificate", [](FakeCard& c) { return c.obj<Slot>(SIG_SLOT).import_certificate({0x30}).code(); },
     "import_certificate:20"},
    {"generate_keypair",
     [](FakeCard& c) {
         // Size 0 is passed, and the card gets a completed size, as
         // GenerateKeypairCompletesTheDefaultSize checks for ECC.
         return c.obj<Slot>(SIG_SLOT).generate_keypair(AlgorithmInfo{crypto::Alg::RSA_2048, 0, 255, 0}).code();
     },
     "generate_keypair:20"},
    {"import_keypair", [](FakeCard& c) { return c.obj<Slot>(SIG_SLOT).import_keypair(DEREncodedKeyPair{}).code(); },
     "import_keypair:20"},
};

class ObjectOperation : public ::testing::TestWithParam<ObjectOpCase> {};

// Success adds update_freshness before end, and failure leaves it out. A failed begin still lets
// the call run and update freshness, but no end is recorded.
TEST_P(ObjectOperation, OneCallOneTransactionFreshnessOnlyAfterSuccess) {
    const auto& op = GetParam();
    struct Variant {
        Code answer;
        bool fail_begin;
        Events expected;
    };
    // Each variant sets the card's answer, whether begin fails, and the exact event list expected.
    const std::vector<Variant> variants = {
        {Code::OK, false, {"begin", op.card_event, "update_freshness", "end"}},
        {Code::NOT_FOUND, false, {"begin", op.card_event, "end"}},
        // A failed begin still makes the call, but ends nothing it did not open.
        {Code::OK, true, {"begin", op.card_event, "update_freshness"}},
    };
    for (const auto& v : variants) {
        // A new card for each variant keeps events and flags from leaking between variants.
        auto card = std::make_shared<FakeCard>();
        card->object_op_answer = v.answer;
        card->fail_begin = v.fail_begin;
        EXPECT_EQ(op.run(*card), v.answer);
        // The failure message names the answer code, so the variant that failed is visible.
        EXPECT_EQ(card->take_events(), v.expected) << "answer " << error_code_name(v.answer);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, ObjectOperation, ::testing::ValuesIn(OBJECT_OPS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ObjectOperation, GenerateKeypairCompletesTheDefaultSize) {
    auto card = std::make_shared<FakeCard>();
    ASSERT_TRUE(card->obj<Slot>(SIG_SLOT).generate_keypair(AlgorithmInfo{crypto::Alg::ECC_P256, 0, 255, 0}));
    // For ECC_P256 a size of 0 becomes 32 before the card sees it.
    EXPECT_EQ(card->generated_alg->size, 32u);
}

TEST(ObjectOperation, InternalAndExpiredObjects) {
    auto card = std::make_shared<FakeCard>();
    // Everyone needs no card calls for its label, aids or contents, and its destroy throws.
    Role everyone = card->EVERYONE();
    EXPECT_EQ(everyone.label(), "Everyone");
    EXPECT_TRUE(everyone.aids().empty());
    EXPECT_EQ(*everyone.contents(), Bytes{});
    EXPECT_TRUE(card->take_events().empty());
    try {
        (void)everyone.destroy();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Abstract object does not support the called method");
    }
    // Everyone's UUID comes from fixed bytes, so it survives the card being released.
    const auto everyone_uuid = uuid_from_bytes(Bytes{0, 1, 2, 0});
    auto cert = card->obj<Certificate>(SIG_CERT);
    // After the card is gone, a card object's label throws with an empty message.
    card.reset();
    EXPECT_EQ(everyone.uuid(), everyone_uuid);
    try {
        (void)cert.label();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "");
    }
}

// --- objects, variants, conditions ---

TEST(TokenObjects, ListEndsWithEveryoneAndFiltersByKind) {
    auto card = std::make_shared<FakeCard>();
    // Listing takes one transaction. The list holds every card object id plus Everyone (id 0)
    // last.
    auto all = card->objects();
    EXPECT_EQ(card->take_events(), (Events{"begin", "end"}));
    ASSERT_EQ(all.size(), card->object_ids.size() + 1);
    EXPECT_EQ(as_Object(all.back()).id(), 0);
    EXPECT_EQ(card->objects<Role>().size(), 3u);
    EXPECT_EQ(card->objects<PublicKey>().size(), 1u);
    card->take_events();

    // A failing begin still yields the complete list, and no end: a level that never
    // began must not close one that somebody else holds.
    card->fail_begin = true;
    // A failed begin still yields the full list, and no end is recorded.
    EXPECT_EQ(card->objects().size(), all.size());
    EXPECT_EQ(card->take_events(), (Events{"begin"}));

    // Variants compare (and hash) by id alone; a bare CryptoKey is the Object alternative.
    EXPECT_TRUE(ObjectVariant(card->obj<Role>(5)) == ObjectVariant(card->obj<Slot>(5)));
    // A bare CryptoKey maps to alternative 0, while a PrivateKey seen as Object maps to
    // alternative 4.
    EXPECT_EQ(to_variant(CryptoKey(card, 9)).index(), 0u);
    EXPECT_EQ(to_variant(static_cast<const Object&>(card->obj<PrivateKey>(9))).index(), 4u);
    // Boundary checks: ids 0 and 118 are not PIV objects, ids 1 and 117 are.
    EXPECT_FALSE(is_piv_object(card->obj<Object>(0)));
    EXPECT_TRUE(is_piv_object(card->obj<Object>(1)));
    EXPECT_TRUE(is_piv_object(card->obj<Object>(117)));
    EXPECT_FALSE(is_piv_object(card->obj<Object>(118)));
}

TEST(TokenObjects, ObjectUuidAndLogText) {
    auto card = std::make_shared<FakeCard>();
    const Bytes b{0xAA, 0xBB};
    // Id 1 prefixes the bytes with 0x00 and id 0 with 0xFF.
    EXPECT_EQ(card->object_uuid(card->obj<Object>(1), b), uuid_from_bytes(Bytes{0x00, 0xAA, 0xBB}));
    EXPECT_EQ(card->object_uuid(card->obj<Object>(0), b), uuid_from_bytes(Bytes{0xFF, 0xAA, 0xBB}));
    auto cert = card->obj<Certificate>(SIG_CERT);
    // Objects and their variants print the same "Type(id, uuid)" text.
    const auto expected = "Type::CERTIFICATE(id=45, uuid=" + cert.uuid() + ")";
    EXPECT_EQ(fmt::format("{}", cert), expected);
    EXPECT_EQ(fmt::format("{}", ObjectVariant(cert)), expected);
}

TEST(Conditions, EachKindTestsItsOwnMembers) {
    auto card = std::make_shared<FakeCard>();
    // Limits the card to three roles, two slots, one certificate and one private key, so the
    // counts below follow from this set.
    card->object_ids = {USER_PIN, PUK, SIG_SLOT, KM_SLOT, SIG_CERT, SIG_PRIVATE_KEY};
    auto user = card->obj<Role>(USER_PIN);

    Condition defaults;
    defaults.is_default = true;
    // Only USER_PIN is a default role.
    auto roles = select_matching(card->objects<Role>(), defaults);
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].id(), USER_PIN);

    Condition by_pin;
    by_pin.auth_type = AuthData::Type::PIN;
    // All three roles match PIN, and none matches PIN_PAD.
    EXPECT_EQ(select_matching(card->objects<Role>(), by_pin).size(), 3u);
    by_pin.auth_type = AuthData::Type::PIN_PAD;
    EXPECT_TRUE(select_matching(card->objects<Role>(), by_pin).empty());

    // An Object::Action never matches roles, private keys or slots, and is all a certificate tests.
    Condition read;
    read.allowed = Condition::Allowed{Object::Action::READ, user};
    EXPECT_TRUE(select_matching(card->objects<Role>(), read).empty());
    EXPECT_TRUE(select_matching(card->objects<PrivateKey>(), read).empty());
    Condition sign;
    sign.allowed = Condition::Allowed{PrivateKey::Action::SIGN, user};
    // The SIGN condition matches the private key once user is one of the key's roles, and the
    // certificate also matches it.
    card->key_roles = {user};
    EXPECT_EQ(select_matching(card->objects<PrivateKey>(), sign).size(), 1u);
    EXPECT_EQ(select_matching(card->objects<Certificate>(), sign).size(), 1u);

    // Slots: the fake places every certificate and key in the signature slot.
    Condition occupied;
    occupied.occupied = true;
    // The occupied slot is SIG_SLOT and the free one is KM_SLOT.
    auto full = select_matching(card->objects<Slot>(), occupied);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].id(), SIG_SLOT);
    occupied.occupied = false;
    auto free_slots = select_matching(card->objects<Slot>(), occupied);
    ASSERT_EQ(free_slots.size(), 1u);
    EXPECT_EQ(free_slots[0].id(), KM_SLOT);
    Condition props;
    // Both slots match 4 and neither matches 1. The default slot properties are 12, as
    // TokenDefaults checks.
    props.properties = 4;
    EXPECT_EQ(select_matching(card->objects<Slot>(), props).size(), 2u);
    props.properties = 1;
    EXPECT_TRUE(select_matching(card->objects<Slot>(), props).empty());

    Condition by_label;
    by_label.label = "Everyone";
    // Everyone has the label "Everyone" and is the only role matching it.
    EXPECT_EQ(select_matching(card->objects<Role>(), by_label).size(), 1u);
    // An empty condition list matches anything.
    EXPECT_TRUE(matches_all({}, user));
    // contains finds a role built separately with the same id.
    EXPECT_TRUE(contains(std::vector<Role>{card->obj<Role>(USER_PIN)}, user));
}

// Contents return the first certificate, private key and public key placed in the slot. The slot
// has no symmetric key and so is not empty.
TEST(SlotContents, FirstMatchOfEachKind) {
    auto card = std::make_shared<FakeCard>();
    auto c = card->obj<Slot>(SIG_SLOT).contents();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->certificate->id(), SIG_CERT);
    EXPECT_EQ(c->private_key->id(), SIG_PRIVATE_KEY);
    EXPECT_EQ(c->public_key->id(), SIG_PUBLIC_KEY);
    EXPECT_FALSE(c->symmetric_key);
    EXPECT_FALSE(card->obj<Slot>(SIG_SLOT).empty());
}

// --- reload and freshness ---

class Reload : public ::testing::Test {
protected:
    TempRegistry registry;
    LogCapture logs{registry};
    std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();

    // Returns the messages of INFO lines only, taken from lines logged since the previous
    // new_lines call.
    std::vector<std::string> info_lines() {
        std::vector<std::string> out;
        for (const auto& l : logs.new_lines())
            if (l.find("Level::L_INFO") != std::string::npos) out.push_back(message_of(l));
        return out;
    }
};

// The last known freshness starts empty and the base nonce is 8 bytes, so they differ and a
// refresh runs. A second reload is CHANGED again.
TEST_F(Reload, BaseFreshnessAlwaysChanges) {
    logs.new_lines();
    auto r = card->reload(Token::ReloadMode::IF_STALE);
    EXPECT_EQ(*r, Token::State::CHANGED);
    EXPECT_EQ(card->refresh_calls, 1);
    // The nonce just read becomes the last known freshness.
    EXPECT_EQ(card->last_known_cache_freshness.size(), 8u);
    auto lines = info_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], fmt::format("Last known freshness: {}", Bytes{}));
    EXPECT_EQ(lines[1], fmt::format("Token nonce: {}", card->last_known_cache_freshness));
    EXPECT_EQ(lines[2], "Token nonce doesn't match last known cache freshness");
    EXPECT_EQ(lines[3], "Refreshing token");
    EXPECT_EQ(*card->reload(Token::ReloadMode::IF_STALE), Token::State::CHANGED);
}

TEST_F(Reload, MatchingFreshnessIsUnchanged) {
    // Equal nonce and last known freshness skip the refresh. The check still runs inside one
    // begin/end pair.
    card->freshness = Bytes{1, 2};
    card->set_last_known_cache_freshness({1, 2});
    card->take_events();
    logs.new_lines();
    EXPECT_EQ(*card->reload(Token::ReloadMode::IF_STALE), Token::State::UNCHANGED);
    EXPECT_EQ(card->refresh_calls, 0);
    auto lines = info_lines();
    EXPECT_EQ(lines.back(), "Both match, returning UNCHANGED");
    EXPECT_EQ(card->take_events(), (Events{"begin", "end"}));
    // Both empty count as equal too.
    card->freshness = Bytes{};
    // Empty on both sides also counts as a match.
    card->set_last_known_cache_freshness({});
    EXPECT_EQ(*card->reload(Token::ReloadMode::IF_STALE), Token::State::UNCHANGED);
    // A begin that failed is not ended.
    card->take_events();
    card->fail_begin = true;
    // With a failed begin the result is still UNCHANGED, and no end is recorded.
    EXPECT_EQ(*card->reload(Token::ReloadMode::IF_STALE), Token::State::UNCHANGED);
    EXPECT_EQ(card->take_events(), (Events{"begin"}));
}

TEST_F(Reload, FailingFreshnessRereadsAndKeepsLastKnown) {
    // Reading the nonce fails, which reload treats as changed. It refreshes once, keeps the old
    // last known {7}, and logs the error text with its code.
    struct NoNonce : FakeCard {
        Ret<Bytes> _cache_freshness() override { return Error(Code::COMMUNICATION_ERROR, "reader gone"); }
    };
    auto c = std::make_shared<NoNonce>();
    c->set_last_known_cache_freshness({7});
    logs.new_lines();
    EXPECT_EQ(*c->reload(Token::ReloadMode::IF_STALE), Token::State::CHANGED);
    EXPECT_EQ(c->refresh_calls, 1);
    EXPECT_EQ(c->last_known_cache_freshness, Bytes{7});
    auto lines = info_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "No token nonce: reader gone (Code::COMMUNICATION_ERROR)"),
              lines.end());
}

TEST_F(Reload, FullModeWipesAndRereads) {
    card->set_last_known_cache_freshness({5});
    // Mode value 7 wipes the cache once and refreshes once, and the last known freshness {5}
    // stays.
    EXPECT_EQ(*card->reload(static_cast<Token::ReloadMode>(7)), Token::State::CHANGED);
    EXPECT_EQ(card->wipe_calls, 1);
    EXPECT_EQ(card->refresh_calls, 1);
    EXPECT_EQ(card->last_known_cache_freshness, Bytes{5});
}

TEST_F(Reload, InfoReportsLastKnownFreshness) {
    // info() reports the last known freshness, which is empty until one is set.
    EXPECT_TRUE(card->info().cache_freshness.empty());
    card->set_last_known_cache_freshness({3});
    EXPECT_EQ(card->info().cache_freshness, Bytes{3});
    EXPECT_EQ(card->info().label, "Fake Card");
}

TEST(WipeCache, RemovesOnlyThisCardsEntries) {
    TempRegistry registry;
    const std::string other = "11111111-2222-4333-8444-555555555555";
    asn1::DERTLVMap map;
    map.set({0x01}, {0x02});
    // Two entries are keyed by this card's UUID and one by another UUID.
    for (const auto& key : {cache::make_key(FAKE_CARD_UUID, "T6200"), cache::make_key(FAKE_CARD_UUID, "PIV"),
                            cache::make_key(other, "T6200")})
        ASSERT_TRUE(cache::replace({1}, key, map));
    auto card = std::make_shared<FakeCard>();
    // Only entries keyed by this card's UUID are removed.
    ASSERT_TRUE(card->wipe_cache());
    EXPECT_EQ(cache::get({1}, cache::make_key(FAKE_CARD_UUID, "T6200")).code(), Code::NOT_FOUND);
    EXPECT_EQ(cache::get({1}, cache::make_key(FAKE_CARD_UUID, "PIV")).code(), Code::NOT_FOUND);
    EXPECT_TRUE(cache::get({1}, cache::make_key(other, "T6200")));

    card->uuid.clear();
    // With no UUID the wipe still succeeds and leaves the other card's entry alone.
    EXPECT_TRUE(card->wipe_cache());
    EXPECT_TRUE(cache::get({1}, cache::make_key(other, "T6200")));
}

// --- defaults, mechanisms, card database ---

TEST(TokenDefaults, HooksAnswerTheirDefaults) {
    auto card = std::make_shared<FakeCard>();
    auto slot = card->obj<Slot>(SIG_SLOT);
    auto role = card->obj<Role>(PUK);
    // Default answers of the base hooks: slot properties 12, no admin, no reserved flag, and
    // errors for symmetric decrypt and change_auth.
    EXPECT_EQ(card->_slot_properties(slot), 12);
    EXPECT_FALSE(card->_is_admin(role));
    EXPECT_FALSE(card->_reserved_flag());
    EXPECT_EQ(card->_symmetric_decrypt(card->obj<SymmetricKey>(116), {}, {}).error().message,
              "Symmetric encryption not supported.");
    EXPECT_EQ(card->_change_auth(role, role, {}, {}).error().attempts_left, -1);
    EXPECT_THROW((void)card->_verify(card->obj<PublicKey>(SIG_PUBLIC_KEY), {}, {}, {}), Exception);
    CryptoParams p;
    EXPECT_TRUE(card->_supports(card->obj<PrivateKey>(SIG_PRIVATE_KEY), p));
    p.iv = Bytes{1};
    p.salt_length = 3;
    // An IV and a salt length still leave the default parameters supported, but a SHA-1 hash does
    // not.
    EXPECT_TRUE(card->_supports(card->obj<PrivateKey>(SIG_PRIVATE_KEY), p));
    p.hash = crypto::Hash::SHA_1;
    EXPECT_FALSE(card->_supports(card->obj<PrivateKey>(SIG_PRIVATE_KEY), p));
    // Calls the base class explicitly, skipping any override in the fake.
    const auto sym = card->Token::_alg_info(card->obj<SymmetricKey>(116));
    EXPECT_EQ(sym.alg, crypto::Alg::UNSUPPORTED);
    EXPECT_EQ(sym.size, 0u);
    EXPECT_EQ(sym.usage, 255);
}

// A native raw mechanism without padding for any usage, the input form that _software_mechanisms
// extends.
Mechanism raw_mech(crypto::Alg alg, uint64_t size) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
    m.params.padding = crypto::Padding::NO_PADDING;
    m.native = true;
    return m;
}

TEST(SoftwareMechanisms, DerivedFromRawNativeOnes) {
    // With no input there are 6 mechanisms. Each raw RSA size adds 20, giving 6 + 20 = 26 for one
    // and 6 + 40 = 46 for two, and none of them is native.
    EXPECT_EQ(Token::_software_mechanisms({}).size(), 6u);
    auto rsa = Token::_software_mechanisms({raw_mech(crypto::Alg::RSA_2048, 256)});
    EXPECT_EQ(rsa.size(), 26u);
    size_t pss_nohash = 0, pkcs_enc_no_mgf = 0;
    for (const auto& m : rsa) {
        EXPECT_FALSE(m.native);
        if (m.params.padding == crypto::Padding::RSASSA_PSS_NOHASH && m.params.mgf == crypto::Mgf::MGF1 &&
            m.algorithm.usage == USAGE_SIGN)
            ++pss_nohash;
        if (m.params.padding == crypto::Padding::RSAES_PKCS_15 && !m.params.mgf && m.algorithm.usage == 3)
            ++pkcs_enc_no_mgf;
    }
    // Each raw RSA input gives 4 PSS no-hash signing mechanisms with MGF1 and 4 PKCS#1 v1.5 ones
    // with usage 3 and no MGF.
    EXPECT_EQ(pss_nohash, 4u);
    EXPECT_EQ(pkcs_enc_no_mgf, 4u);
    EXPECT_EQ(Token::_software_mechanisms({raw_mech(crypto::Alg::RSA_2048, 256), raw_mech(crypto::Alg::RSA_4096, 512)})
                  .size(),
              46u);
    auto ecdsa = raw_mech(crypto::Alg::ECC_P256, 32);
    ecdsa.params.padding = crypto::Padding::ECDSA;
    // An ECDSA-padded input adds nothing beyond the base 6.
    EXPECT_EQ(Token::_software_mechanisms({ecdsa}).size(), 6u);
}

TEST(CardDatabase, KnowsNoCard) {
    TempRegistry registry;
    LogCapture logs{registry};
    logs.new_lines();
    // An unknown ATR gives NOT_AVAILABLE with an empty message, and so does an empty ATR.
    auto r = carddb::get_card_info({0x3B, 0x8F});
    EXPECT_EQ(r.code(), Code::NOT_AVAILABLE);
    EXPECT_TRUE(r.error().message.empty());
    EXPECT_EQ(carddb::get_card_info({}).code(), Code::NOT_AVAILABLE);
    auto lines = logs.new_lines();
    ASSERT_FALSE(lines.empty());
    // The first log line starts with the "|carddb|" tag and shows the ATR in hex.
    EXPECT_EQ(lines[0].rfind("|carddb|", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("ATR=[3b8f (hex)],"), std::string::npos) << lines[0];
}

// --- diagnostics JSON ---

TEST(Diagnostics, EveryoneRoleDocument) {
    auto card = std::make_shared<FakeCard>();
    // Everyone's document holds only role fields, with empty aids and contents.
    nlohmann::json j = card->EVERYONE();
    const auto expected = nlohmann::json::parse(R"({
        "admin": false, "aids": [], "challenge": false, "contents": [], "default": false,
        "label": "Everyone", "type": "Type::ROLE", "unblocking": false,
        "uuid": ")" + uuid_from_bytes(Bytes{0, 1, 2, 0}) + R"("})");
    EXPECT_EQ(j, expected);
}

TEST(Diagnostics, CertificateDocument) {
    auto card = std::make_shared<FakeCard>();
    // Contents are serialized as an array of byte values.
    card->contents[SIG_CERT] = {0x30, 0x03, 0x02, 0x01, 0x05};
    auto cert = card->obj<Certificate>(SIG_CERT);
    nlohmann::json j = cert;
    const auto expected = nlohmann::json::parse(R"({
        "aids": [], "contents": [48, 3, 2, 1, 5], "label": "Object::SIG_CERT",
        "slot_uuid": ")" + card->obj<Slot>(SIG_SLOT).uuid() + R"(", "type": "Type::CERTIFICATE",
        "uuid": ")" + cert.uuid() + R"("})");
    EXPECT_EQ(j, expected);
    // The default nlohmann object keeps its keys sorted, so the dump starts with aids, contents,
    // label, slot_uuid.
    EXPECT_EQ(j.dump().rfind(R"({"aids":[],"contents":[48,3,2,1,5],"label":"Object::SIG_CERT","slot_uuid":)", 0), 0u);
}

} // namespace
} // namespace og::test
