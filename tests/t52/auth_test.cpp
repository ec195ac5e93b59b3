// T52Card login over simulated 2.7-generation cards: the command bytes on the card's journal
// and the results, per role and card state.

#include "middleware/cards/tessarine/tessarine.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

const Bytes PIN_1234 = unhex("31323334ffffffff");

TEST_F(T52Cred, UserPinLoginTable) {
    struct Case {
        std::string fixture;
        std::string pin;
        std::vector<std::string> commands;
        Error::Code code;
        int attempts;
    };
    const std::string piv_verify = "0020008008" + hex(PIN_1234) + "00";
    const std::vector<Case> cases{
        {"t52", "1234", {SELECT_ACA, verify_apdu(PIN_1234)}, Error::Code::OK, -1},
        {"t52", "9999", {SELECT_ACA, verify_apdu(unhex("39393939ffffffff"))}, Error::Code::ACCESS_DENIED, 2},
        {"t52-piv", "1234", {SELECT_ACA, verify_apdu(PIN_1234), SELECT_PIV, piv_verify}, Error::Code::OK, -1},
        // A refusal at the ACA ends the login before the PIV end-point sees the PIN.
        {"t52-piv", "4321", {SELECT_ACA, verify_apdu(unhex("34333231ffffffff"))}, Error::Code::ACCESS_DENIED, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture + " " + c.pin);
        auto t = fixture_card(c.fixture);
        auto r = t->_authenticate(role(t, O::APPLICATION_PIN), pin(c.pin));
        EXPECT_EQ(r.code(), c.code);
        if (!r) {
            EXPECT_EQ(r.error().attempts_left, c.attempts);
        }
        EXPECT_EQ(commands(), c.commands);
    }
}

// A card whose ACA properties carry no PIN length: no PIN can be encoded, so login, the PIV
// end-point's VERIFY and a PIN change refuse before any command (VERIFY without data only
// asks for the PIN state, which a PIN verified before, here by another program, answers with
// success). An empty PIN on a card with a PIN length is compared as FF bytes: a wrong PIN.
TEST_F(T52Cred, NoPinGoesOutAsEmptyData) {
    struct Case {
        std::string name;
        uint64_t pin_length;
        std::string pin;
        Error::Code code;
    };
    const std::vector<Case> cases{
        {"no PIN length", 0, "9999", Error::Code::INVALID_DATA},
        {"no PIN length, empty PIN", 0, "", Error::Code::INVALID_DATA},
        {"empty PIN", 8, "", Error::Code::ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = card_with(resolved_fixture("t52-piv"), v27::PinPolicy{c.pin_length, 0, 8});
        ASSERT_TRUE(t->select_aca());
        auto earlier = card_reader->transmit(tessarine::ACA_VERIFY(PIN_1234));
        ASSERT_TRUE(earlier && earlier->second.ok());
        clear_journal();
        const auto user = role(t, O::APPLICATION_PIN);
        auto login = t->_authenticate(user, pin(c.pin));
        ASSERT_FALSE(login) << "logged in without a PIN check";
        EXPECT_EQ(login.error().code, c.code);
        if (c.pin_length == 0) {
            auto at_piv = t->_authenticate_piv(user, pin(c.pin));
            ASSERT_FALSE(at_piv);
            EXPECT_EQ(at_piv.error().code, Error::Code::INVALID_DATA);
            auto change = t->_change_auth(user, user, pin(c.pin), pin("5678"));
            ASSERT_FALSE(change);
            EXPECT_EQ(change.error().code, Error::Code::INVALID_DATA);
        }
        // No command that checks or changes a PIN went out without PIN data, and none at
        // all where no PIN can be encoded (a SELECT may).
        for (const auto& command : commands()) {
            const std::string ins = command.substr(2, 2);
            if (ins != "20" && ins != "24") continue;
            EXPECT_NE(c.pin_length, 0u) << command;
            EXPECT_GT(command.size(), 10u) << command;
        }
    }
}

// The PIV end-point refusing a PIN the ACA accepted leaves the login standing (the keys still
// work through their PKI applets), and the refusal is logged with the PIV status.
TEST_F(T52Cred, PivRefusalAfterAcaSuccessIsLoggedAndTheLoginStands) {
    auto t = fixture_card("t52-piv");
    fault(R"({"ins": "20", "p2": "80", "sw": "63C1"})");
    EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("1234")));
    EXPECT_EQ(sent("00200080").size(), 1u);
    bool logged = false;
    for (const auto& l : log.new_lines())
        if (l.find("PIV end-point refused") != std::string::npos && l.find("63C1") != std::string::npos &&
            l.find("ERROR") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(T52Cred, XauthLoginSendsOnlyTheResponse) {
    auto t = fixture_card("t52");
    auto xauth = role(t, O::ADMINISTRATION_KEY);
    auto c = t->_get_challenge(xauth);
    ASSERT_TRUE(c);
    EXPECT_EQ(commands(), (std::vector<std::string>{SELECT_ACA, "8084000108"}));
    clear_journal();
    const Bytes response = xauth_response(T52_XAUTH, *c);
    ASSERT_TRUE(t->_authenticate(xauth, challenge(response)));
    EXPECT_EQ(commands(), (std::vector<std::string>{"0082000108" + hex(response)}));
    clear_journal();
    EXPECT_TRUE(*t->_is_authenticated(xauth));
    EXPECT_TRUE(commands().empty());

    // A PIN for the challenge role, a challenge for the user PIN: refused before any command.
    EXPECT_EQ(t->_authenticate(xauth, pin("12345678")).code(), Error::Code::UNSUPPORTED);
    EXPECT_EQ(t->_authenticate(role(t, O::APPLICATION_PIN), challenge(response)).code(), Error::Code::UNSUPPORTED);
    EXPECT_EQ(t->_get_challenge(role(t, O::APPLICATION_PIN)).code(), Error::Code::UNSUPPORTED);
    EXPECT_TRUE(commands().empty());

    EXPECT_TRUE(t->_deauthenticate(xauth));
    EXPECT_FALSE(*t->_is_authenticated(xauth));
}

TEST_F(T52Cred, EmulatedPukAndLogout) {
    auto t = fixture_card("t52-static");
    auto puk = role(t, O::UNBLOCKING_PIN);
    const AuthData code{AuthData::Type::PIN, unlock_code(T52_XAUTH)};
    EXPECT_EQ(t->_authenticate_aca(puk, code).code(), Error::Code::UNSUPPORTED);
    EXPECT_TRUE(commands().empty());
    t->unblocking_pin_usable = true;
    EXPECT_TRUE(t->_authenticate_aca(puk, code));
    EXPECT_EQ(commands(), (std::vector<std::string>{SELECT_ACA, "0082000108" + hex(code.data)}));
    clear_journal();

    EXPECT_EQ(t->_deauthenticate(puk).code(), Error::Code::UNSUPPORTED);
    EXPECT_TRUE(commands().empty());
    ASSERT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("1234")));
    EXPECT_TRUE(*t->_is_authenticated(role(t, O::APPLICATION_PIN)));
    clear_journal();
    EXPECT_TRUE(t->_deauthenticate(role(t, O::APPLICATION_PIN)));
    EXPECT_EQ(commands(), (std::vector<std::string>{"005a0000"}));
    EXPECT_FALSE(*t->_is_authenticated(role(t, O::APPLICATION_PIN)));
}

// A card still in its factory state checks the credential it is given: a wrong PIN gets the
// card's verdict (it never "logs in" with the factory PIN in its place), the factory PIN
// logs in.
TEST_F(T52Cred, CardNotPersonalisedChecksTheGivenPin) {
    auto j = resolved_fixture("t52-factory");
    j["gscis"]["aca"]["xauth"] = hex(T52_XAUTH);
    auto t = card_with(j);
    t->set_lifecycle(LifeCycle::PRE_PERSONALIZED);
    auto wrong = t->_authenticate(role(t, O::APPLICATION_PIN), pin("1234"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().attempts_left, 2);
    EXPECT_EQ(sent("00200000"), (std::vector<std::string>{verify_apdu(PIN_1234)}));
    EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("31415926")));
    // The XAUTH role answers with the card's verdict on its own credential.
    clear_journal();
    EXPECT_TRUE(xauth_login(t, T52_XAUTH));
    EXPECT_TRUE(sent("00200000").empty());
}

TEST_F(T52Cred, LongPinOnACardWithShortPinLength) {
    auto j = fixture_json("t52");
    j["gscis"]["aca"]["pin"] = "1234567890";
    j["gscis"]["aca"]["pin_length"] = 6;
    j["gscis"]["aca"]["policy"] = {{"min", 4}, {"max", 10}};
    for (const auto& [given, ok] : std::vector<std::pair<std::string, bool>>{{"1234567891", false}, {"1234567890", true}}) {
        auto t = card_with(j, {6, 4, 10});
        EXPECT_EQ(t->_authenticate(role(t, O::APPLICATION_PIN), pin(given)).has_value(), ok) << given;
        EXPECT_EQ(sent("0020000006").size(), 1u);
    }
}

TEST_F(T52Cred, CredentialRulesTable) {
    auto t = fixture_card("t52");
    struct Case {
        O role;
        AuthData auth;
        std::string error;  // empty: valid
    };
    const std::vector<Case> cases{
        {O::APPLICATION_PIN, pin("1234"), ""},
        {O::APPLICATION_PIN, pin("123"), "too short: 3 (min 4 bytes allowed)"},
        {O::APPLICATION_PIN, pin("123456789"), "too long: 9 (max 8 bytes allowed)"},
        {O::UNBLOCKING_PIN, pin("1234567"), "invalid length: 7 (8 bytes required)"},
        {O::UNBLOCKING_PIN, pin("12345678"), ""},
        {O::ADMINISTRATION_KEY, pin("1"), ""},
        {O::ADMINISTRATION_KEY, challenge(Bytes(8, 1)), ""},
        {O::ADMINISTRATION_KEY, challenge(Bytes(16, 1)), "Invalid challenge length"},
        {O::ADMINISTRATION_KEY, challenge(Bytes(24, 1)), "Invalid challenge length"},
        {O::ADMINISTRATION_KEY, AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(8, 1)}, ""},
        {O::ADMINISTRATION_KEY, AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(24, 1)}, ""},
        {O::ADMINISTRATION_KEY, AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes(16, 1)}, "Invalid challenge length"},
        {O::APPLICATION_PIN, challenge(Bytes(8, 1)), "CHALLENGE authentication not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.role) << " " << c.error);
        auto r = t->_validate_auth(role(t, c.role), c.auth);
        EXPECT_EQ(r.has_value(), c.error.empty());
        if (!r) {
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // The PUK goes to the card as given; the user PIN is encoded.
    EXPECT_EQ(hex(*t->pad_and_validate_pin(role(t, O::UNBLOCKING_PIN), txt("12345678"))), hex(txt("12345678")));
    EXPECT_EQ(hex(*t->pad_and_validate_pin(role(t, O::APPLICATION_PIN), txt("1234"))), hex(PIN_1234));
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace og::test

namespace og::test {
namespace {

// The same login through the token model's role operations: a refused PIN (also on a card
// still in its factory state) fails with the card's count and leaves nothing behind that a
// later cached login could use.
TEST_F(T52Cred, RoleOperationsOverTheCard) {
    for (const bool factory_state : {false, true}) {
        SCOPED_TRACE(factory_state ? "factory state" : "personalised");
        auto t = factory_state ? card_with(resolved_fixture("t52-factory")) : fixture_card("t52");
        if (factory_state) t->set_lifecycle(LifeCycle::PRE_PERSONALIZED);
        const std::string good = factory_state ? "31415926" : "1234";
        auto user = role(t, T52Card::Object::APPLICATION_PIN);
        EXPECT_EQ(user.validate(pin("123")).code(), Error::Code::INVALID_DATA);
        auto wrong = user.authenticate(pin("9876"));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().attempts_left, 2);
        EXPECT_FALSE(user.authenticate(AuthData{AuthData::Type::CACHED, {}}));
        EXPECT_TRUE(user.authenticate(pin(good)));
        EXPECT_TRUE(*user.is_authenticated() || factory_state);
    }
}

} // namespace
} // namespace og::test
