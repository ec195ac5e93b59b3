// The Tessarine family fixtures: each loads, and its state written out and read back is the
// same state (what --state relies on).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/temp_dir.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/tessarine/tessarine_state.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {
namespace {

// Loads each Tessarine family fixture and checks that its JSON state reads back unchanged. It
// checks that a variant such as t6200-fips keeps its base's values except the ones it names. It
// checks that the negative fixtures leave out the tags they are built without. It checks that a
// contactless card applies the contactless part of a key's access rule. Cards are built in-process
// and driven by hex APDUs.
TEST(TessarineFixtures, EveryFamilyFixtureLoadsAndItsStateRoundTrips) {
  for (const char* name : {"t6200", "t6200-factory", "t6200-fips", "t4100", "t4100-admin9b", "t4100-managed",
                           "t4100-longpin", "t4100-factory", "t6200-negative", "t4100-negative"}) {
    SCOPED_TRACE(name);
    const CardState state = load_fixture(resolve_fixture(name));
    ASSERT_NE(state.applet<TessarineState>(), nullptr);
    const nlohmann::json saved = state_to_json(state);
    const CardState again = state_from_json(saved, resolve_fixture(name).parent_path());
    EXPECT_EQ(state_to_json(again), saved);
  }
}

// The fips flag differs while the PIN and the PIV object count come from the base. The CIN still
// differs between the two cards.
TEST(TessarineFixtures, AVariantOverridesItsBaseMemberByMember) {
  const CardState fips = load_fixture(resolve_fixture("t6200-fips"));
  const CardState base = load_fixture(resolve_fixture("t6200"));
  const auto* f = fips.applet<TessarineState>();
  const auto* b = base.applet<TessarineState>();
  EXPECT_TRUE(f->family->secrets.fips);
  EXPECT_FALSE(b->family->secrets.fips);
  // Everything the variant does not name comes from the base.
  EXPECT_EQ(f->family->secrets.pin, b->family->secrets.pin);
  EXPECT_EQ(f->piv.objects.size(), b->piv.objects.size());
  EXPECT_NE(state_to_json(fips).at("gp").at("cin"), state_to_json(base).at("gp").at("cin"));
}

Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }
// Unlike the 2.7 tests, this returns the status word as hex text, empty when the answer is shorter
// than two bytes.
std::string sw_of(const Bytes& r) { return r.size() < 2 ? std::string() : to_hex(ByteView(r).last(2)); }

TEST(TessarineFixtures, NegativeFixturesServeTheirRawAnswers) {
  Card t6200(resolve_fixture("t6200-negative"));
  const Bytes fci = t6200.transmit(h("00A4040007A000000079100000"));
  // The whole FCI is compared, so any change in its bytes fails, not only a tag 24 coming back.
  EXPECT_EQ(to_hex(fci), "6F1BA519010210042005010001050031060000000608A52501002701009000") << "no tag 24";
  t6200.transmit(h("00A404000BA00000030800001000010000"));
  const Bytes properties = t6200.transmit(h("8056000000"));
  ASSERT_FALSE(properties.empty());
  // The properties answer must not open with tag 39 but with 01.
  EXPECT_EQ(properties.front(), 0x01) << "no tag 39 first";

  Card t4100(resolve_fixture("t4100-negative"));
  t4100.transmit(h("00A4040007A000000079100000"));
  const Bytes aca = t4100.transmit(h("0056400000"));
  // The last two bytes are the status word, so the search covers only the data.
  EXPECT_FALSE(tlv::find(ByteView(aca).first(aca.size() - 2), 0x32)) << "no tag 32";
  const Bytes registry = t4100.transmit(h("004C610000"));
  // The last 16 hex digits are the final 8 bytes, status word included.
  EXPECT_EQ(to_hex(registry).substr(to_hex(registry).size() - 16), "020010A000009000") << "the last AID overflows";
}

TEST(TessarineFixtures, AContactlessCardAppliesTheContactlessUsageRule) {
  test::TempDir dir("og-tessarine-fixture");
  // The variant file names only its base, the contactless flag and one key's access rule, so
  // everything else comes from t6200.
  const auto path = dir.path() / "contactless.json";
  // 9A: PIN for contact use, nothing for contactless use.
  std::ofstream(path) << R"({"base": "t6200", "tessarine": {"aca": {"contactless": true},
                             "piv": {"keys": {"9A": {"access": "770166A5A501"}}}}})";
  Card card(path);
  card.transmit(h("00A404000BA00000030800001000010000"));
  Bytes ga = h("0087079A 0A 7C08 8200 8104 00010203 00");
  // A 61 status word means answer data is waiting. No VERIFY was sent, so the contactless part of
  // the rule let the signature through.
  EXPECT_EQ(sw_of(card.transmit(ga)).substr(0, 2), "61") << "usage-contactless A5: the signature follows";
  // With no PIN verified, the read is refused with 6982.
  EXPECT_EQ(sw_of(card.transmit(h("00CB3FFF055C035FC10900"))), "6982") << "printed information: contactless PIN";
}

}  // namespace
}  // namespace og::cardsim
