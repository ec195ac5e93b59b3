// The family base and the T6200 card over in-process simulated cards: detection,
// construction, authentication, object loading with the family caches, and the rules
// that keep secrets out of the host and a failed login from leaving rights behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/stringutil.h"
#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;
using PO = piv::Object;

// --- detection ---

struct DetectionRow {
    // Row name; the instantiation's name generator makes it the suffix of each generated test
    // name.
    const char* name;
    const char* fixture;
    // When non-empty, aca_answer_rule places it as the hex answer the simulated card returns
    // instead of its own reply.
    const char* rule;  // a fault rule on the ACA's SELECT, or empty
    const char* card_class;  // empty: no card
    // The log message that must appear; the malformed-answer rows give only the fixed lead-in of
    // the parse error.
    const char* line;
};

// Joins the in-process simulator fixture with gtest parameterisation, so each DetectionRow runs as
// its own test.
class Detection : public TessarineInproc, public ::testing::WithParamInterface<DetectionRow> {};

// Builds a fault rule: the first SELECT (INS A4) whose data starts with the ACA identifier is
// answered once with the given hex. The answer is concatenated raw into the JSON, so it must be a
// bare hex string without quotes.
std::string aca_answer_rule(const std::string& answer) {
    return R"({"ins":"A4","data_prefix":"A0000000791000","times":1,"action":"answer","answer":")" + answer + R"("})";
}

// Rows without a rule use the fixture's own answer. The rest replace the ACA SELECT answer.
// v4_long adds a trailing byte and still yields the V4 class, echoing the whole field as 1004ff.
// one_byte, v5 and v11 yield no card. Each no_* row leaves out the element its name gives,
// compared with the valid answers.
const DetectionRow DETECTION_ROWS[] = {
    {"t6200", "t6200", "", "class og::T6200Card", "Found Orvane Applet V4: [1004 (hex)]"},
    {"v4_long", "t6200", "6F07A50501031004FF", "class og::T6200Card", "Found Orvane Applet V4: [1004ff (hex)]"},
    {"t4100", "t4100", "", "class og::T4100Card", "Found Orvane Applet V3: [1003 (hex)]"},
    {"one_byte", "t6200", "6F05A503010110", "", "Unknown applet: [10 (hex)]"},
    {"v5", "t6200", "6F06A50401021005", "", "Unknown applet: [1005 (hex)]"},
    {"v11", "t6200", "6F06A50401021104", "", "Unknown applet: [1104 (hex)]"},
    {"no_6f", "t6200", "A50401021004", "", "Error parsing response: "},
    {"no_a5", "t6200", "6F0401021004", "", "Error parsing response: "},
    {"no_01", "t6200", "6F04A5020200", "", "Error parsing response: "},
};

// The fault must be installed before create(), because detection runs inside create(). A null
// token is compared as an empty class name, which matches the rows that expect no card.
TEST_P(Detection, ByTheAccessControlApplet) {
    const auto& row = GetParam();
    LogCapture log(registry, info_log());
    insert(row.fixture);
    // Dereferencing the C string tests its first character, so an empty rule installs nothing.
    if (*row.rule) fault(aca_answer_rule(row.rule));
    auto token = create();
    EXPECT_EQ(token ? std::string(token->_class_name()) : std::string(), row.card_class);
    EXPECT_TRUE(contains_line(messages(log), row.line)) << row.line;
}

// The name generator yields test names such as Answers/Detection.ByTheAccessControlApplet/v4_long.
INSTANTIATE_TEST_SUITE_P(Answers, Detection, ::testing::ValuesIn(DETECTION_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers three failures: an error status on the ACA SELECT, an error status on the SELECT of the
// other AID prefix, and a dropped ACA SELECT. The second is logged with the same parse-error
// lead-in as a malformed ACA answer.
TEST_F(TessarineInproc, DetectionFailuresGiveNoCardAndTheirLine) {
    struct Row {
        const char* rule;
        const char* line;
    } rows[] = {
        {R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})",
         "Error selecting ACA: ECardStatus::OBJECT_NOT_FOUND"},
        {R"({"ins":"A4","data_prefix":"A000000308","action":"sw","sw":"6A82"})", "Error parsing response: "},
        {R"({"ins":"A4","data_prefix":"A0000000791000","action":"drop"})", "Error selecting ACA: "},
    };
    // Each row reinserts the fixture and opens a fresh LogCapture, so one row's log lines cannot
    // satisfy the next.
    for (const auto& r : rows) {
        LogCapture log(registry, info_log());
        insert("t6200");
        fault(r.rule);
        EXPECT_FALSE(create()) << r.rule;
        auto lines = messages(log);
        EXPECT_TRUE(contains_line(lines, r.line)) << r.rule;
    }
}

// The second argument of t6200 is false here, and the test checks the family defaults the card is
// built with.
TEST_F(TessarineInproc, BuiltCardOffersNoRsa1024AndStartsFromTheFamilyDefaults) {
    auto t = t6200("t6200", false);
    ASSERT_TRUE(t);
    bool rsa3072 = false, rsa4096 = false, p256 = false, p384 = false;
    for (const auto& m : t->_info().mechanisms) {
        EXPECT_NE(m.algorithm.alg, crypto::Alg::RSA_1024);
        // Only native mechanisms without padding count toward the four required algorithms.
        // RSA_1024 is rejected in every entry, whatever its flags.
        if (!m.native || m.params.padding != crypto::Padding::NO_PADDING) continue;
        rsa3072 |= m.algorithm.alg == crypto::Alg::RSA_3072;
        rsa4096 |= m.algorithm.alg == crypto::Alg::RSA_4096;
        p256 |= m.algorithm.alg == crypto::Alg::ECC_P256;
        p384 |= m.algorithm.alg == crypto::Alg::ECC_P384;
    }
    EXPECT_TRUE(rsa3072 && rsa4096 && p256 && p384);
    // PIN limits 6 to 8, format 0, the enterprise profile and all five flags false are the
    // defaults; the loading test later sees pin_format 1 and these flags set.
    EXPECT_EQ(t->pin_min_length, 6u);
    EXPECT_EQ(t->pin_max_length, 8u);
    EXPECT_EQ(t->pin_format, 0);
    EXPECT_EQ(t->profile, TessarineCard::AppletInstanceForm::PIV_EP_ENTERPRISE);
    EXPECT_FALSE(t->has_puk || t->xauth_usable || t->managed || t->fips || t->xauth_authenticated);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_EQ(t->diagnostics().find("\"model\":\"6200\"") != std::string::npos, true);
}

// The factory fixture reports MANUFACTURING and one entry from roles(0), where the personalised
// fixture gives none.
TEST_F(TessarineInproc, FactoryCardIsInManufacturing) {
    auto t = t6200("t6200-factory");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::MANUFACTURING);
    EXPECT_EQ(t->roles(0).size(), 1u);
    auto personalised = t6200("t6200");
    EXPECT_TRUE(personalised->roles(0).empty());
}

// --- authentication ---

struct AuthRow {
    const char* name;
    // Passed to role_from_id. The ids that roles report are this value plus one.
    int role;  // piv::Object value of the role
    AuthData auth;
    const char* rule;
    // Expected success. The code and attempts fields are checked only when the row expects
    // failure, and -1 means no count was reported.
    bool ok;
    Error::Code code;
    int attempts;
    // Each sent command must start with the matching prefix, and the counts must match, so an
    // empty list asserts that nothing was sent.
    std::vector<std::string> journal;  // command prefixes, in order
};

// aca_verify_6 is the full VERIFY expected at the ACA for the six-digit PIN of the first row.
TEST_F(TessarineInproc, AuthenticationScenarios) {
    const int USER = static_cast<int>(PO::APPLICATION_PIN);
    const int XAUTH = static_cast<int>(PO::ADMINISTRATION_KEY);
    const std::string aca_verify_6 = "0020000006313233343536";
    // six_digits verifies at the ACA, then selects PIV and verifies there with FF padding; the two
    // adjacent literals form one string. nine_bytes stops after the ACA VERIFY. Status 63C2 yields
    // 2 attempts left and 6983 yields 0. The mismatched PIN/key rows and the 20-byte key fail
    // before any command is sent.
    const std::vector<AuthRow> rows = {
        {"six_digits", USER, pin("123456"), "", true, Error::Code::OK, -1,
         {SELECT_ACA, aca_verify_6, SELECT_PIV, "002000800831323334353" "6ffff"}},
        {"nine_bytes", USER, pin("123456789"), R"({"ins":"20","p2":"00","action":"sw","sw":"9000"})", true,
         Error::Code::OK, -1, {SELECT_ACA, "0020000009313233343536373839"}},
        {"tries_left", USER, pin("123457"), R"({"ins":"20","p2":"00","action":"sw","sw":"63C2"})", false,
         Error::Code::ACCESS_DENIED, 2, {SELECT_ACA, "0020000006313233343537"}},
        {"locked", USER, pin("123457"), R"({"ins":"20","p2":"00","action":"sw","sw":"6983"})", false,
         Error::Code::ACCESS_DENIED, 0, {SELECT_ACA, "0020000006313233343537"}},
        {"pin_for_xauth", XAUTH, pin("123456"), "", false, Error::Code::UNSUPPORTED, -1, {}},
        {"key_for_user", USER, key(xauth_key()), "", false, Error::Code::UNSUPPORTED, -1, {}},
        {"xauth_aes", XAUTH, key(xauth_key()), "", true, Error::Code::OK, -1, {SELECT_ACA, "80840001", "0082000110"}},
        {"xauth_wrong", XAUTH, key(Bytes(16, 0x42)), "", false, Error::Code::ACCESS_DENIED, 4,
         {SELECT_ACA, "80840001", "0082000110"}},
        {"xauth_20", XAUTH, key(Bytes(20, 0x42)), "", false, Error::Code::INVALID_DATA, -1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(registry, info_log());
        auto t = t6200("t6200");
        ASSERT_TRUE(t);
        // Installed after the card is built, so loading never meets the fault.
        if (*row.rule) fault(row.rule);
        const Role role = t->role_from_id(row.role);
        // Clears the journal so the comparison sees only the commands authenticate sends.
        clear_journal();
        auto result = role.authenticate(row.auth);
        EXPECT_EQ(bool(result), row.ok);
        if (!result) {
            EXPECT_EQ(result.error().code, row.code) << result.error().message;
            EXPECT_EQ(result.error().attempts_left, row.attempts);
        }
        const auto sent = commands();
        ASSERT_EQ(sent.size(), row.journal.size()) << fmt::format("{}", fmt::join(sent, " "));
        // rfind(prefix, 0) == 0 holds exactly when the command begins with the prefix.
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind(row.journal[i], 0), 0u) << sent[i];
        const auto lines = messages(log);
        if (std::string(row.name) == "nine_bytes") {
            EXPECT_TRUE(contains_line(lines, "Provided PIN is not PIV-compliant, not authenticating against PIV."));
        }
        if (std::string(row.name) == "xauth_20") {
            EXPECT_TRUE(contains_line(lines, "Invalid XAUTH key size: 20"));
        }
        // For symmetric-key XAUTH rows, the flag must track the outcome, and is_authenticated must
        // answer from that state without sending anything.
        if (row.role == XAUTH && row.auth.type == AuthData::Type::SYMMETRIC_KEY) {
            EXPECT_EQ(t->xauth_authenticated, row.ok);
            clear_journal();
            auto logged_in = role.is_authenticated();
            ASSERT_TRUE(logged_in);
            EXPECT_EQ(*logged_in, row.ok);
            EXPECT_TRUE(commands().empty());
        }
    }
}

// The rule refuses only the PIV VERIFY (P2 80), after the ACA VERIFY has already succeeded. The
// card must then send exactly one command with prefix 005afe00, so the user role no longer reads
// as logged in.
TEST_F(TessarineInproc, RefusedPivVerifyLogsTheRoleOutAtTheApplet) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    fault(R"({"ins":"20","p2":"80","action":"sw","sw":"6982"})");
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    clear_journal();
    auto result = user.authenticate(pin("123456"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Security status not satisfied.");
    EXPECT_EQ(count("005afe00"), 1u);
    auto logged_in = user.is_authenticated();
    ASSERT_TRUE(logged_in);
    EXPECT_FALSE(*logged_in);
}

// The user's logout sends that command once. XAUTH logout fails when the ACA cannot be selected,
// yet it still clears xauth_authenticated. The PUK role has no logout and sends nothing.
TEST_F(TessarineInproc, LogoutPerRole) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    ASSERT_TRUE(xauth.authenticate(key(xauth_key())));
    clear_journal();
    EXPECT_TRUE(user.deauthenticate());
    EXPECT_EQ(count("005afe00"), 1u);
    EXPECT_FALSE(*user.is_authenticated());
    fault(R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})");
    EXPECT_FALSE(xauth.deauthenticate());
    EXPECT_FALSE(t->xauth_authenticated);
    clear_journal();
    auto r = puk.deauthenticate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
    EXPECT_TRUE(commands().empty());
}

// fips is set on every row, because only the 24-byte XAUTH key depends on it. An empty error means
// _validate_auth must succeed; otherwise its message must match exactly.
TEST_F(TessarineInproc, ValidationTables) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    struct Row {
        const Role* role;
        AuthData auth;
        bool fips;
        std::string error;  // empty: passes
    } rows[] = {
        {&xauth, key(Bytes(16, 1)), false, ""},
        {&xauth, key(Bytes(16, 1)), true, ""},
        {&xauth, key(Bytes(24, 1)), false, ""},
        {&xauth, key(Bytes(24, 1)), true, "XAUTH needs to be AES-128 in FIPS mode"},
        {&xauth, key(Bytes(20, 1)), false, "XAUTH needs to be either AES-128 (16 bytes) or 3DES (24 bytes)"},
        {&xauth, AuthData{AuthData::Type::CHALLENGE, Bytes(16, 1)}, false, "Key for C/R role needs to be symmetric"},
        {&user, key(Bytes(16, 1)), false, "CHALLENGE authentication not supported"},
        {&user, pin("12345"), false, "PIN length out of range (6, 8)"},
        {&user, pin("123456789"), false, "PIN length out of range (6, 8)"},
        {&user, pin("123456"), false, ""},
        {&puk, pin("1234567"), false, "invalid length: 7 (must be 8 bytes)"},
        {&puk, pin("12345678"), false, ""},
    };
    for (const auto& r : rows) {
        t->fips = r.fips;
        auto v = t->_validate_auth(*r.role, r.auth);
        // The failure output prints the role id and key length, since the rows carry no names.
        EXPECT_EQ(v ? std::string() : v.error().message, r.error) << r.role->id() << " " << r.auth.data.size();
    }
}

TEST_F(TessarineInproc, RolesAllowedToChangeACredential) {
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    // Role ids are the piv::Object value plus one, matching what role.id() returns.
    const auto id = [&](PO o) { return static_cast<int>(o) + 1; };
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    const Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    struct Row {
        bool has_puk, xauth_usable;
        const Role* role;
        std::vector<int> ids;
    } rows[] = {
        {true, true, &user, {id(PO::APPLICATION_PIN), id(PO::UNBLOCKING_PIN), id(PO::ADMINISTRATION_KEY)}},
        {false, false, &user, {id(PO::APPLICATION_PIN)}},
        {true, false, &user, {id(PO::APPLICATION_PIN), id(PO::UNBLOCKING_PIN)}},
        {false, true, &puk, {id(PO::APPLICATION_PIN), id(PO::ADMINISTRATION_KEY)}},
        {false, false, &xauth, {id(PO::APPLICATION_PIN)}},
        {true, true, &xauth, {id(PO::APPLICATION_PIN), id(PO::ADMINISTRATION_KEY)}},
    };
    for (const auto& r : rows) {
        t->has_puk = r.has_puk;
        t->xauth_usable = r.xauth_usable;
        std::vector<int> got;
        for (const auto& role : t->_allowed_roles(*r.role, Role::AnyAction(Role::Action::CHANGE))) got.push_back(role.id());
        EXPECT_EQ(got, r.ids) << r.role->id() << r.has_puk << r.xauth_usable;
    }
    // Runs with the flags of the last row. READ on the PUK is granted to the user role alone.
    auto readers = t->_allowed_roles(puk, Role::AnyAction(og::Object::Action::READ));
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0].id(), id(PO::APPLICATION_PIN));
}

// --- loading ---

std::optional<ObjectVariant> find_object(const std::shared_ptr<T6200Card>& t, int value) {
    // Object ids are the enum value plus one. The first match is returned, and nullopt if none
    // matches.
    for (const auto& o : t->objects())
        if (as_Object(o).id() == value + 1) return o;
    return std::nullopt;
}

// Loading must write the cache and set the PUK/XAUTH flags, the AES-128 key type and pin_format 1,
// overriding the defaults checked earlier.
TEST_F(TessarineInproc, LoadingGivesKeysSlotsCaEntriesAndRoles) {
    LogCapture log(registry, info_log());
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    EXPECT_TRUE(contains_line(messages(log), "Cache saved"));
    EXPECT_TRUE(t->has_puk);
    EXPECT_TRUE(t->xauth_usable);
    EXPECT_EQ(t->xauth_key_type, TessarineCard::XauthKeyType::AES_128);
    EXPECT_EQ(t->pin_format, 1);

    for (PO o : {PO::APPLICATION_PIN, PO::UNBLOCKING_PIN, PO::ADMINISTRATION_KEY, PO::PIV_AUTH_CERT,
                 PO::PIV_AUTH_PRIVATE_KEY, PO::SIG_PRIVATE_KEY, PO::KEY_MANAGEMENT_PRIVATE_KEY})
        EXPECT_TRUE(find_object(t, static_cast<int>(o))) << piv::piv_object_name(o);
    using O = T6200Card::Object;
    for (O o : {O::GENERIC_CERT_1, O::GENERIC_PRIVATE_KEY_1, O::GENERIC_PUBLIC_KEY_1, O::CA_CERT_1, O::CA_PUBLIC_KEY_1})
        EXPECT_TRUE(find_object(t, static_cast<int>(o))) << t6200_object_name(static_cast<int>(o));

    // CA slot 0 carries its label and certificate, slot 3 its label alone, the others nothing.
    EXPECT_EQ(as_Object(*find_object(t, static_cast<int>(O::CA_SLOT_1))).label(), "Orvane Test Family CA");
    EXPECT_EQ(as_Object(*find_object(t, static_cast<int>(O::CA_SLOT_1) + 3)).label(), "Pending CA");
    // Slot 3 keeps its label although it has no certificate object.
    EXPECT_FALSE(find_object(t, static_cast<int>(O::CA_CERT_1) + 3));
    EXPECT_EQ(as_Object(*find_object(t, static_cast<int>(O::CA_SLOT_1) + 5)).label(), "220");
    // std::get throws if the object is not a PublicKey, which fails the test.
    auto ca_public = std::get<PublicKey>(*find_object(t, static_cast<int>(O::CA_PUBLIC_KEY_1)));
    EXPECT_TRUE(ca_public.contents());

    // The signature key's rules say USER_ALWAYS for use over contact.
    auto sig = std::get<PrivateKey>(*find_object(t, static_cast<int>(PO::SIG_PRIVATE_KEY)));
    // Only the signature key carries the AUTH_ALWAYS bit; the PIV authentication key must not.
    EXPECT_TRUE(sig.alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS));
    auto auth = std::get<PrivateKey>(*find_object(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
    EXPECT_FALSE(auth.alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS));
}

// The cold card lives in an inner scope, so it is destroyed after objects() has forced a load and
// the cache write. Only then is the warm card created.
TEST_F(TessarineInproc, UnchangedCardLoadsWarmFromTheFamilyEntry) {
    {
        auto cold = t6200("t6200");
        ASSERT_TRUE(cold);
        (void)cold->objects();
    }
    LogCapture log(registry, info_log());
    clear_journal();
    // dynamic_pointer_cast yields null if create() returns another class, and the ASSERT stops the
    // test.
    auto warm = std::dynamic_pointer_cast<T6200Card>(create());
    ASSERT_TRUE(warm);
    const auto objects = warm->objects();
    EXPECT_TRUE(contains_line(messages(log), "Have cached PIV data"));
    EXPECT_EQ(count("80560000"), 0u);
    EXPECT_EQ(count("00cb3fff055c035fc105"), 0u);  // the 9A certificate comes from the entry
    EXPECT_EQ(count("00cb3fff055c035fc150"), 1u);  // the CA bundle is always read
    EXPECT_TRUE(find_object(warm, static_cast<int>(PO::PIV_AUTH_CERT)));
}

// Runs even after a verified PIN and a full reload. The PUK container (tag 5FC15F) is never read,
// no cache entry holds its tag, and the PUK role and the container both refuse contents. The PUK
// value must appear neither in either registry tree nor in the full log.
TEST_F(TessarineInproc, PukStaysOutOfEveryHostCopy) {
    LogCapture log(registry, full_log());
    auto t = t6200("t6200");
    ASSERT_TRUE(t);
    const Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    ASSERT_TRUE(user.authenticate(pin("123456")));
    ASSERT_TRUE(t->reload(Token::ReloadMode::FULL));
    EXPECT_EQ(count("00cb3fff055c035fc15f"), 0u);  // not read, even with the PIN verified
    EXPECT_FALSE(t->persistent_cache.contains(Bytes{0x5F, 0xC1, 0x5F}));
    const Role puk = t->role_from_id(static_cast<int>(PO::UNBLOCKING_PIN));
    auto contents = puk.contents();
    ASSERT_FALSE(contents);
    auto container = t->object_from_id(T6200Card::Object::PUK_CONTAINER);
    EXPECT_FALSE(as_Object(container).contents());
    const std::string secret = "12345678";
    EXPECT_EQ(tree_contents(registry.root() / "machine").find(secret), std::string::npos);
    EXPECT_EQ(tree_contents(registry.root() / "user").find(secret), std::string::npos);
    const std::string text = read_all(log.file());
    const auto at = text.find("3132333435363738");
    // On failure, prints 400 characters of the log starting 300 before the match, clamped at the
    // start of the text.
    EXPECT_EQ(at, std::string::npos) << text.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0), 400);
}

TEST_F(TessarineInproc, KeyWithoutCertificateReadsTag68BigEndian) {
    // The card refuses to read the 9D public key, so it comes from the container's tag 68.
    auto t = t6200("t6200", false);
    ASSERT_TRUE(t);
    // The rule refuses INS 47 with P1 01, which the test's own comment ties to reading the 9D
    // public key.
    fault(R"({"ins":"47","p1":"01","action":"sw","sw":"6A82"})");
    auto key = find_object(t, static_cast<int>(PO::KEY_MANAGEMENT_PUBLIC_KEY));
    ASSERT_TRUE(key);
    auto spki = as_Object(*key).contents();
    ASSERT_TRUE(spki);
    TempDir dir("og-tess-9d");
    // The expected SubjectPublicKeyInfo comes from running openssl on the fixture's private key
    // PEM. Paths are single-quoted for the shell, and a non-zero exit fails the test.
    const auto pem = fs::path(OG_SOURCE_DIR) / "tools/cardsim/fixtures/keys/key-mgmt-9d.key.pem";
    const auto der = dir.path() / "pub.der";
    ASSERT_EQ(std::system(("openssl pkey -in '" + pem.string() + "' -pubout -outform DER -out '" + der.string() + "'").c_str()), 0);
    const std::string expected = read_all(der);
    EXPECT_EQ(hex_encode(*spki), hex_encode(Bytes(expected.begin(), expected.end())));
}

TEST_F(TessarineInproc, TruncatedCaEntryKeepsEarlierSlotsAndTheKeyPairs) {
    // C3 holds a bundle labelled "ok"; C5 claims 16 bytes and has 2.
    Bytes bundle = tessarine::pack_certificate_bundle({}, "ok", tessarine::PropertyBundleCompression::MARKER);
    // The one-byte lengths here hold only while the bundle and content stay short.
    Bytes content{0xC3, static_cast<uint8_t>(bundle.size())};
    content.insert(content.end(), bundle.begin(), bundle.end());
    content.insert(content.end(), {0xC5, 0x10, 0x00, 0x01});
    Bytes answer{0x53, static_cast<uint8_t>(content.size())};
    answer.insert(answer.end(), content.begin(), content.end());
    LogCapture log(registry, info_log());
    auto t = t6200("t6200", false);
    ASSERT_TRUE(t);
    // Replaces the GET DATA reply for tag 5FC150, the CA bundle that the warm-load test reads on
    // every load.
    fault(R"({"ins":"CB","tag":"5FC150","action":"reply","data":")" + hex_encode(answer) + R"("})");
    (void)t->objects();
    EXPECT_TRUE(contains_line(messages(log), "Error reading CA GC object: "));
    using O = T6200Card::Object;
    // Slot 3 still receives the bundle parsed before the truncated C5 entry.
    EXPECT_EQ(as_Object(*find_object(t, static_cast<int>(O::CA_SLOT_1) + 3)).label(), "ok");
    EXPECT_TRUE(find_object(t, static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
    EXPECT_TRUE(t->has_puk);  // the applet's properties were applied after the CA slots
}

} // namespace
} // namespace og::test
