// DADI27Rude: which cards become one, the roles, PIN rules and unblocking mode its ACA
// announces, its life cycle, and its diagnostics.

#include "dadi27/dadi27_fixture.h"

#include <functional>

namespace og::test {
namespace {

TEST_F(Dadi27Inproc, ManagedCardBecomesAPivTokenWithTheAppletsObjects) {
    insert("dadi27");
    ASSERT_TRUE(make());
    EXPECT_EQ(dadi->_class_name(), "class og::DADI27Rude");
    EXPECT_EQ(dadi->Token::info().label, "Tessarine v2.7 PIV Card");
    EXPECT_TRUE(has_line(messages(), "Is a managed PIV 2.7 card"));
    // The PIV applet's objects: the 9A certificate and its keys.
    auto certs = dadi->objects<Certificate>();
    EXPECT_TRUE(std::any_of(certs.begin(), certs.end(),
                            [](const Certificate& c) { return c.id() == static_cast<int>(PO::PIV_AUTH_CERT) + 1; }));
    auto keys = dadi->objects<PrivateKey>();
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                            [](const PrivateKey& k) { return k.id() == static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY) + 1; }));
    // A reload keeps the card's own label over the PIV applet's.
    ASSERT_TRUE(dadi->reload(Token::ReloadMode::FULL));
    EXPECT_EQ(dadi->Token::info().label, "Tessarine v2.7 PIV Card");
    EXPECT_EQ(dadi->Token::info().lifeCycle, LifeCycle::PERSONALIZED);
}

// DADI27Rude::create itself: the ACA's version and card edge decide.
TEST_F(Dadi27Inproc, CreateQualifiesByVersionAndCardEdge) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> patch;
        bool made;
    } cases[] = {
        {"10 02 07 00 managed", {}, true},
        {"unmanaged", [](nlohmann::json& j) { j["gscis"]["aca"]["properties"] = "01041002070025020103"; }, false},
        {"no card edge", [](nlohmann::json& j) { j["gscis"]["aca"]["properties"] = "010410020700"; }, false},
        {"2-byte version", [](nlohmann::json& j) { j["gscis"]["aca"]["properties"] = "0102100225020101"; }, false},
        {"third byte 08", [](nlohmann::json& j) { j["gscis"]["aca"]["properties"] = "01041002080025020101"; }, false},
        {"first and fourth bytes are the caller's",
         [](nlohmann::json& j) { j["gscis"]["aca"]["properties"] = "01049902077725020101"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = dadi_fixture("dadi27");
        if (c.patch) c.patch(j);
        insert(j);
        auto made = DADI27Rude::create(reader());
        EXPECT_EQ(static_cast<bool>(made), c.made);
    }
}

// The card-class factory's entry: a managed card whose PIV applet cannot be read gives no
// token and no exception, and the select answer of the ACA is checked first.
TEST_F(Dadi27Inproc, FactoryEntryFailures) {
    struct Case {
        std::string name, fault, line;
    } cases[] = {
        {"PIV applet unreadable", R"({"ins":"A4","data_prefix":"A000000308","action":"sw","sw":"6A82","skip":1})",
         "Error parsing response: "},
        {"ACA select refused", R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})",
         "Error selecting ACA: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert("dadi27");
        fault(c.fault);
        (void)messages();
        std::shared_ptr<SmartCard> made;
        EXPECT_NO_THROW(made = T52Card::create(reader()));
        EXPECT_FALSE(made);
        EXPECT_TRUE(has_line(messages(), c.line)) << c.line;
    }
    // The PIV applet answers its SELECT to the detection, then refuses it to the PIV base:
    // DADI27Rude::create lets the base's exception through.
    insert("dadi27");
    fault(R"({"ins":"A4","data_prefix":"A000000308","action":"sw","sw":"6A82"})");
    EXPECT_THROW((void)DADI27Rude::create(reader()), CardNotDetected);
}

// The three fixtures, one per unblocking mode: the ACA roles present, who may change the
// user PIN, and what the diagnostics report.
TEST_F(Dadi27Inproc, RolesByUnlockMode) {
    struct Case {
        std::string fixture;
        DADI27Rude::UnlockMode mode;
        bool puk_role, xauth_role;
        std::vector<PO> change_pin;
        int key_type;
    } cases[] = {
        {"dadi27", DADI27Rude::UnlockMode::PUK, true, false, {PO::APPLICATION_PIN, PO::UNBLOCKING_PIN}, 0},
        {"dadi27-unlock", DADI27Rude::UnlockMode::UNLOCK_CODE, false, true,
         {PO::APPLICATION_PIN, PO::ADMINISTRATION_KEY, PO::UNBLOCKING_PIN}, 0},
        {"dadi27-none", DADI27Rude::UnlockMode::NONE, false, true, {PO::APPLICATION_PIN, PO::ADMINISTRATION_KEY}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        insert(c.fixture.c_str());
        ASSERT_TRUE(make());
        EXPECT_EQ(dadi->unlock(), c.mode);
        EXPECT_TRUE(has_role(PO::APPLICATION_PIN));
        EXPECT_EQ(has_role(PO::UNBLOCKING_PIN), c.puk_role);
        EXPECT_EQ(has_role(PO::ADMINISTRATION_KEY), c.xauth_role);
        EXPECT_TRUE(role(PO::APPLICATION_PIN).is_default());
        EXPECT_EQ(role(PO::ADMINISTRATION_KEY).supports_challenge(), true);

        std::vector<int> allowed;
        for (const auto& r : role(PO::APPLICATION_PIN).allowed_roles(Role::Action::CHANGE)) allowed.push_back(r.id());
        std::vector<int> expected;
        for (auto o : c.change_pin) expected.push_back(static_cast<int>(o) + 1);
        EXPECT_EQ(allowed, expected);
        EXPECT_TRUE(role(PO::ADMINISTRATION_KEY).allowed_roles(Role::Action::CHANGE).empty());
        EXPECT_TRUE(role(PO::UNBLOCKING_PIN).allowed_roles(Role::Action::CHANGE).empty());
        (void)messages();
        EXPECT_TRUE(role(PO::APPLICATION_PIN).allowed_roles(og::Object::Action::READ).empty());
        EXPECT_TRUE(has_line(messages(), "NOT SUPPORTED"));

        auto doc = nlohmann::json::parse(dadi->diagnostics());
        EXPECT_EQ(doc["class"], "class og::DADI27Rude");
        EXPECT_EQ(doc["model"], "ZANTO");
        EXPECT_EQ(doc["type"], "Tessarine");
        EXPECT_EQ(doc["applets"]["ACA"], nlohmann::json::array({16, 2, 7, 0}));
        const auto& props = doc["tessarine_properties"];
        EXPECT_EQ(props["unlock"], static_cast<int>(c.mode));
        EXPECT_EQ(props["managed"], true);
        EXPECT_EQ(props["fips"], false);
        EXPECT_EQ(props["xauth"]["usable"], c.xauth_role);
        EXPECT_EQ(props["xauth"]["key_type"], c.key_type);
        EXPECT_EQ(props["pin"], (nlohmann::json{{"minimum", 6}, {"maximum", 8}, {"length", 8}}));
    }
}

// What a raw GET PROPERTIES answer sets: PIN limits (the defaults when it names none) and
// the contact interface.
TEST_F(Dadi27Inproc, PropertiesSetLimitsAndInterface) {
    struct Case {
        std::string name, properties;
        uint64_t length, min, max;
        bool contactless;
    } cases[] = {
        {"no PIN length or policy", "010410020700" "25020101" "260130", 8, 6, 8, false},
        {"length 8, policy 4-10, contactless", "010410020700" "25020101" "260190" "300108" "3104040A0000", 8, 4, 10, true},
        {"length 6, interface 3", "010410020700" "25020101" "260130" "300106" "310406080000", 6, 6, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = dadi_fixture("dadi27");
        j["gscis"]["aca"]["properties"] = c.properties;
        insert(j);
        ASSERT_TRUE(make());
        EXPECT_EQ(dadi->pin_len(), c.length);
        EXPECT_EQ(dadi->pin_min(), c.min);
        EXPECT_EQ(dadi->pin_max(), c.max);
        EXPECT_EQ(dadi->contactless(), c.contactless);
    }
}

// The life cycle follows the ACA's PIN state: not set (6A88) is MANUFACTURING with the
// properties read again, anything else PERSONALIZED. A first PIN set from the factory PIN
// makes the card PERSONALIZED.
TEST_F(Dadi27Inproc, LifeCycleFollowsThePinState) {
    insert("dadi27");
    ASSERT_TRUE(make());
    EXPECT_EQ(dadi->Token::info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_TRUE(has_line(messages(), "PIN is set, life cycle set to PERSONALIZED"));

    auto j = dadi_fixture("dadi27");
    j["gscis"]["aca"]["pin"] = nullptr;
    insert(j);
    ASSERT_TRUE(make());
    EXPECT_EQ(dadi->Token::info().lifeCycle, LifeCycle::MANUFACTURING);
    auto cmds = commands();
    auto state = std::find(cmds.begin(), cmds.end(), "00200000");
    ASSERT_NE(state, cmds.end());
    ASSERT_NE(state + 1, cmds.end());
    EXPECT_EQ(state[1], "0056400000");

    mark();
    auto user = role(PO::APPLICATION_PIN);
    ASSERT_TRUE(user.change(user, pin("31415926"), pin("24681357")));
    EXPECT_EQ(dadi->Token::info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_TRUE(role(PO::APPLICATION_PIN).authenticate(pin("24681357")));
}

} // namespace
} // namespace og::test
