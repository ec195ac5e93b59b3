// T52Card objects over in-process simulated cards: what discovery makes of the typical
// card's containers, the persistent entry across card objects, the unlock code kept out
// of every record, log and document, and malformed cards that still load.

#include <cryptopp/des.h>
#include <cryptopp/modes.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "middleware/cards/piv/piv.h"
#include "middleware/crypto/x509_min.h"
#include "support/shell.h"
#include "t52_fixture.h"

namespace og::test {
namespace {

using Obj = T52Card::Object;
namespace fs = std::filesystem;

std::string key_file(const std::string& name) {
    return (cardsim::resolve_fixture("t52").parent_path() / "keys" / name).string();
}

Bytes openssl_der(const std::string& args) {
    auto r = run_command("openssl " + args + " | xxd -p | tr -d '\\n'");
    EXPECT_EQ(r.status, 0) << r.out;
    return unhex(r.out);
}
Bytes cert_der(const std::string& pem) { return openssl_der("x509 -in " + key_file(pem) + " -outform DER"); }
Bytes cert_spki(const std::string& pem) {
    return openssl_der("x509 -in " + key_file(pem) + " -pubkey -noout | openssl pkey -pubin -outform DER");
}
Bytes key_spki(const std::string& pem) { return openssl_der("pkey -in " + key_file(pem) + " -pubout -outform DER"); }

// The unlock code that a static-XAUTH card keeps in its unlock-code container: the
// shared unlock block under the fixture's three-key XAUTH key.
Bytes unlock_code() {
    Bytes key(24);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    const Bytes block = unhex("A35C0E71D249B816");
    Bytes out(8);
    CryptoPP::ECB_Mode<CryptoPP::DES_EDE3>::Encryption e(key.data(), key.size());
    e.ProcessData(out.data(), block.data(), block.size());
    return out;
}

std::string lower(std::string s) {
    for (auto& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class T52Objects : public T52Inproc {
protected:
    template <typename T>
    T object(const std::shared_ptr<T52Card>& c, Obj v) {
        return c->object_from_id<T>(v);
    }
    std::map<int, std::string> ids_and_uuids(const std::shared_ptr<T52Card>& c) {
        std::map<int, std::string> out;
        for (const auto& o : c->Token::objects()) out[as_Object(o).id()] = as_Object(o).uuid();
        return out;
    }
};

TEST_F(T52Objects, TypicalCardSlotsCertificatesAndKeys) {
    insert(fixture_json("t52-typical"));
    auto c = make();
    ASSERT_TRUE(c);
    clear_journal();
    const auto all = c->Token::objects();
    ASSERT_FALSE(all.empty());

    // Key A: gzip certificate, its public key and a private key named after that key.
    const auto cert_a = object<Certificate>(c, Obj::GENERIC_CERT_1);
    const auto pub_a = object<PublicKey>(c, Obj::GENERIC_PUBLIC_KEY_1);
    const auto priv_a = object<PrivateKey>(c, Obj::GENERIC_PRIVATE_KEY_1);
    const auto slot_a = object<Slot>(c, Obj::GENERIC_SLOT_1);
    EXPECT_EQ(hex(cert_a.contents().value()), hex(cert_der("t52-key-a.crt.pem")));
    const Bytes spki_a = cert_spki("t52-key-a.crt.pem");
    EXPECT_EQ(hex(pub_a.contents().value()), hex(spki_a));
    EXPECT_EQ(priv_a.uuid(), c->object_uuid(ObjectVariant(priv_a), spki_a));
    EXPECT_EQ(cert_a.label(), "Key A certificate");
    EXPECT_EQ(pub_a.label(), "Key A public key");
    EXPECT_EQ(priv_a.label(), "Key A");
    EXPECT_EQ(slot_a.label().rfind("T52 Key A MSCUID", 0), 0u) << slot_a.label();
    EXPECT_EQ(priv_a.slot().value(), slot_a);
    EXPECT_EQ(pub_a.private_key().value(), priv_a);
    auto contents = slot_a.contents().value();
    EXPECT_EQ(contents.certificate, cert_a);
    EXPECT_EQ(contents.private_key, priv_a);

    // Key B: no certificate, its public key from the card.
    EXPECT_EQ(hex(object<PublicKey>(c, Obj::GENERIC_PUBLIC_KEY_2).contents().value()),
              hex(key_spki("t52-key-b.key.pem")));
    EXPECT_EQ(object<PrivateKey>(c, Obj::GENERIC_PRIVATE_KEY_2).label(), "Key B");
    // Key D: a plain certificate.
    EXPECT_EQ(hex(object<Certificate>(c, Obj::GENERIC_CERT_4).contents().value()), hex(cert_der("piv-auth-9a.crt.pem")));
    EXPECT_EQ(object<Certificate>(c, Obj::GENERIC_CERT_4).label(), "Key D certificate");
    // The empty container: a slot, no keys.
    EXPECT_TRUE(c->object_info_map().count(object<Slot>(c, Obj::GENERIC_SLOT_3)));
    EXPECT_FALSE(c->object_info_map().count(object<PrivateKey>(c, Obj::GENERIC_PRIVATE_KEY_3)));
    // The RSA-1024 key is read, but brings no mechanism: the card class signs and decrypts
    // with RSA-2048 alone.
    bool rsa1024 = false;
    for (const auto& m : c->Token::info().mechanisms)
        rsa1024 |= m.algorithm.alg == crypto::Alg::RSA_1024;
    EXPECT_FALSE(rsa1024);
    EXPECT_EQ(hex(object<PublicKey>(c, Obj::GENERIC_PUBLIC_KEY_5).contents().value()),
              hex(key_spki("t52-rsa1024.key.pem")));
    EXPECT_EQ(sent("00460100").size(), 2u);  // GET PUBLIC KEY: keys B and the RSA-1024 one, once each

    // CA slots: all sixteen, CA_SLOT_4 with the certificate under C3.
    for (int n = 0; n < 16; ++n) {
        const auto slot = c->object_from_id<Slot>(99 + n);
        EXPECT_TRUE(c->object_info_map().count(slot)) << n;
        EXPECT_EQ(slot.properties(), 8) << n;
    }
    EXPECT_EQ(slot_a.properties(), 12);
    const auto ca4 = object<Certificate>(c, Obj::CA_CERT_4);
    EXPECT_EQ(hex(ca4.contents().value()), hex(cert_der("piv-auth-9a.crt.pem")));
    EXPECT_EQ(ca4.label(), "Second CA slot");
    EXPECT_EQ(ca4.slot().value(), object<Slot>(c, Obj::CA_SLOT_4));
    EXPECT_EQ(hex(object<PublicKey>(c, Obj::CA_PUBLIC_KEY_4).contents().value()), hex(cert_spki("piv-auth-9a.crt.pem")));

    // The PIV end-point applet shows key A as its authentication key, key B as card
    // authentication key: their AIDs and the label of an unlabelled object follow.
    const auto aids = c->_aids(ObjectVariant(slot_a));
    EXPECT_EQ(aids, (std::set<Bytes>{unhex("A0000000790101"), unhex("A0000003080101")}));
    EXPECT_EQ(object<Slot>(c, Obj::GENERIC_SLOT_2).label(), std::string(piv::enum_name(piv::Object(43))));
    const auto card_auth = object<PrivateKey>(c, Obj::GENERIC_PRIVATE_KEY_2).allowed_roles(PrivateKey::Action::SIGN);
    ASSERT_EQ(card_auth.size(), 1u);
    EXPECT_EQ(card_auth[0].id(), 0);
    const auto piv_auth = priv_a.allowed_roles(PrivateKey::Action::SIGN);
    ASSERT_EQ(piv_auth.size(), 1u);
    EXPECT_EQ(piv_auth[0].id(), 1);
}

TEST_F(T52Objects, SameIdsAndUuidsOnEveryLoadAndNoCardReadsFromTheEntry) {
    insert(fixture_json("t52-typical"));
    std::map<int, std::string> first;
    {
        auto c = make();
        ASSERT_TRUE(c);
        first = ids_and_uuids(c);
        ASSERT_TRUE(c->reload(Token::ReloadMode::FULL));
        EXPECT_EQ(ids_and_uuids(c), first);
    }
    clear_journal();
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_EQ(ids_and_uuids(c), first);
    for (const char* prefix : {"804c", "80560100", "00cb3fff", "00460100"}) EXPECT_TRUE(sent(prefix).empty()) << prefix;
    for (const auto& cmd : sent("00a40200")) EXPECT_EQ(cmd, "00a402000202f700");
}

// A load, cold and then warm from the entry, asks the ACA for its properties and its PIN
// state once (the detection's answers serve the load), and sends a pinned count.
TEST_F(T52Objects, LoadAsksTheAcaOnceAndSendsAPinnedCount) {
    insert(fixture_json("t52-typical"));
    for (const auto& [warm, total] : {std::pair{false, size_t{61}}, std::pair{true, size_t{16}}}) {
        SCOPED_TRACE(warm ? "warm" : "cold");
        clear_journal();
        auto c = make();
        ASSERT_TRUE(c);
        (void)c->Token::objects();
        const auto all = commands();
        const auto joined = fmt::format("{}", fmt::join(all, " "));
        EXPECT_EQ(sent("80564000").size(), 1u) << joined;
        EXPECT_EQ(sent("00200000").size(), 1u) << joined;
        EXPECT_EQ(all.size(), total) << joined;
    }
}

TEST_F(T52Objects, GarbageEntryIsErasedAndWrittenAnew) {
    insert(fixture_json("t52"));
    {
        auto c = make();
        ASSERT_TRUE(c);
        (void)c->Token::objects();
    }
    // The entry's value: the one binary file under the registry trees.
    std::vector<fs::path> values;
    for (const auto& root : {registry.machine_root(), registry.user_root()})
        if (fs::exists(root))
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file() && e.path().extension() == ".binary") values.push_back(e.path());
    ASSERT_EQ(values.size(), 1u);
    { std::ofstream(values[0], std::ios::binary | std::ios::trunc) << "not a cache entry"; }
    clear_journal();
    (void)messages();
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->Token::objects();
    EXPECT_TRUE(has_line(messages(), "Cached data not loaded"));
    EXPECT_FALSE(sent("804c6100").empty());  // the applet list read from the card again
    EXPECT_FALSE(sent("80560100").empty());
    ASSERT_TRUE(fs::exists(values[0]));
    EXPECT_NE(file_text(values[0]), "not a cache entry");
}

TEST_F(T52Objects, ChangedAcaAnswerWipesTheCachesBeforeDiscovery) {
    auto j = fixture_json("t52");
    insert(j);
    {
        auto c = make();
        ASSERT_TRUE(c);
        (void)c->Token::objects();
    }
    // Same card, same freshness value, other ACA properties (a new PIN length).
    j["gscis"]["aca"]["pin_length"] = 6;
    j["gscis"]["aca"]["pin"] = "123456";
    insert(j);
    clear_journal();
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->Token::objects();
    EXPECT_FALSE(sent("804c6100").empty());
    EXPECT_FALSE(sent("80560100").empty());
    EXPECT_EQ(c->pin_length, 6u);
}

TEST_F(T52Objects, UnlockCodeStaysOnTheCard) {
    insert(fixture_json("t52-typical"));
    const std::string code = lower(hex(unlock_code()));
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->Token::objects();
    EXPECT_TRUE(c->unblocking_pin_usable);
    const auto puk = object<Role>(c, Obj::UNBLOCKING_PIN);
    const auto container = c->object_from_id(Obj::PUK_CONTAINER);
    ASSERT_TRUE(c->object_info_map().count(puk));
    ASSERT_TRUE(c->object_info_map().count(container));
    EXPECT_FALSE(puk.contents());
    EXPECT_FALSE(as_Object(container).contents());
    EXPECT_TRUE(as_Object(container).allowed_roles(og::Object::Action::READ).empty());
    const std::string doc = lower(c->diagnostics());
    EXPECT_EQ(doc.find(code), std::string::npos);
    ASSERT_TRUE(c->reload(Token::ReloadMode::FULL));
    for (const auto& root : {registry.root()})
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) {
                const std::string text = file_text(e.path());
                EXPECT_EQ(lower(hex(Bytes(text.begin(), text.end()))).find(code), std::string::npos) << e.path();
                EXPECT_EQ(lower(text).find(code), std::string::npos) << e.path();
            }
}

struct RoleCase {
    std::string name;
    std::string extra;  // elements after the version
    std::set<int> roles;  // registered role values
    bool managed;
    int challenge_type;
    std::string line;
};

TEST_F(T52Objects, RolesFromTheAcaProperties) {
    const RoleCase cases[] = {
        {"managed, no XAUTH", "25020101", {0, 1}, true, 1, "Card edge is GSC-IS 2.1"},
        {"managed with XAUTH", "2502010121010" "1", {0, 2}, true, 1, ""},
        {"not managed", "25020103", {0}, false, 1, ""},
        {"short card edge", "250101", {}, false, 1, "Invalid CARD_EDGE: "},
        {"other card edge", "25020201", {}, false, 1, "Invalid CARD_EDGE: "},
        {"XAUTH off", "2502010321010" "0", {0}, false, 1, ""},
        {"static challenge", "200201002502010321010" "1", {0, 2}, false, 0, ""},
        {"unknown challenge", "200201072502010321010" "1", {0, 2}, false, 1, "Unknown XAuth challenge type: 7"},
        {"short policy", "3103040800" "25020103", {0}, false, 1, "Invalid PIN_POLICY: "},
    };
    for (const auto& rc : cases) {
        auto j = fixture_json("t52");
        j["gscis"]["aca"]["properties"] = "010410020701" + rc.extra;
        insert(j);
        auto c = make();
        ASSERT_TRUE(c) << rc.name;
        (void)messages();
        ASSERT_TRUE(c->discover_roles()) << rc.name;
        const auto lines = messages();
        std::set<int> roles;
        for (int v : {0, 1, 2})
            if (c->object_info_map().count(c->object_from_id(v))) roles.insert(v);
        EXPECT_EQ(roles, rc.roles) << rc.name;
        EXPECT_EQ(c->managed, rc.managed) << rc.name;
        EXPECT_EQ(c->xauth_challenge_type, rc.challenge_type) << rc.name;
        if (!rc.line.empty()) {
            EXPECT_TRUE(has_line(lines, rc.line)) << rc.name;
        }
        EXPECT_EQ(c->roles(0).size(), rc.roles.count(0)) << rc.name;
        EXPECT_TRUE(c->roles(2).empty());
        EXPECT_EQ(object<Role>(c, Obj::ADMINISTRATION_KEY).supports_challenge(), rc.roles.count(2) == 1) << rc.name;
        EXPECT_TRUE(object<Role>(c, Obj::APPLICATION_PIN).is_admin());
    }
    auto j = fixture_json("t52");
    j["gscis"]["aca"]["properties"] = "01041002070131040408000026018524010125020103";
    insert(j);
    auto c = make();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->discover_roles());
    EXPECT_EQ(c->pin_min_length, 4u);
    EXPECT_EQ(c->pin_max_length, 8u);
    EXPECT_TRUE(c->fips);
    EXPECT_TRUE(c->contactless());
}

TEST_F(T52Objects, AccessRules) {
    insert(fixture_json("t52"));
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->Token::objects();
    EXPECT_EQ(hex(c->acr_codes.at(5)), "001e0100");
    EXPECT_EQ(hex(c->acr_codes.at(8)), "009d011e0100");
    const Bytes pki = unhex("A0000000790301");
    EXPECT_EQ(hex(c->acr_map.at(pki).at(unhex("0101"))), "520000580008420005460008d80008");

    const auto pin = object<Role>(c, Obj::APPLICATION_PIN);
    const auto xauth = object<Role>(c, Obj::ADMINISTRATION_KEY);
    const auto puk = object<Role>(c, Obj::UNBLOCKING_PIN);
    struct Case {
        std::string rules;
        bool pin, xauth;
    } cases[] = {
        {"420005", true, false},        // ACA PIN
        {"420006", true, false},        // ACA PIN Always
        {"420007", false, true},        // XAUTH #1
        {"420008", true, true},         // XAUTH #1 or PIN
        {"420000", true, true},         // everybody
        {"420001", false, false},       // nobody
        {"42010705", false, false},     // an entry with a parameter is stepped over
        {"520001420005", true, false},  // only the entry for the instruction decides
        {"420009420005", true, false},  // an unknown id: the next entry decides
        {"4200", false, false},         // too short to hold a rule
        {"420307", false, false},       // parameters running past the rules
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c->allowed_role_op(unhex(k.rules), pin, 0x42), k.pin) << k.rules;
        EXPECT_EQ(c->allowed_role_op(unhex(k.rules), xauth, 0x42), k.xauth) << k.rules;
        // Other roles pass only a rule open to everybody.
        EXPECT_EQ(c->allowed_role_op(unhex(k.rules), puk, 0x42), k.rules == "420000") << k.rules;
    }
    EXPECT_EQ(c->allowed_object_op(pki, unhex("0101"), 0x42), (std::vector<Role>{pin}));
    EXPECT_EQ(c->allowed_object_op(pki, unhex("0101"), 0x46), (std::vector<Role>{xauth, pin}));
    EXPECT_EQ(c->allowed_object_op(pki, unhex("0101"), 0x52), (std::vector<Role>{xauth, pin}));
    EXPECT_TRUE(c->allowed_object_op(pki, unhex("0F0F"), 0x42).empty());
    EXPECT_EQ(c->object_from_id<Slot>(83).allowed_roles(Slot::Action::GENERATE_KEYPAIR), (std::vector<Role>{xauth, pin}));
    EXPECT_EQ(pin.allowed_roles(Role::Action::CHANGE), (std::vector<Role>{pin, xauth}));

    // A one-byte object ACR table is refused.
    auto fresh = make();
    ASSERT_TRUE(fresh);
    fault(R"({"cla":"80","ins":"4C","p1":"50","action":"reply","answer":"00"})");
    (void)messages();
    auto r = fresh->parse_acrs();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    EXPECT_TRUE(has_line(messages(), "Invalid ACR size: "));
}

TEST_F(T52Objects, LifeCycleFromThePinState) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> patch;
        LifeCycle want;
    } cases[] = {
        {"PIN set", [](nlohmann::json&) {}, LifeCycle::PERSONALIZED},
        {"no PIN, XAUTH key", [](nlohmann::json& j) { j["gscis"]["aca"]["xauth"] = std::string(48, '1'); },
         LifeCycle::PRE_PERSONALIZED},
        {"no PIN, no XAUTH key", [](nlohmann::json&) {}, LifeCycle::MANUFACTURING},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto j = fixture_json(i == 0 ? "t52" : "t52-factory");
        cases[i].patch(j);
        insert(j);
        clear_journal();
        auto c = make();
        ASSERT_TRUE(c) << cases[i].name;
        EXPECT_EQ(c->Token::info().lifeCycle, cases[i].want) << cases[i].name;
        EXPECT_EQ(sent("00200000").size(), 1u) << cases[i].name;
        // Recognition reads no applet list, no access rules and no container but the freshness one.
        EXPECT_TRUE(sent("804c").empty()) << cases[i].name;
        for (const auto& cmd : sent("00a40200")) EXPECT_EQ(cmd, "00a402000202f700") << cases[i].name;
        EXPECT_FALSE(sent("00a4040007a0000000791000").empty()) << cases[i].name;
        EXPECT_FALSE(sent("00a404000ba000000308000010000100").empty()) << cases[i].name;
        // Without a PIN the properties are read: the version comes with them.
        EXPECT_EQ(hex(c->aca_applet_version), i == 0 ? "" : "10020701") << cases[i].name;
    }
}

struct MappingCase {
    std::string name;
    std::string buffer;
    size_t entries;
    std::string error;
};

struct ExposedT52 : T52Card {
    using T52Card::T52Card;
    using T52Card::applet_data_cache;
};

TEST_F(T52Objects, PivEndpointProperties) {
    insert(fixture_json("t52"));
    auto c = std::make_shared<ExposedT52>(reader(), Bytes());
    const Bytes aid = unhex("A000000308000010000100");
    const std::string aca(36, '0');
    auto ref = [](const std::string& oid) { return oid + std::string(18, '0'); };
    const std::string block = aca + ref("0101") + ref("0102") + ref("0103") + ref("0104");
    const MappingCase cases[] = {
        {"no optional bitmap", "0000" + block, 4, ""},
        {"two retired keys", "0080" "03" + block + ref("0201") + ref("0202"), 6, ""},
        {"third retired key only", "0080" "04" + block + ref("0203"), 5, ""},
        {"retired key cut short", "0080" "01" + block + "0201000000",
         0, "Buffer too small (5) when parsing aids_retired_1 at 65, expecting at least 11 more bytes "},
        {"one byte", "00", 0, "Buffer too small (1) when parsing mandatory_bitmaps at 0, expecting at least 2 more bytes "},
        {"bitmap 3 missing", "0080", 0, "Buffer too small (0) when parsing bitmap3 at 2, expecting at least 1 more bytes "},
        {"same oid twice", "0000" + aca + ref("0101") + ref("0101") + ref("0103") + ref("0104"), 3, ""},
    };
    for (const auto& k : cases) {
        asn1::DERTLVMap entry;
        entry.set(asn1::encode_to_tag(T52Card::PROPERTIES_KEY), unhex(k.buffer));
        c->applet_data_cache.set(asn1::encode_to_tag(aid), entry.encode());
        clear_journal();
        auto m = c->discover_piv_aid_mapping(aid);
        EXPECT_TRUE(commands().empty()) << k.name;
        if (!k.error.empty()) {
            ASSERT_FALSE(m) << k.name;
            EXPECT_EQ(m.error().message, k.error) << k.name;
            continue;
        }
        ASSERT_TRUE(m) << k.name;
        EXPECT_EQ(m->size(), k.entries) << k.name;
        EXPECT_EQ(hex(m->at(unhex("0101"))), "a0000003080101") << k.name;
    }
    // From the card: the fixture's end-point applet, then the cache.
    insert(fixture_json("t52-piv"));
    auto p = make();
    ASSERT_TRUE(p);
    (void)p->Token::objects();
    EXPECT_EQ(hex(p->piv_ep_mapping.at(unhex("0102"))), "a0000003080500");
    EXPECT_EQ(hex(p->piv_ep_mapping.at(unhex("01F1"))), "a0000003080100");
    EXPECT_EQ(hex(p->piv_ep_mapping.at(unhex("01F2"))), "a0000003080102");
    EXPECT_EQ(sent("00cb3fff").size(), 1u);
}

// Another program changes the card, and the PIV end-point applet then refuses selection:
// the reload has no mapping to read, and keeps none from the load before it. Key B then
// sits where a fresh load of the same card puts it, not in the card-authentication place.
TEST_F(T52Objects, AReloadThatCannotReadTheEndPointMappingKeepsNoOldOne) {
    insert(fixture_json("t52-typical"));
    auto c = make();
    ASSERT_TRUE(c);
    (void)c->Token::objects();
    ASSERT_FALSE(c->piv_ep_mapping.empty());
    ASSERT_EQ(object<Slot>(c, Obj::GENERIC_SLOT_2).label(), std::string(piv::enum_name(piv::Object(43))));

    auto other = make();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->_update_cache_freshness());
    fault(R"({"ins":"a4","p1":"04","data_prefix":"A000000308","action":"sw","sw":"6A82"})");
    auto state = c->reload(Token::ReloadMode::IF_STALE);
    ASSERT_TRUE(state);
    ASSERT_EQ(*state, Token::State::CHANGED);
    EXPECT_TRUE(c->piv_ep_mapping.empty());

    auto fresh = make();
    ASSERT_TRUE(fresh);
    (void)fresh->Token::objects();
    const auto slot_b = object<Slot>(c, Obj::GENERIC_SLOT_2);
    EXPECT_EQ(slot_b.label(), object<Slot>(fresh, Obj::GENERIC_SLOT_2).label());
    EXPECT_NE(slot_b.label(), std::string(piv::enum_name(piv::Object(43))));
    EXPECT_EQ(c->_aids(ObjectVariant(slot_b)), fresh->_aids(ObjectVariant(object<Slot>(fresh, Obj::GENERIC_SLOT_2))));
}

// Properties listing far more key containers than the card has slots: no more SELECT
// OBJECT than a full card costs, containers that give no key included; one log line.
TEST_F(T52Objects, KeyContainersBeyondTheSlotsAreNotAsked) {
    insert(fixture_json("t52"));
    auto private_keys = [](const std::shared_ptr<T52Card>& card) {
        size_t n = 0;
        for (const auto& o : card->Token::objects()) n += std::holds_alternative<PrivateKey>(o);
        return n;
    };
    auto plain = make();
    ASSERT_TRUE(plain);
    const size_t sound = private_keys(plain);
    ASSERT_GT(sound, 0u);
    // The card's own properties of its key applet, then 97 more key containers it does not have.
    const Bytes pki_aid = unhex("A0000000790301");
    const Bytes own = plain->applet_cache()
                          .nested_map(asn1::encode_to_tag(pki_aid))
                          .at(asn1::encode_to_tag(T52Card::PROPERTIES_KEY));
    std::string records = hex(own);
    for (int i = 0; i < 97; ++i) records += fmt::format("5111" "4102{:04X}" "430407200101" "4205006400E803", 0x0200 + i);
    ASSERT_TRUE(plain->wipe_cache());  // the next card object reads the properties from the card
    fault(R"({"cla":"80","ins":"56","p1":"01","aid":"A0000000790301","action":"reply","answer":")" + records + R"("})");
    auto c = make();
    ASSERT_TRUE(c);
    (void)messages();
    clear_journal();
    ASSERT_TRUE(c->reload(Token::ReloadMode::FULL));
    EXPECT_EQ(private_keys(c), sound);
    EXPECT_LE(sent("00a40200").size(), 40u);
    const auto lines = messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("key containers ignored") != std::string::npos; }),
              1);
}

TEST_F(T52Objects, MalformedCardStillLoads) {
    insert(fixture_json("t52-negative"));
    auto c = make();
    ASSERT_TRUE(c);
    (void)messages();
    clear_journal();
    const auto all = c->Token::objects();
    const auto lines = messages();
    for (const char* line : {"AID length overflows the buffer", "Error parsing certificate: ", "Error decoding MSCUID: "})
        EXPECT_TRUE(has_line(lines, line)) << line;
    EXPECT_TRUE(sent("00a402000202fa").empty());  // the CA container only the PIN may read
    EXPECT_FALSE(c->unblocking_pin_usable);
    EXPECT_TRUE(c->object_info_map().count(object<Certificate>(c, Obj::GENERIC_CERT_1)));
    EXPECT_FALSE(c->object_info_map().empty());
}

TEST_F(T52Objects, SeventeenKeyContainers) {
    auto j = fixture_json("t52");
    auto& containers = j["gscis"]["applets"]["02"]["containers"];
    for (int i = 4; i <= 17; ++i)
        containers[fmt::format("01{:02X}", i)] = {{"t", 50}, {"v", 100}, {"key", {{"info", "0720"}}}};
    insert(j);
    auto c = make();
    ASSERT_TRUE(c);
    (void)messages();
    (void)c->Token::objects();
    EXPECT_TRUE(has_line(messages(), "Ran out of PKI slots for applet "));
    EXPECT_TRUE(c->object_info_map().count(object<Slot>(c, Obj::GENERIC_SLOT_16)));
}

TEST_F(T52Objects, DiagnosticsOfOneKeyContainer) {
    auto j = fixture_json("t52");
    j["gscis"]["applets"]["02"]["containers"]["0102"] = nullptr;
    j["gscis"]["applets"]["02"]["containers"]["0103"] = nullptr;
    insert(j);
    auto c = make();
    ASSERT_TRUE(c);
    EXPECT_EQ(nlohmann::json::parse(c->diagnostics()).at("applets").at("GCPKISKI"), nlohmann::json::array());
    const auto doc = nlohmann::json::parse(c->diagnostics());
    EXPECT_EQ(doc.at("type"), "Tessarine");
    EXPECT_EQ(doc.at("applets"), nlohmann::json::parse(R"({"ACA":[16,2,7,1],"GCPKISKI":[2,1]})"));
    EXPECT_EQ(doc.at("tessarine_properties"), nlohmann::json::parse(R"({
        "fips": false, "managed": false, "pin": {"length": 8, "maximum": 8, "minimum": 4}, "puk": false,
        "unlock_code": {"usable": false}, "xauth": {"key_type": 1, "usable": true}})"));
    const auto& content = doc.at("content");
    EXPECT_EQ(content.at("certificates").size(), 2u);  // key A's and the CA certificate under C0
    EXPECT_EQ(content.at("private_keys").size(), 1u);
    EXPECT_EQ(content.at("public_keys").size(), 2u);
    EXPECT_EQ(content.at("roles").size(), 3u);  // PIN, XAUTH and EVERYONE
    for (const char* member : {"class", "reader", "info"}) EXPECT_TRUE(doc.contains(member)) << member;
    std::vector<std::string> keys;
    const auto in_text_order = nlohmann::ordered_json::parse(c->diagnostics());
    for (auto it = in_text_order.begin(); it != in_text_order.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The whole document, once read and checked by hand: UUIDs, labels, relations, the card's
    // information and mechanisms; OG_UPDATE_EXPECTED=1 writes it anew after a deliberate change.
    const auto expected_path = std::filesystem::path(OG_SOURCE_DIR) / "tests/t52/expected/one-key-diagnostics.json";
    if (std::getenv("OG_UPDATE_EXPECTED")) std::ofstream(expected_path) << doc.dump(2) << "\n";
    std::ifstream in(expected_path);
    ASSERT_TRUE(in) << expected_path;
    EXPECT_EQ(doc, nlohmann::json::parse(in));
}

} // namespace
} // namespace og::test
