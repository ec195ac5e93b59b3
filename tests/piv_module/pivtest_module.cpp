// The test module's only addition to the production module: when it is loaded, the
// slots get their tokens from the test PIV card family instead of the card families.
// OG_PIVTEST_SLOT_RIGHTS=1 gives the default role the slot rights, OG_PIVTEST_CACHE=1
// turns the PIV cache on.

#include <cstdlib>
#include <cstring>

#include "middleware/cards/card_factory.h"
#include "p11/token_source.h"
#include "support/test_piv_card.h"

namespace {

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

const bool installed = [] {
    auto& s = og::test::test_piv_family_settings();
    s.slot_rights = env_on("OG_PIVTEST_SLOT_RIGHTS");
    s.cache_enabled = env_on("OG_PIVTEST_CACHE");
    og::p11::set_token_factory([](const std::shared_ptr<og::SCReader>& reader) {
        return og::create_token(reader, false, {og::test::create_test_piv_card});
    });
    return true;
}();

} // namespace
