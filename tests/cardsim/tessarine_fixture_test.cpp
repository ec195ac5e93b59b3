// The Tessarine family fixtures: each loads, and its state written out and read back is the
// same state (what --state relies on).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/cardsim/card.hpp"
#include "tools/cardsim/tessarine/tessarine_state.hpp"

namespace og::cardsim {
namespace {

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

}  // namespace
}  // namespace og::cardsim
