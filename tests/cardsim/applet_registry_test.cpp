// The applet kinds of the simulator: the built-in ones in card order, and a kind added at
// run time that loads from its fixture element, answers once selected, persists its
// changes, names fault tags only while selected, and saves itself back.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/cardsim/applets.hpp"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace og::cardsim {
namespace {

Bytes h(const std::string& hex) { return *from_hex(hex); }
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }

// A counter applet: INS 01 counts up and answers the new count; body 5C xx names fault tag xx.
struct CounterState : AppletStateOf<CounterState> {
  static constexpr std::string_view KIND = "counter";
  Bytes aid;
  unsigned count = 0;

  nlohmann::json to_json() const override { return {{"aid", to_hex(aid)}, {"count", count}}; }
  std::unique_ptr<Applet> make_applet(std::function<void()> changed) override;
};

class CounterApplet : public Applet {
 public:
  CounterApplet(CounterState& s, std::function<void()> changed) : s_(s), changed_(std::move(changed)) {}
  const Bytes& aid() const override { return s_.aid; }
  ResponseApdu select(const CommandApdu&) override { return ResponseApdu::status(sw::OK); }
  ResponseApdu process(const CommandApdu& cmd) override {
    if (cmd.ins != 0x01) return ResponseApdu::status(sw::INS_NOT_SUPPORTED);
    ++s_.count;
    changed_();
    return ResponseApdu::ok(Bytes{static_cast<uint8_t>(s_.count)});
  }
  void reset() override {}
  std::optional<uint32_t> fault_tag(ByteView data) const override {
    if (data.size() == 2 && data[0] == 0x5C) return data[1];
    return std::nullopt;
  }

 private:
  CounterState& s_;
  std::function<void()> changed_;
};

std::unique_ptr<Applet> CounterState::make_applet(std::function<void()> changed) {
  return std::make_unique<CounterApplet>(*this, std::move(changed));
}

void register_counter() {
  const auto kinds = applet_kinds();
  if (std::any_of(kinds.begin(), kinds.end(), [](const AppletKind& k) { return k.name == "counter"; })) return;
  register_applet_kind({"counter", [](const nlohmann::json& j, const std::filesystem::path&) {
                          auto s = std::make_unique<CounterState>();
                          s->aid = h(j.at("aid").get<std::string>());
                          s->count = j.value("count", 0u);
                          return std::unique_ptr<AppletState>(std::move(s));
                        }});
}

const char* FIXTURE = R"({
  "atr": "3B00",
  "gp": {"aid": "A000000003000000"},
  "counter": {"aid": "F00102", "count": 5},
  "somebody_elses": {"ignored": true}
})";

TEST(AppletRegistry, BuiltInKindsInCardOrderAndNamesAreUnique) {
  register_counter();
  const auto kinds = applet_kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0].name, "gp");
  EXPECT_EQ(kinds[1].name, "piv");
  EXPECT_EQ(kinds.back().name, "counter");
  EXPECT_THROW(register_applet_kind({"piv", kinds[1].load}), std::invalid_argument);
  EXPECT_THROW(register_applet_kind({"", kinds[1].load}), std::invalid_argument);
  EXPECT_THROW(register_applet_kind({"other", {}}), std::invalid_argument);
}

TEST(AppletRegistry, AddedKindLoadsRunsPersistsAndSaves) {
  register_counter();
  auto state = state_from_json(nlohmann::json::parse(FIXTURE), ".");
  ASSERT_EQ(state.applets.size(), 2u);  // the unknown element is left alone
  EXPECT_EQ(state.applets[0]->kind(), "gp");
  ASSERT_NE(state.applet<CounterState>(), nullptr);
  EXPECT_EQ(state.applet<CounterState>()->count, 5u);

  Card card(std::move(state));
  // The card manager is current at power-on; the counter only after SELECT (by a partial AID).
  EXPECT_EQ(sw_of(card.transmit(h("00010000"))), sw::INS_NOT_SUPPORTED);
  EXPECT_EQ(sw_of(card.transmit(h("00A4040002F001"))), sw::OK);
  EXPECT_EQ(to_hex(card.transmit(h("0001000000"))), "069000");

  // Faults match the tag the selected applet names.
  card.add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"01","tag":"07","action":"sw","sw":"6A88"})")));
  EXPECT_EQ(sw_of(card.transmit(h("00010000025C07"))), 0x6A88);
  EXPECT_EQ(sw_of(card.transmit(h("00010000025C08"))), sw::OK);
  card.transmit(h("00A4040008A000000003000000"));
  EXPECT_EQ(sw_of(card.transmit(h("00010000025C07"))), sw::INS_NOT_SUPPORTED);  // the card manager names no tag

  // The saved state carries the count and loads back the same.
  const auto saved = card.state_json();
  EXPECT_EQ(saved.at("counter").at("count"), 7);
  EXPECT_FALSE(saved.contains("piv"));
  EXPECT_EQ(state_to_json(state_from_json(saved, ".")), saved);
}

}  // namespace
}  // namespace og::cardsim
