// T52Card lifecycle through the real pcscd, with og-cardsim in the first virtual reader: a
// pre-personalised card initialised by the token the card factory made, its first PIN, a login
// with it, and the factory reset back to the fixture's factory state.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/stringutil.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/token/token_transaction.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/simulator.h"
#include "support/temp_registry.h"
#include "tools/cardsim/gscis/card27.hpp"
#include "tools/cardsim/gscis/encoding.hpp"

namespace og::test {
namespace {

using O = T52Card::Object;

// Hex of every command the simulator has received; callers keep its size before an operation and
// erase that prefix to see only that operation's commands.
std::vector<std::string> journal_of(const Simulator& sim) { return sim.hex_commands(); }

// The card of this simulator, as the card factory makes it, once this simulator answered.
std::shared_ptr<T52Card> factory_card_of(const Simulator& sim) {
    // Stays null unless a first reader holds a card that T52Card::create makes as a T52Card; the
    // last matching reader wins.
    std::shared_ptr<T52Card> card;
    (void)eventually([&] {
        auto all = SCReader::get_all_readers();
        if (!all) return false;
        for (auto& r : *all) {
            if (r->name().rfind("Virtual PCD 00 00", 0) != 0 || !r->atr()) continue;
            auto t = std::dynamic_pointer_cast<T52Card>(T52Card::create(r));
            // An empty journal means the answering card is still a previous simulator's, so it
            // does not count yet.
            if (t && !journal_of(sim).empty()) card = t;
        }
        return card != nullptr;
    });
    return card;
}

AuthData pin(std::string_view p) { return AuthData{AuthData::Type::PIN, Bytes(p.begin(), p.end())}; }

TEST(T52LifecyclePcscd, InitialiseFirstPinLoginAndFactoryReset) {
    TempRegistry registry{"og-t52life"};
    Simulator sim("t52-prepersonalized", 0);
    ASSERT_TRUE(sim.started());
    auto t = factory_card_of(sim);
    ASSERT_TRUE(t);
    auto token = std::static_pointer_cast<Token>(t);
    impl::TokenTransaction tx(token);
    ASSERT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);

    size_t at = journal_of(sim).size();
    Token::InitOptions options;
    options.label = "Initialised through pcscd";
    ASSERT_TRUE(t->initialize(options));
    auto sent = journal_of(sim);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(at));
    auto first = [&](const std::string& prefix) {
        return std::find_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    };
    // First command with each prefix; the checks below require PIN VERIFY, then UPDATE PROPERTIES,
    // then PUT KEY, in that order.
    const auto verify = first("0020000008");
    const auto properties = first("80260800");
    const auto put_key = first("80d801001d00811918");
    ASSERT_NE(put_key, sent.end());
    EXPECT_EQ(*verify, "0020000008" + hex_encode(Bytes{'3', '1', '4', '1', '5', '9', '2', '6'}) + "00");
    // The same bytes as ACA_UPDATE_XAUTH_PROPERTIES(0x00, 0x05, 0x08, 0x01) in the vocabulary
    // test.
    EXPECT_EQ(*properties, "8026080005000508010100");
    EXPECT_LT(verify, properties);
    EXPECT_LT(properties, put_key);
    // The 18 hex digits skip the nine-byte prefix matched above, whose last byte 0x18 is 24; the
    // next 48 digits are those 24 key bytes.
    const Bytes key = unhex(put_key->substr(18, 48));
    // The code expected in a later UPDATE BUFFER is UNLOCK_BLOCK under the put key, computed the
    // simulator's way.
    const std::string code = hex_encode(*cardsim::gscis::des_family_ecb(key, cardsim::gscis::UNLOCK_BLOCK));
    const auto code_write = std::find_if(put_key, sent.end(), [&](const std::string& s) {
        return s.rfind("8058", 0) == 0 && s.find("00" + code) != std::string::npos;
    });
    EXPECT_NE(code_write, sent.end());
    // Initialising sets the label but not the life cycle; the first user PIN below moves it to
    // PERSONALIZED and the factory PIN stops working.
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
    EXPECT_EQ(t->_info().label, "Initialised through pcscd");

    Role user(token, static_cast<int>(O::APPLICATION_PIN) + 1);
    ASSERT_TRUE(user.initialize(pin("5678")));
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PERSONALIZED);
    EXPECT_FALSE(t->_authenticate(user, pin("31415926")));
    ASSERT_TRUE(t->_authenticate(user, pin("5678")));

    at = journal_of(sim).size();
    ASSERT_TRUE(t->reset_to_factory_state());
    sent = journal_of(sim);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(at));
    // Exactly one RESET CARD, the bytes of ACA_RESET_CARD; afterwards the factory PIN is accepted
    // again.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string("80380000")), 1);
    EXPECT_EQ(t->_info().lifeCycle, LifeCycle::PRE_PERSONALIZED);
    EXPECT_TRUE(t->_authenticate(user, pin("31415926")));
}

} // namespace
} // namespace og::test
