// The 2.7-generation fixtures load, their saved state reads back as the same state, and the
// card built from them answers as its fixture says, driven in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/cardsim/card.hpp"
#include "tools/cardsim/gscis/gscis_state.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {
namespace {

Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }

const char* const FIXTURES[] = {"t52",         "t52-piv",      "t52-static", "t52-managed",
                                "t52-factory", "t52-negative", "dadi27",     "dadi27-unlock"};

TEST(GscisFixtures, EveryFixtureLoadsAndItsStateRoundTrips) {
  for (const char* name : FIXTURES) {
    SCOPED_TRACE(name);
    const CardState state = load_fixture(resolve_fixture(name));
    ASSERT_NE(state.applet<GscisState>(), nullptr);
    const nlohmann::json saved = state_to_json(state);
    const CardState again = state_from_json(saved, resolve_fixture(name).parent_path());
    EXPECT_EQ(state_to_json(again), saved);
  }
}

TEST(GscisFixtures, EveryCardHasItsOwnSerial) {
  std::set<std::string> cplc;
  for (const char* name : FIXTURES) cplc.insert(state_to_json(load_fixture(resolve_fixture(name))).at("gp").at("cplc"));
  EXPECT_EQ(cplc.size(), std::size(FIXTURES));
}

// Sends hex commands in order; the R-APDUs (data and status word).
std::vector<Bytes> run(Card& card, std::initializer_list<std::string> commands) {
  std::vector<Bytes> out;
  for (const auto& c : commands) out.push_back(card.transmit(h(c)));
  return out;
}

TEST(GscisFixtures, AContainerReadsAsItsFixtureDescribesIt) {
  Card card(resolve_fixture("t52"));
  const auto r = run(card, {"00A4040007A00000007902FB00", "00A4020002 02F7 00", "80520000020164 00",
                            "80520000020208 00", "80520064020101 00", "00A4020002 0999 00"});
  EXPECT_EQ(sw_of(r[1]), 0x9000);
  // T-buffer: length 2, entry D6 08, zeros; V-buffer: length 8, the freshness value.
  EXPECT_EQ(to_hex(ByteView(r[2]).first(4)), "0200D608");
  EXPECT_EQ(r[2].size(), 100u + 2u);
  EXPECT_EQ(to_hex(r[3]), "08005A17C3E9014B9000");
  EXPECT_EQ(sw_of(r[4]), 0x6A86) << "one byte past the T capacity of 100";
  EXPECT_EQ(sw_of(r[5]), 0x6A82);
  // The journal names the container of the last READ BUFFER.
  const auto oid = card.with_journal([](Journal& j) { return j.entries().at(4).oid; });
  EXPECT_EQ(to_hex(oid), "02F7");
}

TEST(GscisFixtures, ContainerFaultsMatchTheSelectedOid) {
  Card card(resolve_fixture("t52"));
  card.add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"58","oid":"02F7","data_prefix":"02","action":"sw","sw":"6A84"})")));
  const auto r = run(card, {"00A4040007A00000007902FB00", "00A4020002 02F7 00", "8058000003 01 0000 00",
                            "8058000003 02 0000 00", "00A4040007A000000079100000", "00200000 08 31323334FFFFFFFF 00",
                            "00A4040007A00000007902FB00", "00A4020002 02FD 00", "8058000003 02 0000 00"});
  EXPECT_EQ(sw_of(r[2]), 0x9000) << "the T-buffer write";
  EXPECT_EQ(sw_of(r[3]), 0x6A84) << "the V-buffer write of 02 F7";
  EXPECT_EQ(sw_of(r[8]), 0x9000) << "the V-buffer write of another container";
}

}  // namespace
}  // namespace og::cardsim
