// The T4100 card over in-process simulated cards, row by row against the card's journal:
// loading and its caches, the PUK rule, login and logout, and what the host must never keep
// or report wrongly (an error cached as the applet's properties, the PUK, a malformed
// properties answer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/stringutil.h"
#include "config/cache_registry.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;
using PO = piv::Object;
using O = T4100Card::Object;

class T4100Inproc : public TessarineInproc {
protected:
    // Fixture helper that inserts a named card fixture and builds the token with create(). The
    // cast gives null when the created token is not a T4100Card, which the tests catch with
    // ASSERT_TRUE. With load true, the objects() call runs the full load, so the journal and the
    // cache already hold its effects when the test starts. Pass false to see construction alone.
    std::shared_ptr<T4100Card> t4100(const std::string& fixture, bool load = true) {
        insert(fixture);
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        if (t && load) (void)t->objects();
        return t;
    }
    // Object ids are the enum value plus one, so an argument v matches id v + 1. Returns the first
    // such object, or nullopt when the load did not announce it.
    static std::optional<ObjectVariant> find(const std::shared_ptr<T4100Card>& t, int value) {
        for (const auto& o : t->objects())
            if (as_Object(o).id() == value + 1) return o;
        return std::nullopt;
    }
    // Reads the family cache entry keyed by the token's uuid and the family label, under the
    // token's freshness value. A missing entry gives an empty map, so contains() then reports
    // false rather than failing.
    static asn1::DERTLVMap family_entry(const std::shared_ptr<T4100Card>& t) {
        const auto info = t->Token::info();
        auto entry = cache::get(info.cache_freshness, cache::make_key(info.uuid, TessarineCard::FAMILY_CACHE_LABEL));
        return entry ? *entry : asn1::DERTLVMap();
    }
    // Index of the first command at or after `from` that starts with `prefix`, or npos.
    size_t index_of(const std::string& prefix, size_t from = 0) {
        // The journal is copied once, so commands sent while scanning are not seen.
        const auto all = commands();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return i;
        return std::string::npos;
    }
    // A failing ASSERT here returns only from this helper, not from the calling test, which then
    // carries on with the value unwritten.
    void set_config_dword(const char* name, uint32_t value) {
        ASSERT_TRUE(registry.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config").write_dword(name, value));
    }
    void set_config_text(const char* name, const char* value) {
        ASSERT_TRUE(registry.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config").write_sz(name, value));
    }
};

// Each of these is compared against journal entries as a prefix, never as a whole command.
constexpr const char* GET_ACR_REGISTRY = "004c6100";
constexpr const char* GET_ACR_RULES = "004c4000";
constexpr const char* GET_ACR_LISTS = "004c5000";
constexpr const char* PIVEXT = "00cb3fff055c03ffff7f";
constexpr const char* ACA_PROPERTIES = "00564000";

// Built with load false, so only construction has run: the checks cover what detection alone sets,
// such as mechanisms, life cycle, freshness and the diagnostics model.
TEST_F(T4100Inproc, ConstructionGivesTheGenerationThreeCard) {
    LogCapture log(registry, info_log());
    auto t = t4100("t4100", false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->_class_name(), "class og::T4100Card");
    EXPECT_TRUE(contains_line(messages(log), "Found Orvane Applet V3: [1003 (hex)]"));
    bool rsa1024 = false, p256 = false, p384 = false;
    for (const auto& m : t->_info().mechanisms) {
        // RSA_1024 must be absent in any form, while both curves must be present as native
        // mechanisms; a non-native P256 entry would not count.
        rsa1024 |= m.algorithm.alg == crypto::Alg::RSA_1024;
        p256 |= m.native && m.algorithm.alg == crypto::Alg::ECC_P256;
        p384 |= m.native && m.algorithm.alg == crypto::Alg::ECC_P384;
    }
    EXPECT_FALSE(rsa1024);
    EXPECT_TRUE(p256 && p384);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_EQ(hex_encode(t->Token::info().cache_freshness), "0a1b2c3d4e5f6071");
    // The plain fixture leaves admin_9b unset; the admin9b fixture sets it, as the PIVExt tests
    // further down expect.
    EXPECT_FALSE(t->admin_9b);
    const auto diagnostics = nlohmann::json::parse(t->diagnostics());
    EXPECT_EQ(diagnostics["model"], "4100");
}

TEST_F(T4100Inproc, LoadingInOrderWithObjectsCaSlotsAndRoles) {
    LogCapture log(registry, info_log());
    auto t = t4100("t4100", false);
    ASSERT_TRUE(t);
    // Clearing after construction leaves only the load's commands, so the zero counts below show
    // that the load reused what construction read.
    clear_journal();
    (void)t->objects();
    std::vector<size_t> order;
    size_t at = 0;
    // The PIVExt properties were read (and kept in the family entry) at construction; so were
    // the ACA properties and the freshness container, which also holds the CA certificates.
    for (const char* step : {GET_ACR_REGISTRY, GET_ACR_RULES, GET_ACR_LISTS, "00cb3fff055c035fc1f7"}) {
        // Each step is searched from the previous match, so the steps must appear in this order,
        // with any other commands allowed between them.
        at = index_of(step, at);
        ASSERT_NE(at, std::string::npos) << step << " " << fmt::format("{}", fmt::join(commands(), " "));
    }
    for (const char* before : {PIVEXT, ACA_PROPERTIES, "00cb3fff055c035fc1f9"}) EXPECT_EQ(count(before), 0u) << before;
    // This line shows the load wrote its results to the cache.
    EXPECT_TRUE(contains_line(messages(log), "Cache saved"));
    for (PO o : {PO::APPLICATION_PIN, PO::UNBLOCKING_PIN, PO::ADMINISTRATION_KEY, PO::PIV_AUTH_CERT, PO::PIV_AUTH_PRIVATE_KEY,
                 PO::SIG_PRIVATE_KEY, PO::SIG_CERT, PO::CHUID, PO::PRINTED_INFO})
        EXPECT_TRUE(find(t, static_cast<int>(o))) << piv::piv_object_name(o);
    EXPECT_EQ(as_Object(*find(t, static_cast<int>(O::CA_SLOT_1))).label(), "Orvane Test Family CA");
    EXPECT_TRUE(find(t, static_cast<int>(O::CA_CERT_1)));
    // The second CA slot's label is its object name text, unlike the first slot, which carries the
    // CA's name.
    EXPECT_EQ(as_Object(*find(t, static_cast<int>(O::CA_SLOT_1) + 1)).label(), "Object::CA_SLOT_2");
    EXPECT_TRUE(t->has_puk);
    EXPECT_TRUE(t->xauth_usable);
    EXPECT_EQ(t->challenge_type, 1);
    EXPECT_FALSE(t->managed);
    EXPECT_EQ(t->profile, TessarineCard::AppletInstanceForm::PIV_EP_ENTERPRISE);
    // Two applet ids are recorded, with the extension applet at 1.
    EXPECT_EQ(t->applet_ids.size(), 2u);
    EXPECT_EQ(t->applet_ids.at(T4100Card::EXTENSION_APPLET_AID), 1);
    const auto diagnostics = nlohmann::json::parse(t->diagnostics());
    EXPECT_EQ(diagnostics["tessarine_properties"]["xauth"]["challenge_type"], 1);
}

TEST_F(T4100Inproc, LoadingVariants) {
    // Each row injects an optional fault rule (an empty string means none). It states whether the
    // PIN roles and the private keys must appear, and which log line must show.
    struct Row {
        const char* name;
        const char* fixture;
        const char* rule;
        bool pin_roles, keys;
        const char* line;
    } rows[] = {
        {"no_tag_32", "t4100-negative", "", false, false, "Error parsing ACA response: "},
        {"pivext_not_53", "t4100", R"({"ins":"CB","data_prefix":"5C03FFFF7F","action":"reply","answer":"5402AABB"})", true,
         false, "Invalid GET_PROPERTIES response: expected data content tag [53 (hex)], got [54 (hex)]"},
        {"pivext_refused", "t4100", R"({"ins":"CB","data_prefix":"5C03FFFF7F","action":"sw","sw":"6A82"})", true, false,
         "Error in GET PROPERTIES: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempRegistry fresh("og-t4100-variant");  // no family entry of another row
        // The log is captured on the row's own registry, so each row sees only its own lines.
        LogCapture log(fresh, info_log());
        insert(r.fixture);
        // Testing the first character skips the rule for an empty string. The rule is added before
        // create(), so construction's PIVExt read already meets it.
        if (*r.rule) fault(r.rule);
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        ASSERT_TRUE(t);
        (void)t->objects();
        // A malformed or refused PIVExt answer drops the keys but keeps the PIN roles. The fixture
        // whose ACA answer lacks tag 32 loses both.
        EXPECT_EQ(bool(find(t, static_cast<int>(PO::APPLICATION_PIN))), r.pin_roles);
        EXPECT_EQ(bool(find(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY))), r.keys);
        EXPECT_TRUE(contains_line(messages(log), r.line)) << r.line;
    }
    // Points the registry variables back at the fixture's own roots once the rows' temporary
    // registries are finished with.
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

TEST_F(T4100Inproc, PukRoleByMarkerAndConfiguration) {
    // Rows pair the PUK presence container's answer with the enforcement value; an empty marker
    // rule leaves the fixture's own marker in place.
    struct Row {
        const char* name;
        const char* marker_rule;  // the PUK presence container's answer
        int enforce;              // -1: key not set
        bool has_puk;
    } rows[] = {
        {"marker_01", "", -1, true},
        {"marker_01_enforce_0", "", 0, true},
        {"marker_00", R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"reply","answer":"53039A0100"})", -1, false},
        {"marker_00_enforce", R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"reply","answer":"53039A0100"})", 1, true},
        {"unreadable", R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"sw","sw":"6A82"})", -1, false},
        {"unreadable_enforce", R"({"ins":"CB","data_prefix":"5C035FC1F7","action":"sw","sw":"6A82"})", 1, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TempRegistry fresh("og-t4100-puk");
        // The value is written before create(), so the load sees it. Enforcement 0 keeps a present
        // PUK, and 1 turns an absent or unreadable marker into a PUK role; no row shows
        // enforcement removing one.
        if (r.enforce >= 0) {
            ASSERT_TRUE(fresh.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config")
                            .write_dword("T4100_ENFORCE_PUK_EXISTENCE", static_cast<uint32_t>(r.enforce)));
        }
        insert("t4100");
        if (*r.marker_rule) fault(r.marker_rule);
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        ASSERT_TRUE(t);
        (void)t->objects();
        // For example, marker_00 with the key unset gives false, while the same answer with
        // enforcement 1 gives true.
        EXPECT_EQ(t->has_puk, r.has_puk);
    }
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

TEST_F(T4100Inproc, InstanceFormsAndPublicKeys) {
    // Without the 9A certificate the public key comes from the card: form 04 reads it with
    // GET PUBLIC KEY, form 05 never asks (its container's tag 68 would hold it).
    struct Row {
        // Each row's fixture gives the instance form. public_key_reads is zero when GET PUBLIC KEY
        // must never be sent, and otherwise a lower bound.
        const char* fixture;
        size_t public_key_reads;
    } rows[] = {{"t4100-managed", 1}, {"t4100", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fixture);
        insert(r.fixture);
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        ASSERT_TRUE(t);
        // The container is refused only after construction, so the load alone must find the public
        // key without it.
        fault(R"({"ins":"CB","data_prefix":"5C035FC105","action":"sw","sw":"6A82"})");
        clear_journal();
        (void)t->objects();
        if (r.public_key_reads == 0) {
            // The count is checked exactly for zero but only as a minimum otherwise, since the
            // load may ask more than once.
            EXPECT_EQ(count("004701"), 0u);
        } else {
            EXPECT_GE(count("004701"), r.public_key_reads);
        }
        auto pub = find(t, static_cast<int>(PO::PIV_AUTH_PUBLIC_KEY));
        ASSERT_TRUE(pub);
        // The public key object is announced under both forms, but it holds contents only when the
        // card was asked for it.
        EXPECT_EQ(bool(as_Object(*pub).contents()), r.public_key_reads > 0);
    }
}

TEST_F(T4100Inproc, SignatureKeyAsksForThePinEveryTimeUnderPivEp) {
    struct Row {
        const char* form;
        bool auth_always;
    } rows[] = {{"03", true}, {"05", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.form);
        TempRegistry fresh("og-t4100-form");
        insert("t4100");
        // The doubled braces are fmt's escape for the JSON's literal braces. The row's form is
        // spliced into the replacement PIVExt answer before construction reads it.
        fault(fmt::format(R"({{"ins":"CB","data_prefix":"5C03FFFF7F","action":"reply","answer":"530E3901{}510943041104010048019C"}})",
                          r.form));
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        ASSERT_TRUE(t);
        auto key = find(t, static_cast<int>(PO::SIG_PRIVATE_KEY));
        ASSERT_TRUE(key);
        // Form 03 must mark the signature key AUTH_ALWAYS, and form 05 must not.
        EXPECT_EQ(bool(std::get<PrivateKey>(*key).alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)),
                  r.auth_always);
        EXPECT_FALSE(find(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));  // not announced
    }
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

TEST_F(T4100Inproc, SecondLoadOfAnUnchangedCardIsWarm) {
    {
        // The cold token lives only in this scope; its load writes the family entry that the warm
        // token reads.
        auto cold = t4100("t4100");
        ASSERT_TRUE(cold);
    }
    LogCapture log(registry, info_log());
    clear_journal();
    auto warm = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(warm);
    (void)warm->objects();
    EXPECT_TRUE(contains_line(messages(log), "Have cached PIV data"));
    // The "004c" prefix covers all three GET_ACR commands, so none of them may be sent again.
    EXPECT_EQ(count("004c"), 0u);
    EXPECT_EQ(count(PIVEXT), 0u);
    EXPECT_EQ(count("00cb3fff055c035fc105"), 0u);
    EXPECT_EQ(count("00cb3fff055c035fc1f7"), 0u);  // the PUK marker is held in the entry too
    // Objects and the PUK role come back from the entry without any of the reads counted above.
    EXPECT_TRUE(find(warm, static_cast<int>(PO::PIV_AUTH_CERT)));
    EXPECT_TRUE(find(warm, static_cast<int>(PO::APPLICATION_PIN)));
    EXPECT_TRUE(warm->has_puk);
}

// --- what the host must not keep or misreport ---

TEST_F(T4100Inproc, AnErrorAnswerIsNeverCachedAsTheAppletProperties) {
    // Both the life-cycle detection's GET PROPERTIES at construction and the load's, which
    // asks again because the detection kept no answer, are refused.
    insert("t4100");
    // times 2 makes the refusal cover exactly construction's GET PROPERTIES and the load's, so the
    // reload below reaches the card unrefused.
    fault(R"({"ins":"56","times":2,"action":"sw","sw":"6F00"})");
    auto t = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(t);
    // Captured after create(), so the line checked here comes from the load's refusal.
    LogCapture log(registry, info_log());
    (void)t->objects();
    EXPECT_TRUE(contains_line(messages(log), "Error in GET PROPERTIES: ")) << fmt::format("{}", fmt::join(commands(), " "));
    EXPECT_FALSE(find(t, static_cast<int>(PO::APPLICATION_PIN)));
    const auto entry = family_entry(t);
    // The rest of the PIV data is still cached; only the refused properties are left out of the
    // entry.
    EXPECT_TRUE(entry.contains(TessarineCard::PIV_DATA_CACHE_TAG));
    EXPECT_FALSE(entry.contains(TessarineCard::ACA_PROPERTIES_TAG));
    clear_journal();
    // A full reload runs detection and the load again. With the faults used up, one properties
    // request serves both.
    ASSERT_TRUE(t->reload(Token::ReloadMode::FULL));
    // Asked by the detection, whose answer the load applies.
    EXPECT_EQ(count(ACA_PROPERTIES), 1u) << fmt::format("{}", fmt::join(commands(), " "));
    EXPECT_TRUE(find(t, static_cast<int>(PO::APPLICATION_PIN)));
    // Once the card has answered, the properties are kept in the entry.
    EXPECT_TRUE(family_entry(t).contains(TessarineCard::ACA_PROPERTIES_TAG));
}

TEST_F(T4100Inproc, ThePukStaysOnTheCard) {
    LogCapture log(registry, full_log());
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    // Logging in and then reloading gives the load every chance to read the PUK container.
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    ASSERT_TRUE(t->reload(Token::ReloadMode::FULL));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    auto contents = puk.contents();
    ASSERT_FALSE(contents);
    // Both the PUK role and its container refuse their contents with NOT_AVAILABLE instead of
    // returning data.
    EXPECT_EQ(contents.error().code, Error::Code::NOT_AVAILABLE);
    auto container = t->object_from_id(static_cast<int>(O::PUK_CONTAINER));
    auto container_contents = as_Object(container).contents();
    ASSERT_FALSE(container_contents);
    EXPECT_EQ(container_contents.error().code, Error::Code::NOT_AVAILABLE);
    // The container's tag must not appear as a key of the persistent cache.
    EXPECT_FALSE(t->persistent_cache.contains(Bytes{0x5F, 0xC1, 0xFD}));
    for (const char* secret : {"12345678", "3132333435363738"}) {
        // Neither spelling may appear anywhere in the registry tree or in the full log file.
        EXPECT_EQ(tree_contents(registry.root()).find(secret), std::string::npos) << secret;
        EXPECT_EQ(read_all(log.file()).find(secret), std::string::npos) << secret;
    }
}

TEST_F(T4100Inproc, TruncatedPivExtPropertiesStillGiveTheCard) {
    insert("t4100-admin9b");
    // Cutting the PIVExt answer short makes it unparseable. The card must still be built, with
    // admin_9b left false and the PIN roles loaded.
    fault(R"({"ins":"CB","data_prefix":"5C03FFFF7F","action":"truncate","bytes":3})");
    LogCapture log(registry, info_log());
    auto t = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->admin_9b);
    EXPECT_TRUE(contains_line(messages(log), "Failed to parse PIV properties"));
    (void)t->objects();
    EXPECT_TRUE(find(t, static_cast<int>(PO::APPLICATION_PIN)));
}

TEST_F(T4100Inproc, DataAfterThePivExtPropertiesHidesNoKey) {
    std::vector<int> ids;
    Bytes answer;
    {
        auto t = t4100("t4100-admin9b");
        ASSERT_TRUE(t);
        // The PIVExt answer as stored in the family entry; it is replayed below with one extra
        // zero byte after it.
        answer = family_entry(t).at(TessarineCard::PIVEXT_PROPERTIES_TAG);
        for (const auto& o : t->objects()) ids.push_back(as_Object(o).id());
    }
    // The admin9b fixture must announce the PIV authentication key, otherwise the comparison below
    // would show nothing about hidden keys.
    ASSERT_TRUE(std::find(ids.begin(), ids.end(), static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY) + 1) != ids.end());
    {
        // A fresh registry keeps the first block's family entry from answering the second load.
        TempRegistry fresh("og-t4100-trailing");
        LogCapture log(fresh, info_log());
        insert("t4100-admin9b");
        fault(fmt::format(R"({{"ins":"CB","data_prefix":"5C03FFFF7F","action":"reply","answer":"{}00"}})",
                          hex_encode(answer)));
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->admin_9b);
        std::vector<int> trailing;
        for (const auto& o : t->objects()) trailing.push_back(as_Object(o).id());
        // The ids must match in the same order: the trailing byte neither removes nor adds an
        // object.
        EXPECT_EQ(trailing, ids);
        const auto lines = messages(log);
        // The trailing data is reported exactly once across construction and load together.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Ignoring the data after the PIVExt") != std::string::npos; }),
                  1);
    }
    setenv("OG_REGISTRY_MACHINE", registry.machine_root().c_str(), 1);
    setenv("OG_REGISTRY_USER", registry.user_root().c_str(), 1);
}

// --- roles ---

struct LoginRow {
    const char* name;
    const char* fixture;
    // Enum value handed to role_from_id.
    int role;
    AuthData auth;
    // Optional fault rule added after the load; an empty string means none.
    const char* rule;
    bool ok;
    // Expected error code, checked only when ok is false.
    Error::Code code;
    std::vector<std::string> journal;  // prefixes, in order, of every command sent
};

TEST_F(T4100Inproc, LoginScenarios) {
    const int USER = static_cast<int>(PO::APPLICATION_PIN);
    const int XAUTH = static_cast<int>(PO::ADMINISTRATION_KEY);
    // With a six-digit PIN, the ACA verify is followed by a PIV select and verify. A wrong PIN
    // stops after the ACA verify. Long PINs on the managed and long-PIN fixtures need one ACA
    // verify. A 12-byte challenge answer on a fixed-challenge card ends in INVALID_DATA after the
    // challenge request alone.
    const std::vector<LoginRow> rows = {
        {"six_digits", "t4100", USER, pin("123456"), "", true, Error::Code::OK,
         {SELECT_ACA, "0020000008313233343536ffff", SELECT_PIV, "0020008008313233343536ffff"}},
        {"wrong_pin", "t4100", USER, pin("123457"), "", false, Error::Code::ACCESS_DENIED,
         {SELECT_ACA, "0020000008313233343537ffff"}},
        {"managed_long_pin", "t4100-managed", USER, pin("1234567890"), "", true, Error::Code::OK,
         {SELECT_ACA, "0020000008"}},
        {"des_long_pin", "t4100-longpin", USER, pin("1234567890"), "", true, Error::Code::OK, {SELECT_ACA, "0020000008"}},
        {"xauth_challenge", "t4100", XAUTH, key(xauth_key()), "", true, Error::Code::OK,
         {"80840001", "0082000110"}},
        {"xauth_fixed_16", "t4100-managed", XAUTH, key(xauth_key()), "", true, Error::Code::OK,
         {"80840001", "0082000110"}},
        {"xauth_fixed_12", "t4100-managed", XAUTH, key(xauth_key()),
         R"({"ins":"84","action":"reply","answer":"010203040506070809101112"})", false, Error::Code::INVALID_DATA,
         {"80840001"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto t = t4100(row.fixture);
        ASSERT_TRUE(t);
        // Added after t4100() has loaded, so only the login meets the rule.
        if (*row.rule) fault(row.rule);
        const Role role = t->role_from_id(row.role);
        // Selections the card class skips because the applet is current are not asked for.
        t->deselect_current_app();
        clear_journal();
        auto result = role.authenticate(row.auth);
        EXPECT_EQ(bool(result), row.ok) << (result ? "" : result.error().message);
        if (!result) {
            EXPECT_EQ(result.error().code, row.code) << result.error().message;
        }
        auto sent = commands();
        // For administration-key rows a leading ACA select is dropped, so the journal check holds
        // whether or not that path selects first.
        if (row.role == XAUTH && !sent.empty() && sent[0].rfind(SELECT_ACA, 0) == 0) sent.erase(sent.begin());
        // The length must match too, so any extra command fails the row, such as a PIV verify sent
        // after a refused one.
        ASSERT_EQ(sent.size(), row.journal.size()) << fmt::format("{}", fmt::join(sent, " "));
        // Each sent command must start with the row's prefix at the same position.
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(row.journal[i], 0), 0u) << sent[i];
    }
}

TEST_F(T4100Inproc, ChallengesByMode) {
    auto t = t4100("t4100-managed");
    ASSERT_TRUE(t);
    // The managed fixture uses challenge type 0, where the length of the card's answer picks a
    // fixed challenge.
    ASSERT_EQ(t->challenge_type, 0);
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    struct Row {
        int type;
        const char* answer;
        const char* configured8;  // empty: the default
        std::string expected;     // empty: INVALID_DATA
    } rows[] = {
        {0, "0102030405060708", "", "3c1d7a52e809b46f"},
        {0, "0102030405060708090a0b0c0d0e0f10", "", "5b21c4907e3a0df618a762ce45b3098d"},
        {0, "010203040506070809101112", "", ""},
        {0, "0102030405060708", "1112131415161718", "1112131415161718"},
        {0, "0102030405060708", "11121314", ""},
        {1, "010203040506070809101112", "", "010203040506070809101112"},
    };
    // Under type 0, an 8- or 16-byte answer is replaced by a fixed value of that length, and a
    // 12-byte answer is refused. A configured 8-byte value is used only when it decodes to exactly
    // 8 bytes. Type 1 returns the card's answer as it is, here 12 bytes.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.answer);
        // The configured value is never removed, so it stays for later rows. The fifth row's short
        // value replaces the earlier one, and the last row, of type 1, ignores it.
        if (*r.configured8) set_config_text("T4100_FIXED_CHALLENGE_8", r.configured8);
        t->challenge_type = r.type;
        // Clearing leaves only this row's answer rule in force.
        card->clear_faults();
        fault(fmt::format(R"({{"ins":"84","action":"reply","answer":"{}"}})", r.answer));
        auto challenge = t->_get_challenge(xauth);
        if (r.expected.empty()) {
            ASSERT_FALSE(challenge);
            EXPECT_EQ(challenge.error().code, Error::Code::INVALID_DATA);
        } else {
            ASSERT_TRUE(challenge) << challenge.error().message;
            EXPECT_EQ(hex_encode(*challenge), r.expected);
        }
    }
}

TEST_F(T4100Inproc, IssuerValuesComeFromTheConfiguration) {
    // A card of an issuer whose fixed challenges and long-PIN key are not the defaults.
    auto t = t4100("t4100-issuer");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->challenge_type, 0);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    // With the default values, this issuer's card refuses both logins.
    EXPECT_EQ(user.authenticate(pin("1234567890")).error().code, Error::Code::ACCESS_DENIED);
    EXPECT_EQ(xauth.authenticate(key(xauth_key())).error().code, Error::Code::ACCESS_DENIED);
    set_config_text("T4100_PIN_ENCODING_KEY", "1F2E3D4C5B6A7988");
    set_config_text("T4100_FIXED_CHALLENGE_8", "0011223344556677");
    set_config_text("T4100_FIXED_CHALLENGE_16", "00112233445566778899AABBCCDDEEFF");
    // The same role objects now succeed, so these values are read at authentication rather than
    // kept from the load.
    auto logged_in = user.authenticate(pin("1234567890"));
    EXPECT_TRUE(logged_in) << logged_in.error().message;
    auto xauth_in = xauth.authenticate(key(xauth_key()));
    EXPECT_TRUE(xauth_in) << xauth_in.error().message;
}

TEST_F(T4100Inproc, WrongFormOfAConfiguredValueSendsNothing) {
    auto t = t4100("t4100-longpin");
    ASSERT_TRUE(t);
    // Two bytes is the wrong length for this key.
    set_config_text("T4100_PIN_ENCODING_KEY", "0102");
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    clear_journal();
    auto r = user.authenticate(pin("1234567890"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    EXPECT_NE(r.error().message.find("T4100_PIN_ENCODING_KEY"), std::string::npos);
    // The value is checked before any command is built, so the journal stays empty.
    EXPECT_TRUE(commands().empty());
}

// No PIN goes out as empty data: an empty PIN is compared as eight FF bytes (a wrong PIN, even
// after an earlier login), and a long PIN whose encoding key turns malformed after the check
// refuses instead of encoding to nothing.
TEST_F(T4100Inproc, NoPinGoesOutAsEmptyData) {
    auto t = t4100("t4100-longpin");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    // A successful login first, so the empty PIN below is tried on an already logged-in card.
    ASSERT_TRUE(t->_authenticate(user, pin("1234567890")));
    clear_journal();
    auto empty = t->_authenticate(user, pin(""));
    ASSERT_FALSE(empty) << "an empty PIN logged in";
    EXPECT_EQ(empty.error().code, Error::Code::ACCESS_DENIED);
    // The empty PIN is sent once, padded to eight bytes, and never as a zero-length verify.
    EXPECT_EQ(count("0020000008ffffffffffffffff"), 1u);
    EXPECT_EQ(count("0020000000"), 0u);

    // The same PIN encodes under the default key, so the failure after the key is changed comes
    // from the key alone.
    ASSERT_TRUE(t->encode_pin(bytes_of("1234567890")));
    set_config_text("T4100_PIN_ENCODING_KEY", "0102");
    auto encoded = t->encode_pin(bytes_of("1234567890"));
    ASSERT_FALSE(encoded) << "encoded to " << encoded->size() << " bytes";
    EXPECT_NE(encoded.error().message.find("T4100_PIN_ENCODING_KEY"), std::string::npos);
}

TEST_F(T4100Inproc, LogoutSendsTheSameCommandForEveryRole) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    ASSERT_TRUE(t->xauth_authenticated);
    // User and PUK logout each send the same single command and nothing with the other prefix.
    for (const Role* role : {&user, &puk}) {
        clear_journal();
        EXPECT_TRUE(role->deauthenticate());
        EXPECT_EQ(count("005a0000"), 1u);
        EXPECT_EQ(count("002000ff"), 0u);
    }
    // Refusing the ACA select after deselecting makes the administration-key logout fail at the
    // card.
    fault(R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})");
    t->deselect_current_app();
    EXPECT_FALSE(xauth.deauthenticate());
    // The flag is cleared even though the logout failed.
    EXPECT_FALSE(t->xauth_authenticated);
}

// The per-object load and removal name their argument "obj" on their entry lines.
TEST_F(T4100Inproc, ObjectOperationsLogTheirArgumentAsObj) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    auto ca_cert = t->object_from_id(static_cast<int>(O::CA_CERT_1));
    auto absent = t->object_from_id(static_cast<int>(PO::RETIRED_KM_20_CERT));
    // Captured after both objects are fetched, so new_lines holds only the two calls below.
    LogCapture log(registry, full_log());
    ASSERT_TRUE(t->object_info_from_card(ca_cert));
    EXPECT_FALSE(t->_destroy(absent));
    const auto lines = log.new_lines();
    // The entry trace line records the argument as obj= followed by the formatted handle and a
    // comma.
    EXPECT_EQ(entry_arguments(lines, "T4100Card::object_info_from_card"), fmt::format("obj={},", ca_cert));
    EXPECT_EQ(entry_arguments(lines, "T4100Card::_destroy"), fmt::format("obj={},", absent));
}

TEST_F(T4100Inproc, DestroyOfAnObjectNeverLoadedSendsNothing) {
    auto t = t4100("t4100");
    ASSERT_TRUE(t);
    auto absent = t->object_from_id(static_cast<int>(PO::RETIRED_KM_20_CERT));
    clear_journal();
    // Destroying an object the load never found reports NOT_FOUND without touching the card.
    auto r = t->_destroy(absent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::NOT_FOUND);
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace og::test
