// DADI27Rude credentials at the ACA: the PIN rules, logins (the user PIN also at the PIV
// applet), login state and logout, PIN change and unblocking in each unblocking mode, the
// XAUTH key, and what the log shows of them.

#include "dadi27/dadi27_fixture.h"

#include <filesystem>
#include <optional>

namespace og::test {
namespace {

using Type = AuthData::Type;

TEST_F(Dadi27Inproc, CredentialRules) {
    insert("dadi27");
    ASSERT_TRUE(make());
    struct Case {
        PO role;
        AuthData auth;
        std::string error;  // empty: valid
    } cases[] = {
        {PO::APPLICATION_PIN, pin("123456"), ""},
        {PO::APPLICATION_PIN, pin("12345678"), ""},
        {PO::APPLICATION_PIN, pin("1234"), "too short: 4 (min 6 bytes allowed)"},
        {PO::APPLICATION_PIN, pin("123456789"), "too long: 9 (max 8 bytes allowed)"},
        {PO::APPLICATION_PIN, cred(Type::CHALLENGE, Bytes(8)), "CHALLENGE authentication not supported"},
        {PO::UNBLOCKING_PIN, pin("12345678"), ""},
        {PO::UNBLOCKING_PIN, pin("1234567"), "wrong length: 7 (8 bytes allowed)"},
        {PO::ADMINISTRATION_KEY, cred(Type::CHALLENGE, Bytes(8)), ""},
        {PO::ADMINISTRATION_KEY, cred(Type::SYMMETRIC_KEY, Bytes(8)), ""},
        {PO::ADMINISTRATION_KEY, cred(Type::CHALLENGE, Bytes(16)), "Invalid challenge length"},
        {PO::ADMINISTRATION_KEY, cred(Type::SYMMETRIC_KEY, Bytes(24)), "Invalid challenge length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.role) << " " << c.auth.data.size());
        auto r = role(c.role).validate(c.auth);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    EXPECT_EQ(dadi->_validate_auth(Role(dadi, 500), pin("123456")).error().message, "Invalid role");
    // PINs are padded with FF to the PIN length, never cut.
    EXPECT_EQ(hex(dadi->pad_pin(bytes_of("123456")).value()), "313233343536ffff");
    EXPECT_EQ(hex(dadi->pad_pin(bytes_of("123456789")).value()), "313233343536373839");
}

// The user PIN: ACA VERIFY, then the PIV applet's VERIFY of the same 8 bytes; the login
// state is the ACA's; logout at the ACA.
TEST_F(Dadi27Inproc, UserPinLoginStateAndLogout) {
    insert("dadi27");
    ASSERT_TRUE(make());
    auto user = role(PO::APPLICATION_PIN);
    EXPECT_FALSE(*user.is_authenticated());
    forget_selection();
    mark();
    ASSERT_TRUE(user.authenticate(pin("123456")));
    EXPECT_EQ(since(), (std::vector<std::string>{SELECT_ACA, "002000000831323334353" "6ffff00", SELECT_PIV,
                                                 "002000800831323334353" "6ffff00"}));
    mark();
    EXPECT_TRUE(*user.is_authenticated());
    EXPECT_EQ(since().back(), "00200000");

    mark();
    ASSERT_TRUE(user.deauthenticate());
    EXPECT_EQ(since().back(), "005a0000");
    EXPECT_FALSE(*user.is_authenticated());

    mark();
    auto r = role(PO::UNBLOCKING_PIN).deauthenticate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
    EXPECT_TRUE(since().empty());
}

// Refusals of a login: at the ACA (no PIV command follows), at the PIV applet after the ACA
// accepted, and a wrong PIN counting down at the card.
TEST_F(Dadi27Inproc, LoginRefusals) {
    struct Case {
        std::string name, fault, pin;
        int attempts;
        bool piv_sent;
    } cases[] = {
        {"ACA 63C2", R"({"ins":"20","p2":"00","data_prefix":"3132","action":"sw","sw":"63C2"})", "123456", 2, false},
        {"PIV 63C1 after the ACA", R"({"ins":"20","p2":"80","action":"sw","sw":"63C1"})", "123456", 1, true},
        {"wrong PIN", "", "654321", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert("dadi27");
        ASSERT_TRUE(make());
        if (!c.fault.empty()) fault(c.fault);
        mark();
        auto r = role(PO::APPLICATION_PIN).authenticate(pin(c.pin));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
        EXPECT_EQ(r.error().attempts_left, c.attempts);
        const auto sent = since();
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("00200080", 0) == 0; }),
                  c.piv_sent ? 1 : 0);
    }
}

// The XAUTH role answers a challenge at the ACA without a SELECT in between; its login
// state is a flag of the card object, cleared by its logout.
TEST_F(Dadi27Inproc, XauthChallengeLogin) {
    insert("dadi27-none");
    ASSERT_TRUE(make());
    auto xauth = role(PO::ADMINISTRATION_KEY);
    const Bytes response = des_ecb(XAUTH_KEY, challenge());
    mark();
    ASSERT_TRUE(xauth.authenticate(cred(Type::CHALLENGE, response)));
    EXPECT_EQ(since(), std::vector<std::string>{"0082000108" + hex(response)});
    mark();
    EXPECT_TRUE(*xauth.is_authenticated());
    EXPECT_TRUE(since().empty());
    ASSERT_TRUE(xauth.deauthenticate());
    EXPECT_EQ(since().back(), "005a0000");
    EXPECT_FALSE(*xauth.is_authenticated());
    // A PIN is no credential of the challenge role.
    auto r = xauth.authenticate(pin("12345678"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
}

struct Change {
    std::string name, fixture;
    PO on_behalf_of;
    std::function<AuthData(Dadi27Inproc&)> old_auth;
    std::string new_pin;
    std::vector<std::string> sent;  // the commands after the mark (empty with `error`)
    std::optional<Error::Code> error;
    std::string line;  // a log line the case writes
};

// PIN changes and unblocking in each mode: the commands sent, then a login with the new PIN;
// refusals send no change command.
TEST_F(Dadi27Inproc, PinChangeAndUnblock) {
    const std::string code = hex(des_ecb(XAUTH_KEY, UNLOCK_BLOCK));
    auto fixed = [](AuthData a) { return [a](Dadi27Inproc&) { return a; }; };
    const Change cases[] = {
        {"holder", "dadi27", PO::APPLICATION_PIN, fixed(pin("123456")), "654321",
         {SELECT_ACA, "8024010010313233343536ffff363534333231ffff00"}, {}, ""},
        {"PUK", "dadi27", PO::UNBLOCKING_PIN, fixed(pin("12345678")), "6543210",
         {SELECT_ACA, "002c0000103132333435363738363534333231" "30ff00"}, {}, ""},
        {"7-byte PUK", "dadi27", PO::UNBLOCKING_PIN, fixed(pin("1234567")), "654321", {}, Error::Code::INVALID_DATA,
         "Error validating PUK"},
        {"new PIN too short", "dadi27", PO::APPLICATION_PIN, fixed(pin("123456")), "1234", {},
         Error::Code::INVALID_DATA, "Error validating new PIN"},
        {"unlock code", "dadi27-unlock", PO::UNBLOCKING_PIN, fixed(cred(Type::PIN, unhex(code))), "654321",
         {SELECT_ACA, "0082000108" + code, "002c020008363534333231ffff00"}, {}, ""},
        {"XAUTH response", "dadi27-none", PO::ADMINISTRATION_KEY,
         [](Dadi27Inproc& t) { return cred(Type::CHALLENGE, des_ecb(XAUTH_KEY, t.challenge())); }, "654321",
         {"0082000108<response>", "002c020008363534333231ffff00"}, {}, ""},
        {"no unblocking way", "dadi27-none", PO::UNBLOCKING_PIN, fixed(pin("12345678")), "654321", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.fixture.c_str());
        ASSERT_TRUE(make());
        forget_selection();
        const AuthData old_auth = c.old_auth(*this);
        (void)messages();
        mark();
        auto user = role(PO::APPLICATION_PIN);
        auto r = user.change(role(c.on_behalf_of), old_auth, pin(c.new_pin));
        const auto sent = since();
        if (c.name == "no unblocking way") {
            // The card has no way but the XAUTH key: whatever the caller names as unlock
            // code is presented as an XAUTH response, which the card refuses.
            ASSERT_FALSE(r);
            EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.rfind("002c", 0) == 0; }),
                      0);
            continue;
        }
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, *c.error);
            EXPECT_TRUE(has_line(messages(), c.line)) << c.line;
            for (const auto& s : sent) EXPECT_TRUE(s.rfind("8024", 0) != 0 && s.rfind("002c", 0) != 0) << s;
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        std::vector<std::string> expected = c.sent;
        for (auto& e : expected)
            if (e == "0082000108<response>") e = "0082000108" + hex(old_auth.data);
        EXPECT_EQ(sent, expected);
        EXPECT_TRUE(role(PO::APPLICATION_PIN).authenticate(pin(c.new_pin)));
    }
}

TEST_F(Dadi27Inproc, PukErrorMessageAndOtherRoles) {
    insert("dadi27");
    ASSERT_TRUE(make());
    auto user = role(PO::APPLICATION_PIN);
    auto r = user.change(role(PO::UNBLOCKING_PIN), pin("1234567"), pin("654321"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "wrong length: 7 (8 bytes allowed)");
    // Only the user PIN and the XAUTH key change here.
    auto puk = role(PO::UNBLOCKING_PIN);
    mark();
    r = puk.change(puk, pin("12345678"), pin("87654321"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
    EXPECT_TRUE(since().empty());
}

// The XAUTH key: refused while the unlock code depends on it and when not 8 bytes long,
// both before any command; otherwise installed with PUT KEY after the acting role's login.
TEST_F(Dadi27Inproc, XauthKeyChange) {
    const Bytes new_key = unhex("1122334455667788");
    struct Case {
        std::string fixture;
        Bytes key;
        std::string error, line;
    } cases[] = {
        {"dadi27-unlock", new_key, "", "Unlock code update not implemented yet, failing"},
        {"dadi27-none", Bytes(16, 0x42), "Invalid challenge length", "Error updating XAuth key: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        insert(c.fixture.c_str());
        ASSERT_TRUE(make());
        (void)messages();
        mark();
        auto xauth = role(PO::ADMINISTRATION_KEY);
        auto r = xauth.change(role(PO::APPLICATION_PIN), pin("123456"), cred(Type::SYMMETRIC_KEY, c.key));
        ASSERT_FALSE(r);
        if (c.error.empty()) EXPECT_EQ(r.error().code, Error::Code::UNSUPPORTED);
        else EXPECT_EQ(r.error().message, c.error);
        EXPECT_TRUE(has_line(messages(), c.line));
        EXPECT_TRUE(since().empty());
    }

    insert("dadi27-none");
    ASSERT_TRUE(make());
    forget_selection();
    mark();
    auto xauth = role(PO::ADMINISTRATION_KEY);
    ASSERT_TRUE(xauth.change(role(PO::APPLICATION_PIN), pin("123456"), cred(Type::SYMMETRIC_KEY, new_key)));
    EXPECT_EQ(since(), (std::vector<std::string>{SELECT_ACA, "002000000831323334353" "6ffff00",
                                                 "80d801000d0081090811223344556677880" "0"}));
    // The new key answers the next challenge.
    ASSERT_TRUE(xauth.authenticate(cred(Type::CHALLENGE, des_ecb(new_key, challenge()))));
}

// No PIN, PUK, unlock code or XAUTH key reaches the log, as text or hex in either case.
TEST_F(Dadi27Inproc, SecretsStayOutOfTheLog) {
    // The most verbose level: every scope and every exchange.
    (void)registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", 0);
    log.set_enabled(true);
    // PINs of their own: the fixture's serial data holds the hex of "123456".
    auto j = dadi_fixture("dadi27-unlock");
    j["gscis"]["aca"]["pin"] = "580247";
    insert(j);
    ASSERT_TRUE(make());
    const Bytes code = des_ecb(XAUTH_KEY, UNLOCK_BLOCK);
    auto user = role(PO::APPLICATION_PIN);
    ASSERT_TRUE(user.authenticate(pin("580247")));
    ASSERT_TRUE(user.change(user, pin("580247"), pin("975318")));
    ASSERT_TRUE(user.change(role(PO::UNBLOCKING_PIN), cred(Type::PIN, code), pin("864297")));
    ASSERT_TRUE(user.authenticate(pin("864297")));
    (void)dadi->diagnostics();
    // A new XAUTH key goes to the card where the unlock code does not depend on it.
    j = dadi_fixture("dadi27-none");
    j["gscis"]["aca"]["pin"] = "580247";
    insert(j);
    ASSERT_TRUE(make());
    ASSERT_TRUE(role(PO::ADMINISTRATION_KEY)
                    .change(role(PO::APPLICATION_PIN), pin("580247"), cred(Type::SYMMETRIC_KEY, unhex("C4A1F09E37B2D865"))));

    std::string text;
    for (const auto& f : std::filesystem::directory_iterator(log.dir())) {
        std::ifstream in(f.path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The scopes of the credential operations are in the log, their secrets are not.
    EXPECT_NE(text.find("_change_auth"), std::string::npos);
    EXPECT_NE(text.find("_authenticate_aca"), std::string::npos);
    const std::vector<std::string> secrets{"580247",       "975318",       "864297",         "353830323437",
                                           "393735333138", "383634323937", hex(code),        hex(XAUTH_KEY),
                                           "c4a1f09e37b2d865"};
    for (const auto& secret : secrets) {
        std::string upper = secret;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        const auto at = text.find(secret);
        EXPECT_EQ(at, std::string::npos) << secret << " in: " << text.substr(at == std::string::npos ? 0 : at, 200);
        EXPECT_EQ(text.find(upper), std::string::npos) << upper;
    }
}

} // namespace
} // namespace og::test
