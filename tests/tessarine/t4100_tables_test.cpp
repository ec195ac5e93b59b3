// The T4100 card's byte formats and decisions as tables, without card commands: the
// applet registry, the rule table and entry lists, the access decision, the default rules,
// the PIN encoding (checked against openssl at test time), object identities and the key
// information table.
#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "support/shell.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;
using T = T4100Card::ACR_TYPE;

// Turns a hex test literal into bytes. The decode result is dereferenced without a check, so every
// literal passed here has to be valid hex.
Bytes hx(const std::string& s) { return *hex_decode(s); }

class T4100Tables : public TessarineInproc {
protected:
    // A constructed T4100 card of the fixture; the journal starts empty afterwards.
    std::shared_ptr<T4100Card> make(const std::string& fixture = "t4100", bool load = false) {
        insert(fixture);
        auto t = std::dynamic_pointer_cast<T4100Card>(create());
        // With load set, objects() is called once so the card's objects are read before the
        // journal is cleared; the result itself is dropped.
        if (t && load) (void)t->objects();
        // Cleared last so that commands() lists only what the test itself caused; several tests
        // end by asserting that it stays empty.
        clear_journal();
        return t;
    }
};

// Each record of the applet answer is an id byte, a two-byte length and that many AID bytes. The
// rows cover empty input, a header cut short, an AID running past the end, a repeated AID and a
// zero-length AID.
TEST_F(T4100Tables, AppletRegistry) {
    auto t = make();
    ASSERT_TRUE(t);
    struct Row {
        const char* data;
        std::vector<std::pair<std::string, uint8_t>> records;
        const char* line;
    } rows[] = {
        {"", {}, ""},
        {"000007", {}, ""},
        {"010007A000000079", {}, "AID length overflows the buffer (need 7, have 5)"},
        {"000002AABB010008A0000000790200", {{"aabb", 0}}, "AID length overflows the buffer (need 8, have 7)"},
        {"000002AABB010002AABB020001CC", {{"aabb", 0}, {"cc", 2}}, "Found applet [cc (hex)], id 2"},
        {"050000060002CCDD", {{"", 5}, {"ccdd", 6}}, "Found applet [ccdd (hex)], id 6"},
    };
    // In row three, header 01 0007 leaves five bytes for a seven-byte AID, hence "need 7, have 5"
    // and no record. Row four keeps the complete first record before its overflowing second. In
    // row five, the repeated AABB under id 01 is absent from the result, so an AID keeps its first
    // id.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data);
        LogCapture log(registry, info_log());
        // parse_applet_list is static and needs no card; the log capture collects its info lines
        // for this row only.
        auto list = T4100Card::parse_applet_list(hx(r.data));
        std::vector<std::pair<std::string, uint8_t>> got;
        for (const auto& [aid, id] : list) got.emplace_back(hex_encode(aid), id);
        EXPECT_EQ(got, r.records);
        // Rows with an empty message check the records alone.
        if (*r.line) {
            EXPECT_TRUE(contains_line(messages(log), r.line));
        }
    }
    // With an empty registry, id 1F still resolves to a fixed AID, while any other id, such as 02,
    // gives NOT_FOUND.
    t->set_applets({});
    auto aca = t->get_applet_aid(0x1F);
    ASSERT_TRUE(aca);
    EXPECT_EQ(hex_encode(*aca), "a0000000791000");
    EXPECT_EQ(t->get_applet_aid(0x02).error().code, Error::Code::NOT_FOUND);
    // Two AIDs under one id: the first of the answer wins.
    t->set_applets(T4100Card::parse_applet_list(hx("070002BBBB070002AAAA")));
    EXPECT_EQ(hex_encode(*t->get_applet_aid(0x07)), "bbbb");
    // All of this is table work, so no command reaches the card.
    EXPECT_TRUE(commands().empty());
}

// A rule entry is a length byte followed by that many bytes: rule id, type byte, then data. For
// example, 06 07 06 00 1E 01 00 is rule 07, type 06 (PIN), data 001e0100. A type byte of 07 maps
// to UNKNOWN.
TEST_F(T4100Tables, RuleTable) {
    struct Row {
        const char* data;
        bool ok;
        std::vector<std::tuple<uint8_t, T, std::string>> rules;
        const char* line;
    } rows[] = {
        {"06070600" "1E0100", true, {{0x07, T::PIN, "001e0100"}},
         "ACR ID = 0x07 - Type = ACR_TYPE::PIN, Data = [001e0100 (hex)]"},
        {"04090700" "00", true, {{0x09, T::UNKNOWN, "0000"}}, "Type = ACR_TYPE::UNKNOWN"},
        {"080203009D01", true, {{0x02, T::ADMIN, "009d011e0100"}}, "Invalid ACR length: 8 (1 + 8 > 6)"},
        {"080206009D01", false, {}, "Invalid ACR length: 8 (1 + 8 > 6)"},
        {"0103000000", false, {}, "Invalid ACR length: "},
        {"0600000000000006010100010000", true, {{0x00, T::ALWAYS, "00000000"}, {0x01, T::NEVER, "00010000"}}, ""},
    };
    // Rows three and four both declare length 8 where only six bytes exist (1 + 8 > 6). With type
    // 03 the rule is still stored as ADMIN, with six data bytes. With type 06 the whole parse
    // fails with INVALID_DATA. A length of 01 fails as well.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.data);
        // Each row gets a fresh card with its rule map emptied, so only that row's table fills
        // acrs.
        auto t = make();
        ASSERT_TRUE(t);
        t->acrs.clear();
        LogCapture log(registry, info_log());
        auto result = t->parse_rule_table(hx(r.data));
        EXPECT_EQ(bool(result), r.ok);
        if (!r.ok) {
            EXPECT_EQ(result.error().code, Error::Code::INVALID_DATA);
        }
        // Every failing row expects no rules at all, so a failed parse must leave the map empty.
        ASSERT_EQ(t->acrs.size(), r.rules.size());
        for (const auto& [id, type, data] : r.rules) {
            ASSERT_TRUE(t->acrs.count(id));
            EXPECT_EQ(t->acrs.at(id).type, type);
            EXPECT_EQ(hex_encode(t->acrs.at(id).data), data);
        }
        if (*r.line) {
            EXPECT_TRUE(contains_line(messages(log), r.line));
        }
    }
}

TEST_F(T4100Tables, EntryListsAndTheirEntries) {
    auto t = make();
    ASSERT_TRUE(t);
    // Registering the PIV AID under applet id 0 lets a block that names applet 0 be stored under
    // piv::PIV_AID.
    t->set_applets({{piv::PIV_AID, 0}});
    // The three short answers parse as success and leave no lists, while a single byte is
    // INVALID_DATA.
    for (const char* short_answer : {"0000", "000001", "00000100"}) {
        t->object_acrs.clear();
        EXPECT_TRUE(t->parse_entry_lists(hx(short_answer))) << short_answer;
        EXPECT_TRUE(t->object_acrs.empty()) << short_answer;
    }
    EXPECT_EQ(t->parse_entry_lists(hx("00")).error().code, Error::Code::INVALID_DATA);
    // One block of the PIV applet with a C1 05 list; a block of an unknown applet fails.
    ASSERT_TRUE(t->parse_entry_lists(hx("000001" "05C105CB0000")));
    // The block's entry 05 C1 05 CB 00 00 is a length, the two-byte object key C1 05 and its
    // three-byte list cb0000, stored under that key.
    EXPECT_EQ(hex_encode(t->object_acrs.at(piv::PIV_AID).at(hx("C105"))), "cb0000");
    // A block naming applet 09, which is absent from the registry, gives NOT_FOUND. An entry
    // length of 09 with only five bytes left gives INVALID_DATA.
    EXPECT_EQ(t->parse_entry_lists(hx("000901" "05C105CB0000")).error().code, Error::Code::NOT_FOUND);
    EXPECT_EQ(t->parse_entry_lists(hx("000001" "09C105CB0000")).error().code, Error::Code::INVALID_DATA);

    // parse_acr_entry accepts the complete entry and an empty one, and rejects both truncations.
    EXPECT_TRUE(t->parse_acr_entry(hx("2000052403AABB06"), piv::PIV_AID));
    EXPECT_FALSE(t->parse_acr_entry(hx("2000052403AA"), piv::PIV_AID));
    EXPECT_TRUE(t->parse_acr_entry({}, piv::PIV_AID));
    EXPECT_FALSE(t->parse_acr_entry(hx("2000"), piv::PIV_AID));
}

// Decides, one rule type at a time, whether the admin role and the user role may run instruction
// 47. In the list 47 80 05 D8 80 07, the 47 pair names rule 05.
TEST_F(T4100Tables, RoleDecisionOverRuleTypes) {
    auto t = make();
    ASSERT_TRUE(t);
    const Role admin = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    struct Row {
        T type;
        bool admin_9b;
        bool admin_allowed, user_allowed;
    } rows[] = {
        {T::ALWAYS, false, false, false},        {T::NEVER, false, false, false},
        {T::XAUTH, false, true, false},          {T::SC_OR_XAUTH, false, true, false},
        {T::XAUTH_AND_PIN, false, true, true},   {T::ADMIN, false, true, false},
        {T::ADMIN, true, false, true},           {T::PIN_ALWAYS, false, false, true},
        {T::PIN, false, false, true},            {T::SC_OR_PIN, false, false, true},
        {T::UNKNOWN, false, false, true},        {T::SECURE_CHANNEL, false, false, false},
        {T::SMA, false, false, false},
    };
    // ALWAYS yields false for both roles, XAUTH_AND_PIN allows both, and UNKNOWN counts for the
    // user. Setting admin_9b moves ADMIN from the admin role to the user role.
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{} admin_9b={}", r.type, r.admin_9b));
        // Only rule 05 exists, so the outcome depends on the row's type alone.
        t->acrs = {{0x05, {r.type, {}}}};
        t->admin_9b = r.admin_9b;
        EXPECT_EQ(*t->allowed_role_op(hx("478005D88007"), admin, 0x47), r.admin_allowed);
        EXPECT_EQ(*t->allowed_role_op(hx("478005D88007"), user, 0x47), r.user_allowed);
    }
    t->admin_9b = false;
    // The table maps 00 to NEVER and 01 to ALWAYS, the reverse of the results expected below.
    t->acrs = {{0x00, {T::NEVER, {}}}, {0x01, {T::ALWAYS, {}}}};
    for (const Role& role : {admin, user}) {
        EXPECT_TRUE(*t->allowed_role_op(hx("478000"), role, 0x47));   // id 00 allows whatever the table says
        EXPECT_FALSE(*t->allowed_role_op(hx("478001"), role, 0x47));  // id 01 denies
        EXPECT_FALSE(*t->allowed_role_op(hx("4701AA00"), role, 0x47));  // only a qualified entry: false
        // An entry list without instruction 47, or with its 47 pair cut short, gives NOT_FOUND
        // rather than false.
        EXPECT_EQ(t->allowed_role_op(hx("D88000"), role, 0x47).error().code, Error::Code::NOT_FOUND);
        EXPECT_EQ(t->allowed_role_op(hx("4780"), role, 0x47).error().code, Error::Code::NOT_FOUND);
    }
    // The rule id 0x42 is logged in decimal, as 66.
    LogCapture log(registry, info_log());
    EXPECT_FALSE(*t->allowed_role_op(hx("478042"), user, 0x47));  // named, but by no known rule
    EXPECT_TRUE(contains_line(messages(log), "Unknown ACR ID 66"));
    // Object lists: a list deciding, a qualified entry that does not fall back, the
    // applet-wide list, and nothing at all.
    t->acrs = {{0x05, {T::ADMIN, {}}}, {0x07, {T::PIN, {}}}};
    // Object lists are keyed by the last two bytes of the object tag. C105 holds only a DB rule,
    // C10A only a qualified 47 entry, and FFFF holds the applet-wide list used when an object's
    // own list lacks the instruction.
    t->object_acrs = {{piv::PIV_AID, {{hx("C105"), hx("DB8007")}, {hx("C10A"), hx("4701AA05")}, {hx("FFFF"), hx("478005")}}}};
    auto ids = [](const std::vector<Role>& roles) {
        std::vector<int> out;
        for (const auto& r : roles) out.push_back(r.id());
        return out;
    };
    const int A = admin.id(), U = user.id();
    // For DB the C105 list decides: rule 07 is PIN, so only the user role is allowed.
    EXPECT_EQ(ids(t->allowed_object_op(piv::PIV_AID, hx("5FC105"), 0xDB)), std::vector<int>{U});
    // C105 has no 47 entry, so rule 05 (ADMIN) of the FFFF list answers.
    EXPECT_EQ(ids(t->allowed_object_op(piv::PIV_AID, hx("5FC105"), 0x47)), std::vector<int>{A});
    // The qualified 47 entry of C10A yields no role and does not fall back to FFFF.
    EXPECT_TRUE(t->allowed_object_op(piv::PIV_AID, hx("5FC10A"), 0x47).empty());
    // C10B has no list of its own, so FFFF decides.
    EXPECT_EQ(ids(t->allowed_object_op(piv::PIV_AID, hx("5FC10B"), 0x47)), std::vector<int>{A});
    // The extension applet has no lists at all, which yields no roles.
    EXPECT_TRUE(t->allowed_object_op(T4100Card::EXTENSION_APPLET_AID, hx("5FC1F9"), 0x47).empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(T4100Tables, SlotRolesOnTheLoadedCard) {
    auto t = make("t4100", true);
    ASSERT_TRUE(t);
    // The expected role ids are the object numbers of the administration key and the application
    // PIN, each plus one.
    const int A = static_cast<int>(PO::ADMINISTRATION_KEY) + 1, U = static_cast<int>(PO::APPLICATION_PIN) + 1;
    auto roles = [&](const Slot& slot, Slot::Action action) {
        std::vector<int> out;
        for (const auto& r : t->_allowed_roles(slot, Slot::AnyAction(action))) out.push_back(r.id());
        return out;
    };
    const Slot auth = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
    const Slot card_auth = t->slot_from_id(static_cast<int>(PO::CARD_AUTH_SLOT));
    const Slot ca = t->slot_from_id(static_cast<int>(T4100Card::Object::CA_SLOT_1));
    EXPECT_EQ(roles(auth, Slot::Action::IMPORT_CERTIFICATE), std::vector<int>{A});  // DB: the default ADMIN rule
    EXPECT_EQ(roles(auth, Slot::Action::IMPORT_KEYPAIR), std::vector<int>{A});      // D8: the applet-wide list
    EXPECT_EQ(roles(auth, Slot::Action::GENERATE_KEYPAIR), std::vector<int>{A});
    EXPECT_TRUE(roles(auth, Slot::Action::GENERATE_SYMMETRIC_KEY).empty());
    EXPECT_TRUE(roles(card_auth, Slot::Action::IMPORT_CERTIFICATE).empty());
    EXPECT_EQ(roles(ca, Slot::Action::IMPORT_CERTIFICATE), std::vector<int>{U});  // the C1 F9 list: PIN
    EXPECT_TRUE(roles(ca, Slot::Action::GENERATE_KEYPAIR).empty());
    // With admin_9b set, the ADMIN rule on certificate import goes to the user role instead, as in
    // the decision table.
    t->admin_9b = true;
    EXPECT_EQ(roles(auth, Slot::Action::IMPORT_CERTIFICATE), std::vector<int>{U});
    t->admin_9b = false;
    // A retired slot that the loaded card lacks has no roles.
    const Slot not_loaded = t->slot_from_id(static_cast<int>(PO::RETIRED_KM_20_SLOT));
    EXPECT_TRUE(roles(not_loaded, Slot::Action::IMPORT_CERTIFICATE).empty());
    // Once the card is managed, the slot that gave the admin role above gives none.
    t->managed = true;
    EXPECT_TRUE(roles(auth, Slot::Action::IMPORT_CERTIFICATE).empty());
}

// Each list is made of triples: instruction, 80, rule id. For example, cb0000 db8005 478005 870007
// gives GET_DATA rule 00 (ALWAYS), PUT_DATA and key generation rule 05 (ADMIN), and
// GENERAL_AUTHENTICATE rule 07 (PIN).
TEST_F(T4100Tables, DefaultRulesByMediumAndInstanceForm) {
    auto t = make();
    ASSERT_TRUE(t);
    // Rule ids of the fixture's table: 00 ALWAYS, 01 NEVER, 05 ADMIN, 06 PIN_ALWAYS, 07 PIN.
    ASSERT_TRUE(t->parse_rule_table(hx("0600000000000006010100010000080503009D011E0100070605003E01010006070600"
                                       "1E0100060302001D0100")));
    using F = TessarineCard::AppletInstanceForm;
    struct Row {
        const char* name;
        F form;
        bool contactless, restricted;
        const char* sig_cert;   // the list of C1 0A
        const char* auth_cert;  // the list of C1 05
    } rows[] = {
        {"contact_enterprise", F::PIV_EP_ENTERPRISE, false, true, "cb0000db8005478005870007", "cb0000db8005478005870007"},
        {"contact_ep", F::PIV_EP, false, true, "cb0000db8005478005870006", "cb0000db8005478005870007"},
        {"contactless_unrestricted", F::PIV_EP, true, false, "cb0000db8005478005870006", "cb0000db8005478005870007"},
        {"contactless_restricted", F::PIV_EP, true, true, "cb0001db8001870001", "cb0001db8001870001"},
        {"piv_ext", F::PIV_EXT, false, true, "", ""},
    };
    // The enterprise form gives the signature certificate rule 07 (PIN) where plain EP gives 06
    // (PIN_ALWAYS). Only a restricted contactless card gets the contactless lists, which are all
    // rule 01 (NEVER). PIV_EXT gets no lists.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        t->object_acrs.clear();
        t->profile = r.form;
        // The medium comes from the applet's properties, as life-cycle detection reads them.
        fault(fmt::format(R"({{"ins":"56","action":"reply","answer":"2701{}25020{}"}})", r.contactless ? "80" : "05",
                          r.restricted ? "000" : "020"));
        t->detect_lifecycle();
        // Cleared so that this reply cannot answer a later property request.
        card->clear_faults();
        EXPECT_EQ(t->contactless(), r.contactless);
        EXPECT_EQ(t->contactless_restricted, r.restricted);
        // Set again after detection, so the default rules are installed for the row's form.
        t->profile = r.form;
        t->install_default_acrs();
        auto lists = t->object_acrs[piv::PIV_AID];
        EXPECT_EQ(lists.count(hx("C10A")) ? hex_encode(lists.at(hx("C10A"))) : "", r.sig_cert);
        EXPECT_EQ(lists.count(hx("C105")) ? hex_encode(lists.at(hx("C105"))) : "", r.auth_cert);
    }
    // A type without a rule encodes FF and says so.
    t->acrs.clear();
    LogCapture log(registry, full_log());
    // The emptied map holds no PIN rule, so the rule byte is FF and the entry reads cb00ff.
    EXPECT_EQ(hex_encode(t->encode_acr_entries({{v3::PIV_INSTRUCTIONS::GET_DATA, T::PIN}})), "cb00ff");
    const auto lines = messages(log);
    EXPECT_TRUE(contains_line(lines, "No ACR ID found for ACR type 6 - ACR_TYPE::PIN"));
    EXPECT_TRUE(contains_line(lines, "entries=[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::PIN)],"));
    // Several rules of one type: the lowest id.
    t->acrs = {{0x09, {T::PIN, {}}}, {0x04, {T::PIN, {}}}};
    // Rules 09 and 04 are both PIN, so PUT_DATA gets 04: db8004.
    EXPECT_EQ(hex_encode(t->encode_acr_entries({{v3::PIV_INSTRUCTIONS::PUT_DATA, T::PIN}})), "db8004");
}

// The named tables of the rules: both default tables list the same 33 objects in one
// order, each row as the card's documentation gives it; the marked instructions; the
// instruction names of the three applet kinds.
TEST(T4100NamedTables, DefaultRulesMarksAndInstructionNames) {
    using I = v3::PIV_INSTRUCTIONS;
    // The expected strings are the fmt output of each table entry's instruction and rule list, in
    // table order.
    const std::string always_admin = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), "
                                     "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::ADMIN)]";
    const std::string pin_admin = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::PIN), "
                                  "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::ADMIN)]";
    const std::string key_cert = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), "
                                 "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::ADMIN), "
                                 "(PIV_INSTRUCTIONS::GENERATE_ASYMMETRIC_KEY_PAIR, ACR_TYPE::ADMIN), "
                                 "(PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE, ACR_TYPE::PIN)]";
    const std::string never_never = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::NEVER), "
                                    "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::NEVER)]";
    const std::string always_never = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), "
                                     "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::NEVER)]";
    const std::string cl_key_cert = "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::NEVER), "
                                    "(PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::NEVER), "
                                    "(PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE, ACR_TYPE::NEVER)]";
    struct Row {
        PO object;
        std::string contact, contactless;
    };
    std::vector<Row> rows{
        {PO::CCC, always_admin, never_never},
        {PO::CHUID, always_admin, always_never},
        {PO::PIV_AUTH_CERT, key_cert, cl_key_cert},
        {PO::CH_FINGERPRINTS, pin_admin, never_never},
        {PO::PRINTED_INFO, pin_admin, never_never},
        {PO::CH_FACIAL_IMAGE, pin_admin, never_never},
        {PO::SIG_CERT,
         "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), (PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::ADMIN), "
         "(PIV_INSTRUCTIONS::GENERATE_ASYMMETRIC_KEY_PAIR, ACR_TYPE::ADMIN), "
         "(PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE, ACR_TYPE::PIN_ALWAYS)]",
         cl_key_cert},
        {PO::KEY_MANAGEMENT_CERT, key_cert, cl_key_cert},
        {PO::CARD_AUTH_CERT,
         "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), (PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::ADMIN), "
         "(PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE, ACR_TYPE::ALWAYS)]",
         "[(PIV_INSTRUCTIONS::GET_DATA, ACR_TYPE::ALWAYS), (PIV_INSTRUCTIONS::PUT_DATA, ACR_TYPE::NEVER), "
         "(PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE, ACR_TYPE::ALWAYS)]"},
        {PO::SECURITY_OBJECT, always_admin, never_never},
        {PO::DISCOVERY, always_admin, always_never},
        {PO::KEY_HISTORY, always_admin, never_never},
    };
    // Twenty retired key-management certificates follow, with consecutive object numbers and the
    // key-certificate rules; the iris image then brings the count to 33.
    for (int n = 0; n < 20; ++n)
        rows.push_back({static_cast<PO>(static_cast<int>(PO::RETIRED_KM_1_CERT) + n), key_cert, cl_key_cert});
    rows.push_back({PO::CH_IRIS_IMAGE, always_admin, never_never});

    // The sizes are asserted first, so the index loop below stays within both tables.
    ASSERT_EQ(T4100Card::DEFAULT_OBJECT_ACRS.size(), 33u);
    ASSERT_EQ(T4100Card::CONTACTLESS_OBJECT_ACRS.size(), 33u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(fmt::format("row {}: {}", i, rows[i].object));
        EXPECT_EQ(T4100Card::DEFAULT_OBJECT_ACRS[i].first, rows[i].object);
        EXPECT_EQ(T4100Card::CONTACTLESS_OBJECT_ACRS[i].first, rows[i].object);
        EXPECT_EQ(fmt::format("{}", T4100Card::DEFAULT_OBJECT_ACRS[i].second), rows[i].contact);
        EXPECT_EQ(fmt::format("{}", T4100Card::CONTACTLESS_OBJECT_ACRS[i].second), rows[i].contactless);
    }

    // Compared as a set, so order is irrelevant, but an extra or a missing instruction fails.
    EXPECT_EQ(T4100Card::MARKED_INSTRUCTIONS,
              (std::set<I>{I::INITIALIZE_UPDATE, I::EXTERNAL_AUTHENTICATE, I::PUT_DATA, I::PUT_KEY, I::SET_PROPERTIES,
                           I::RESET_RETRY_COUNTER, I::GENERATE_ASYMMETRIC_KEY_PAIR}));

    // The same byte names different instructions in different applets.
    const Bytes piv_aid = piv::PIV_AID;
    struct Name {
        Bytes aid;
        uint8_t ins;
        std::string_view name;
    } names[] = {
        {piv_aid, 0x87, "PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE"},
        {hx("A0000000792300"), 0x87, "OATH_INSTRUCTIONS::OCRA_AUTHENTICATE"},
        {hx("A0000000792302"), 0x88, "OATH_INSTRUCTIONS::OTP_AUTHENTICATE"},
        {hx("A0000000792303"), 0x88, ""},
        {tessarine::ACA_AID, 0x87, ""},
        {tessarine::ACA_AID, 0x4C, "ACA_INSTRUCTIONS::GET_ACR"},
        {tessarine::ACA_AID, 0x26, "ACA_INSTRUCTIONS::UPDATE_PROPERTIES"},
        {piv_aid, 0x26, ""},
        {piv_aid, 0xCB, "PIV_INSTRUCTIONS::GET_DATA"},
        {hx("A0000000792301"), 0xCB, ""},
    };
    // instruction_name resolves by the AID first. For example, 87 is GENERAL_AUTHENTICATE in PIV,
    // OCRA_AUTHENTICATE under A0000000792300 and nothing in the ACA. A byte that the applet does
    // not define gives an empty name.
    for (const auto& n : names) EXPECT_EQ(T4100Card::instruction_name(n.aid, n.ins), n.name) << hex_encode(n.aid);
    EXPECT_EQ(T4100Card::OATH_AIDS.size(), 3u);
    EXPECT_EQ(fmt::format("{}", v3::ACA_INSTRUCTIONS::RESET_CARD), "ACA_INSTRUCTIONS::RESET_CARD");
    EXPECT_EQ(fmt::format("{}", OATH_INSTRUCTIONS::SELECT), "OATH_INSTRUCTIONS::SELECT");
    EXPECT_EQ(fmt::format("{}", I::SET_PROPERTIES), "PIV_INSTRUCTIONS::SET_PROPERTIES");
}

TEST_F(T4100Tables, AdministrationKeyEntries) {
    auto t = make();
    ASSERT_TRUE(t);
    struct Row {
        const char* entry;  // the value of one 54 entry
        bool before;
        bool admin_9b;
        uint8_t number;
        const char* line;
    } rows[] = {
        {"48019B4901034A0100", false, true, 0x03, ""},
        {"48019B4901024A01", false, false, 0x02, ""},          // 8 bytes
        {"48019B4901024A010000", false, false, 0x02, ""},      // 10 bytes
        {"48019A4901054A0100", false, false, 0x02, ""},        // not 9B
        {"48029B9B4901054A00", false, false, 0x02, ""},        // a two-byte reference
        {"48019B4A01004B0100", true, true, 0x02, "Error parsing XAUTH object properties"},  // no 49
    };
    // Before each row, the key number is reset to 02 and the flag to the row's start value. Only
    // the nine-byte entry with a one-byte 48 reference of 9B and a 49 value sets admin_9b and
    // takes the 49 byte as the key number, 03 here. Shorter, longer, 9A or two-byte references
    // leave the number at 02 and the flag false. An entry without 49 logs an error and leaves both
    // values unchanged.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.entry);
        t->admin_9b = r.before;
        t->admin_9b_key_number = 0x02;
        LogCapture log(registry, info_log());
        t->process_xauth_properties(hx(r.entry));
        EXPECT_EQ(t->admin_9b, r.admin_9b);
        EXPECT_EQ(t->admin_9b_key_number, r.number);
        if (*r.line) {
            EXPECT_TRUE(contains_line(messages(log), r.line));
        }
    }
    EXPECT_TRUE(commands().empty());
}

// Each row runs detection twice: first to set the medium and restriction from a fixed answer, then
// with the row's property answer, VERIFY status and CHUID answer.
TEST_F(T4100Tables, LifeCycleAndMedium) {
    auto t = make();
    ASSERT_TRUE(t);
    struct Row {
        const char* name;
        const char* properties;  // the answer of ACA GET PROPERTIES
        bool contactless_before, restricted_before;
        bool contactless, restricted;
        const char* verify_sw;   // ACA VERIFY without data
        const char* chuid_rule;  // empty: the fixture's CHUID
        LifeCycle life_cycle;
        const char* line;
    } rows[] = {
        {"contactless_85", "270185250200" "20", false, true, true, false, "63C3", "", LifeCycle::PERSONALIZED, ""},
        {"contact_05", "2701052502000" "0", true, false, false, true, "63C3", "", LifeCycle::PERSONALIZED, ""},
        {"contact_a0", "2701A0", true, true, false, true, "63C3", "", LifeCycle::PERSONALIZED,
         "Error detecting media from ACA response"},
        {"media_two_bytes", "27028000250100", true, false, true, false, "63C3", "", LifeCycle::PERSONALIZED, ""},
        {"restricted_three_bytes", "2701052503000000", false, false, false, false, "63C3", "", LifeCycle::PERSONALIZED, ""},
        {"chuid_pin_not_set", "270105250200" "20", false, true, false, false, "6A88", "", LifeCycle::PRE_PERSONALIZED, ""},
        {"no_chuid_pin_not_set", "270105250200" "20", false, true, false, false, "6A88",
         R"({"ins":"CB","data_prefix":"5C035FC102","action":"sw","sw":"6A82"})", LifeCycle::MANUFACTURING,
         "CHUID object not found and PIN is not initialized, life cycle set to MANUFACTURING."},
        {"empty_chuid_pin_not_set", "270105250200" "20", false, true, false, false, "6A88",
         R"({"ins":"CB","data_prefix":"5C035FC102","action":"reply","answer":"5300"})", LifeCycle::MANUFACTURING, ""},
        {"no_chuid_pin_set", "270105250200" "20", false, true, false, false, "63C3",
         R"({"ins":"CB","data_prefix":"5C035FC102","action":"sw","sw":"6A82"})", LifeCycle::PERSONALIZED,
         "CHUID object not found even though PIN is initialized, life cycle set to PERSONALIZED"},
    };
    // A VERIFY status of 63C3 stands for a set PIN, 6A88 for an unset one. With no PIN, the
    // fixture's CHUID gives PRE_PERSONALIZED, and a missing (6A82) or empty (5300) CHUID gives
    // MANUFACTURING. A set PIN gives PERSONALIZED even without a CHUID. A medium byte of A0 logs
    // an error and reads as contact.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The state before, set through a detection of its own.
        card->clear_faults();
        fault(fmt::format(R"({{"ins":"56","action":"reply","answer":"2701{}25020{}"}})", r.contactless_before ? "80" : "05",
                          r.restricted_before ? "000" : "020"));
        t->detect_lifecycle();
        // Cleared between the two detections, so that the row's answers, not the earlier ones,
        // reach the second.
        card->clear_faults();
        fault(fmt::format(R"({{"ins":"56","action":"reply","answer":"{}"}})", r.properties));
        fault(fmt::format(R"({{"ins":"20","p2":"00","data_prefix":"","action":"sw","sw":"{}"}})", r.verify_sw));
        if (*r.chuid_rule) fault(r.chuid_rule);
        LogCapture log(registry, info_log());
        t->detect_lifecycle();
        EXPECT_EQ(t->contactless(), r.contactless);
        EXPECT_EQ(t->contactless_restricted, r.restricted);
        EXPECT_EQ(t->_info().lifeCycle, r.life_cycle);
        if (*r.line) {
            EXPECT_TRUE(contains_line(messages(log), r.line));
        }
    }
    // Removes the last row's faults.
    card->clear_faults();
}

// The 8-byte value the card compares, by openssl where a derivation is involved.
std::string openssl_hex(const std::string& command) {
    // Keeps only the hex digits of the command's output, lowercased, so separators, spaces and
    // newlines drop out. A non-zero exit fails the test, but the text is still returned.
    auto run = run_command(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out;
    std::string hex;
    for (char c : run.out)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    return hex;
}

// Replaces every whole byte ff with 00, stepping two characters at a time, so "12ff" becomes
// "1200" while "0ffa" stays as it is. Every expected value that comes from openssl passes through
// here, so the encoding under test must map ff bytes the same way.
std::string ff_to_00(std::string hex) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        if (hex.compare(i, 2, "ff") == 0) hex.replace(i, 2, "00");
    return hex;
}

// PBKDF2 with HMAC-SHA256 and 10000 iterations, producing 8 bytes. The salt is the serial's hex
// text taken as characters, and openssl's colons are stripped.
std::string pbkdf2(const std::string& pin, const std::string& salt) {
    return ff_to_00(openssl_hex("openssl kdf -keylen 8 -kdfopt digest:SHA256 -kdfopt pass:" + pin + " -kdfopt salt:" + salt +
                                " -kdfopt iter:10000 PBKDF2 | tr -d ':'"));
}

// Encrypts the padded PIN with single DES in CBC mode, using the key as IV as well and no padding,
// and keeps the last 8-byte block (16 hex characters). Single DES needs OpenSSL's legacy provider.
std::string des_last_block(const std::string& pin_hex_padded, const std::string& key) {
    const std::string all = openssl_hex("printf '%s' " + pin_hex_padded +
                                        " | xxd -r -p | openssl enc -des-cbc -nopad -provider legacy -provider default -K " +
                                        key + " -iv " + key + " | xxd -p | tr -d '\\n'");
    return ff_to_00(all.substr(all.size() - 16));
}

TEST_F(T4100Tables, PinEncoding) {
    auto t = make();
    ASSERT_TRUE(t);
    const std::string serial = hex_encode(t->_info().serial_number.value_or(Bytes{}));
    // The PBKDF2 rows need the fixture's serial number as their salt.
    ASSERT_FALSE(serial.empty());
    // The DES key that the unmanaged long-PIN rows expect when no key is configured.
    const std::string des_key = "6bf2349ebf1bb034";
    struct Row {
        const char* pin;
        bool managed;
        std::string expected;
    } rows[] = {
        {"", false, "ffffffffffffffff"},
        {"123456", false, "313233343536ffff"},
        {"12345678", false, "3132333435363738"},
        {"12345678", true, "3132333435363738"},
        {"123456789", true, pbkdf2("123456789", serial)},
        {"1234567890", true, pbkdf2("1234567890", serial)},
        {"123456789", false, des_last_block("31323334353637383900000000000000", des_key)},
        {"1234567890123456", false, des_last_block("31323334353637383930313233343536", des_key)},
    };
    // An empty PIN gives all ff, and shorter PINs are padded with ff to eight bytes. An eight-byte
    // PIN is used as is in both modes. Longer PINs go through PBKDF2 with the serial on a managed
    // card, and otherwise through the DES block of the PIN zero-padded to 16 bytes.
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("{} managed={}", r.pin, r.managed));
        t->managed = r.managed;
        const std::string p = r.pin;
        EXPECT_EQ(hex_encode(t->encode_pin(Bytes(p.begin(), p.end())).value()), r.expected);
    }
    // Another configured key is used as such.
    ASSERT_TRUE(registry.machine("SOFTWARE\\Orvane Global\\TessarineAPI\\Config")
                    .write_sz("T4100_PIN_ENCODING_KEY", "0102030405060708"));
    t->managed = false;
    EXPECT_EQ(hex_encode(t->encode_pin(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}).value()),
              des_last_block("31323334353637383900000000000000", "0102030405060708"));
    EXPECT_TRUE(commands().empty());
}

TEST_F(T4100Tables, LongPinWithoutSerialUsesAnEmptySalt) {
    // Without the card manager the card has no serial number.
    insert("t4100");
    // The card manager select fails with 6A82 and GET DATA with 6A88, so no serial is read. The
    // long PIN is then hashed with an empty salt, written for openssl as the shell's empty string
    // ''.
    fault(R"({"ins":"A4","data_prefix":"A0000000030000","action":"sw","sw":"6A82"})");
    fault(R"({"cla":"80","ins":"CA","action":"sw","sw":"6A88"})");
    auto t = std::dynamic_pointer_cast<T4100Card>(create());
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->_info().serial_number);
    t->managed = true;
    LogCapture log(registry, info_log());
    EXPECT_EQ(hex_encode(t->encode_pin(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}).value()), pbkdf2("123456789", "''"));
    EXPECT_TRUE(contains_line(messages(log), "Card UUID is empty, can't derive salt for long PIN hashing, using empty salt."));
}

TEST_F(T4100Tables, IdentitiesAndKeyInformation) {
    auto t = make();
    ASSERT_TRUE(t);
    using O = T4100Card::Object;
    struct TagRow {
        ObjectVariant object;
        const char* tag;
    } tags[] = {
        {t->object_from_id(static_cast<int>(PO::UNBLOCKING_PIN)), "5fc1fd"},
        {t->object_from_id(static_cast<int>(O::CACHE_FRESHNESS_CONTAINER)), "5fc1f9"},
        {t->object_from_id(static_cast<int>(O::CA_CERT_1) + 15), "5fc1f9"},
        {t->object_from_id(static_cast<int>(O::CA_PUBLIC_KEY_1) + 3), "5fc1f9"},
        {t->object_from_id(static_cast<int>(O::CA_SLOT_1)), "5fc1f9"},
        {t->object_from_id(static_cast<int>(O::PUK_PRESENCE_CONTAINER)), "5fc1f7"},
        {t->object_from_id(static_cast<int>(PO::PIV_AUTH_SLOT)), "5fc105"},
    };
    // The CA certificates, public keys and slots tested here all share the 5FC1F9 tag with the
    // freshness container, while the PUK presence container has its own tag.
    for (const auto& r : tags) EXPECT_EQ(hex_encode(t->tag(r.object)), r.tag);
    // A container has no key reference, so the lookup throws std::out_of_range; object 167 has key
    // reference CF.
    EXPECT_THROW(t->key_reference(t->object_from_id(static_cast<int>(O::CACHE_FRESHNESS_CONTAINER))), std::out_of_range);
    EXPECT_EQ(t->key_reference(t->object_from_id(167)), 0xCF);
    // Object 151 comes back as a PublicKey whose id reads 152, and 117 reads back as 118: each of
    // these objects reports an id one above the number passed.
    auto ca_public = t->object_from_id(151);
    ASSERT_TRUE(std::holds_alternative<PublicKey>(ca_public));
    EXPECT_EQ(as_Object(ca_public).id(), 152);
    EXPECT_EQ(as_Object(t->object_from_id(117)).id(), 118);
    // Key reference C3 relates to the CA certificate and slot at index 3, whose ids are one above
    // CA_CERT_1 + 3 and CA_SLOT_1 + 3.
    auto c3 = t->related(uint8_t{0xC3});
    ASSERT_TRUE(c3);
    EXPECT_EQ(c3->certificate->id(), static_cast<int>(O::CA_CERT_1) + 3 + 1);
    EXPECT_EQ(c3->slot->id(), static_cast<int>(O::CA_SLOT_1) + 3 + 1);
    // CA slot indexes run from 0 to 15: index 16 gives nothing, and 15 gives the slot with id 168.
    EXPECT_FALSE(t->construct_ca_slot(16));
    EXPECT_EQ(t->construct_ca_slot(15)->id(), 168);

    struct OidRow {
        const char* tag;
        const char* oid;
    } oids[] = {{"5FC105", "c105"}, {"7E", "007e"}, {"5FC1", "5fc1"}, {"FFFF", "ffff"}};
    // tag_to_oid keeps the last two tag bytes and pads a one-byte tag with a leading 00.
    for (const auto& r : oids) EXPECT_EQ(hex_encode(T4100Card::tag_to_oid(hx(r.tag))), r.oid);

    struct AlgRow {
        uint8_t id, size;
        bool ok;
        crypto::Alg alg;
    } algs[] = {{0x07, 0x20, true, crypto::Alg::RSA_2048}, {0x11, 0x04, true, crypto::Alg::ECC_P256},
                {0x14, 0x06, true, crypto::Alg::ECC_P384}, {0x05, 0x30, false, {}},
                {0x04, 0x40, false, {}},                    {0x07, 0x30, false, {}}};
    // keyinfo2algorithm needs the id and size to agree: 07 with 20 is RSA 2048, 11 with 04 is
    // P-256, and 14 with 06 is P-384. A mismatch such as 07 with 30, or an id it does not know,
    // gives INVALID_DATA.
    for (const auto& r : algs) {
        auto alg = T4100Card::keyinfo2algorithm(r.id, r.size);
        EXPECT_EQ(bool(alg), r.ok);
        if (r.ok) {
            EXPECT_EQ(alg->alg, r.alg);
        } else {
            EXPECT_EQ(alg.error().code, Error::Code::INVALID_DATA);
        }
    }
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace og::test
