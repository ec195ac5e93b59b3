// T52Card lifecycle over simulated 2.7-generation cards made by the card factory: the state
// read from the ACA, initialisation of a card in its factory state (journal, state after, the
// first PIN and a login with it), every failing step of an initialisation followed by one that
// completes, the factory reset, and the unlock code of the new key kept out of logs and files.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_registry.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

const std::string VERIFY_FACTORY_PIN = "0020000008" + hex(txt("31415926")) + "00";
const std::string UPDATE_XAUTH_PROPERTIES = "80260800050005080101" "00";
const std::string RESET_CARD = "80380000";

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

class T52Lifecycle : public T52Cred {
protected:
    // A token made by the card factory, driven inside one token transaction as the token
    // objects drive it.
    std::shared_ptr<T52Card> factory_card(const nlohmann::json& j) {
        held.reset();
        insert(j);
        auto t = make();
        if (t) {
            held.emplace(std::static_pointer_cast<Token>(t));
            (void)t->objects();  // what the token model has read before it initialises
        }
        clear_journal();
        (void)log.new_lines();
        return t;
    }
    // The XAUTH key of every PUT KEY sent: 80 D8 01 00 1D 00 81 19 18 <key> 00.
    std::vector<Bytes> keys_sent() {
        std::vector<Bytes> out;
        for (const auto& c : sent("80d801001d00811918")) out.push_back(unhex(c.substr(18, 48)));
        return out;
    }
    // The unlock-code container as the card holds it (read past every cache).
    std::string unlock_container(T52Card& t) {
        auto s = t.read_object_structures(T52Card::CARD_DATA_APPLET_AID, T52Card::UNLOCK_CODE_OID, 100, 100, true);
        return s ? hex(s->encode()) : "unreadable";
    }
    size_t index_of(const std::string& prefix) {
        auto all = commands();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].rfind(prefix, 0) == 0) return i;
        return SIZE_MAX;
    }
    static Role user_role(const std::shared_ptr<T52Card>& t) {
        return Role(std::static_pointer_cast<Token>(t), static_cast<int>(O::APPLICATION_PIN) + 1);
    }
};

// The lifecycle from the PIN-state query and the ACA properties, with the contactless flag
// taken from their interface information.
TEST_F(T52Lifecycle, DetectedFromThePinStateAndTheProperties) {
    struct Case {
        const char* name;
        const char* fixture;
        const char* interface;  // ACA interface byte, nullptr: the fixture's
        const char* fault;      // applied before a second detection
        LifeCycle want;
        std::optional<bool> contactless;
        const char* line;
    } cases[] = {
        {"PIN set (63C3)", "t52", nullptr, nullptr, LifeCycle::PERSONALIZED, {},
         "PIN is set, life cycle set to PERSONALIZED"},
        {"6A88 with tag 21", "t52-prepersonalized", nullptr, nullptr, LifeCycle::PRE_PERSONALIZED, {},
         "XAUTH is usable or card is server managed, life cycle set to PRE_PERSONALIZED"},
        {"6A88 without tag 21", "t52-factory", nullptr, nullptr, LifeCycle::MANUFACTURING, {},
         "Detected ACA applet version"},
        {"properties that do not parse", "t52-prepersonalized", nullptr,
         R"({"cla":"80","ins":"56","action":"reply","answer":"0105"})", LifeCycle::MANUFACTURING, {}, nullptr},
        {"interface information 9", "t52-factory", "90", nullptr, LifeCycle::MANUFACTURING, true, nullptr},
        {"interface information 3", "t52-factory", "30", nullptr, LifeCycle::MANUFACTURING, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = resolved_fixture(c.fixture);
        if (c.interface) j["gscis"]["aca"]["interface"] = c.interface;
        auto t = factory_card(j);
        ASSERT_TRUE(t);
        if (c.fault) fault(c.fault);
        ASSERT_TRUE(t->detect_lifecycle());
        EXPECT_EQ(t->_info().lifeCycle, c.want);
        if (c.contactless) {
            EXPECT_EQ(t->contactless(), *c.contactless);
        }
        auto lines = messages();
        if (c.line) {
            EXPECT_TRUE(has_line(lines, c.line));
        }
        if (c.want == LifeCycle::MANUFACTURING) {
            EXPECT_FALSE(has_line(lines, "life cycle set to PRE_PERSONALIZED"));
        }
    }
}

// A card in either factory state gets a new XAUTH key, then the unlock code of that key, then
// a new freshness value and a reload; its first PIN then makes it personalised.
TEST_F(T52Lifecycle, InitialisationOfACardInItsFactoryState) {
    struct Case {
        const char* fixture;
        LifeCycle before;
    } cases[] = {{"t52-prepersonalized", LifeCycle::PRE_PERSONALIZED}, {"t52-factory", LifeCycle::MANUFACTURING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto t = factory_card(resolved_fixture(c.fixture));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->_info().lifeCycle, c.before);
        Token::InitOptions options;
        options.label = "Fresh card";
        ASSERT_TRUE(t->initialize(options));

        // Factory PIN, properties, key, then the code under tag 92 behind 00, then freshness.
        const auto keys = keys_sent();
        ASSERT_EQ(keys.size(), 1u);
        const std::string stored = "9209" "00" + hex(unlock_code(keys[0]));
        EXPECT_EQ(sent("00200000").front(), VERIFY_FACTORY_PIN);
        EXPECT_EQ(sent("80260800"), (std::vector<std::string>{UPDATE_XAUTH_PROPERTIES}));
        size_t code_write = SIZE_MAX, freshness_write = SIZE_MAX;
        const auto all = commands();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].rfind("8058", 0) != 0) continue;
            const bool code = all[i].find("00" + hex(unlock_code(keys[0]))) != std::string::npos;
            if (code && code_write == SIZE_MAX) code_write = i;
            if (all[i].find("d608") != std::string::npos && freshness_write == SIZE_MAX) freshness_write = i;
        }
        EXPECT_LT(index_of(VERIFY_FACTORY_PIN), index_of("80260800"));
        EXPECT_LT(index_of("80260800"), index_of("80d80100"));
        EXPECT_LT(index_of("80d80100"), code_write);
        EXPECT_LT(code_write, freshness_write);
        EXPECT_LT(freshness_write, index_of("804c"));  // the reload reads the access rules again
        EXPECT_NE(unlock_container(*t).find(stored), std::string::npos);

        // The card now holds an XAUTH key: it is pre-personalised, still with its factory PIN.
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
        EXPECT_EQ(t->_info().label, "Fresh card");

        // A second initialisation installs another key.
        clear_journal();
        ASSERT_TRUE(t->initialize(Token::InitOptions{}));
        ASSERT_EQ(keys_sent().size(), 1u);
        EXPECT_NE(keys_sent()[0], keys[0]);
        EXPECT_EQ(t->_info().label, "");

        auto user = user_role(t);
        ASSERT_TRUE(user.initialize(pin("5678")));
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
        EXPECT_TRUE(t->_authenticate(user, pin("5678")));
        EXPECT_FALSE(t->_authenticate(user, pin("31415926")));

        clear_journal();
        auto again = t->initialize(Token::InitOptions{});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, Error::Code::INVALID_DATA);
        EXPECT_EQ(again.error().message, "Card already initialized");
        EXPECT_TRUE(commands().empty());
    }
}

// Whichever step fails, the error comes back, the lifecycle and the unlock-code container stay
// as they were (no code of a key the card has not received), and a second initialisation then
// installs a new key together with its code.
TEST_F(T52Lifecycle, EveryFailingStepLeavesACardASecondInitialisationCompletes) {
    struct Case {
        const char* step;
        const char* fault;
        Error::Code code;
        bool key_sent;
    } cases[] = {
        {"factory PIN refused", R"({"ins":"20","data_prefix":"3331343135393236","sw":"63C2","times":1})",
         Error::Code::ACCESS_DENIED, false},
        {"UPDATE PROPERTIES refused", R"({"ins":"26","p1":"08","sw":"6982","times":1})",
         error_from_status(CardStatus{0x6982}).code, false},
        {"PUT KEY refused", R"({"ins":"D8","p1":"01","sw":"6A80","times":1})",
         error_from_status(CardStatus{0x6A80}).code, true},
        {"unlock-code container not written", R"({"ins":"58","oid":"02FD","sw":"6A84","times":1})",
         error_from_status(CardStatus{0x6A84}).code, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        auto t = factory_card(resolved_fixture("t52-prepersonalized"));
        ASSERT_TRUE(t);
        const std::string container = unlock_container(*t);
        clear_journal();
        fault(c.fault);
        auto r = t->initialize(Token::InitOptions{});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(keys_sent().size(), c.key_sent ? 1u : 0u);
        EXPECT_TRUE(sent("804c").empty());  // no reload
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
        EXPECT_EQ(unlock_container(*t), container);

        clear_faults();
        clear_journal();
        ASSERT_TRUE(t->initialize(Token::InitOptions{}));
        const auto keys = keys_sent();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_NE(unlock_container(*t).find("9209" "00" + hex(unlock_code(keys[0]))), std::string::npos);
        // The card answers the XAUTH key whose code the container holds.
        auto xauth = Role(std::static_pointer_cast<Token>(t), static_cast<int>(O::ADMINISTRATION_KEY) + 1);
        auto challenge_bytes = t->_get_challenge(xauth);
        ASSERT_TRUE(challenge_bytes);
        EXPECT_TRUE(t->_authenticate(xauth, challenge(xauth_response(keys[0], *challenge_bytes))));
    }
}

// A malformed configured unlock-code block stops initialisation before any command.
TEST_F(T52Lifecycle, MalformedUnlockBlockStopsInitialisationBeforeAnyCommand) {
    auto t = factory_card(resolved_fixture("t52-prepersonalized"));
    ASSERT_TRUE(t);
    ASSERT_TRUE(registry.machine(config::FALLBACK_KEY_PATH).write_sz("T52_UNLOCK_CODE_BLOCK", "A35C0E71D249B8"));
    auto r = t->initialize(Token::InitOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    EXPECT_NE(r.error().message.find("T52_UNLOCK_CODE_BLOCK"), std::string::npos);
    EXPECT_TRUE(commands().empty());
}

// A card made with another factory PIN is initialised only once T52_FACTORY_PIN names it; the
// refused factory PIN stops before the card changes.
TEST_F(T52Lifecycle, AnotherFactoryPinNeedsItsSetting) {
    auto j = resolved_fixture("t52-prepersonalized");
    j["gscis"]["aca"]["factory_pin_hex"] = hex(txt("27182818"));
    auto t = factory_card(j);
    ASSERT_TRUE(t);
    auto r = t->initialize(Token::InitOptions{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Error::Code::ACCESS_DENIED);
    EXPECT_NE(r.error().message.find("Could not authenticate with the factory PIN"), std::string::npos);
    EXPECT_TRUE(sent("8026").empty());
    EXPECT_TRUE(keys_sent().empty());
    ASSERT_TRUE(registry.machine(config::FALLBACK_KEY_PATH).write_sz("T52_FACTORY_PIN", "27182818"));
    clear_journal();
    ASSERT_TRUE(t->initialize(Token::InitOptions{}));
    EXPECT_EQ(sent("0020000008").front(), "0020000008" + hex(txt("27182818")) + "00");
    EXPECT_EQ(keys_sent().size(), 1u);
}

// RESET CARD, then a reload that finds the fixture's factory state; a refused reset returns
// the card's error and reloads nothing.
TEST_F(T52Lifecycle, FactoryReset) {
    {
        auto t = factory_card(resolved_fixture("t52-prepersonalized"));
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->initialize(Token::InitOptions{}));
        auto user = user_role(t);
        ASSERT_TRUE(user.initialize(pin("5678")));
        ASSERT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
        ASSERT_TRUE(t->_authenticate(user, pin("5678")));
        clear_journal();
        ASSERT_TRUE(t->reset_to_factory_state());
        EXPECT_EQ(sent("8038"), (std::vector<std::string>{RESET_CARD}));
        EXPECT_LT(index_of(RESET_CARD), index_of("804c"));
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
        EXPECT_TRUE(t->_authenticate(user, pin("31415926")));
    }
    {
        auto t = factory_card(resolved_fixture("t52"));
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->_authenticate(user_role(t), pin("1234")));
        fault(R"({"ins":"38","sw":"6982"})");
        clear_journal();
        auto r = t->reset_to_factory_state();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, error_from_status(CardStatus{0x6982}).code);
        EXPECT_EQ(commands().back(), RESET_CARD);
        EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    }
}

// The new key and its unlock code reach the card only: not the log at its most verbose level,
// not any file of the registry (persistent cache entry included), not the diagnostics.
TEST_F(T52Lifecycle, NewKeyAndUnlockCodeStayOnTheCard) {
    ASSERT_TRUE(registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", 0));
    log.set_enabled(true);
    auto j = resolved_fixture("t52-prepersonalized");
    j["gscis"]["aca"]["challenge_type"] = 0;  // the code becomes usable as the PUK after the reload
    auto t = factory_card(j);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->initialize(Token::InitOptions{}));
    const auto keys = keys_sent();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_TRUE(t->unblocking_pin_usable);
    const std::string diagnostics = t->diagnostics();

    std::vector<std::string> texts;
    {
        std::ifstream in(log.file());
        std::stringstream all;
        all << in.rdbuf();
        texts.push_back(all.str());
    }
    ASSERT_GT(texts[0].size(), 1000u);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(registry.root())) {
        if (!entry.is_regular_file() || entry.path() == log.file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        const std::string raw = all.str();
        texts.push_back(raw);
        texts.push_back(hex(Bytes(raw.begin(), raw.end())));
    }
    texts.push_back(diagnostics);
    texts.push_back(hex(t->applet_cache().encode()) + hex(t->aca_cache().encode()));
    for (const auto& secret : {hex(unlock_code(keys[0])), hex(keys[0]), hex(txt("31415926"))})
        for (const auto& text : texts) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
            EXPECT_EQ(text.find(upper(secret)), std::string::npos) << secret;
        }
    // The code serves as the PUK all the same.
    auto puk = Role(std::static_pointer_cast<Token>(t), static_cast<int>(O::UNBLOCKING_PIN) + 1);
    EXPECT_TRUE(t->_change_auth(user_role(t), puk, AuthData{AuthData::Type::PIN, unlock_code(keys[0])}, pin("5678")));
}

} // namespace
} // namespace og::test
