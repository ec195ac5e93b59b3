// The freshness check of the Tessarine cards against another program's change, when a
// selection in the same transaction has already noticed that the card was used elsewhere.
#include "tessarine_fixture.h"

namespace og::test {
namespace {

using TessarineFreshness = TessarineInproc;

TEST_F(TessarineFreshness, AChangeElsewhereIsSeenAfterASelectionNoticedTheAccess) {
    for (const char* fixture : {"t6200", "t4100-admin9b"}) {
        SCOPED_TRACE(fixture);
        insert(fixture);
        auto a = create();
        ASSERT_TRUE(a);
        (void)a->objects();
        // Another program (its own reader object) writes a new freshness value.
        auto b = create();
        ASSERT_TRUE(b);
        (void)b->objects();
        const Role user = b->role_from_id(static_cast<int>(piv::Object::APPLICATION_PIN));
        ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, bytes_of("123456")}));
        ASSERT_TRUE(b->_update_cache_freshness());

        ASSERT_TRUE(a->reader->begin_transaction());
        ASSERT_TRUE(a->select_aca());  // the first question of the transaction: it notices the access
        auto state = a->reload(Token::ReloadMode::IF_STALE);
        ASSERT_TRUE(a->reader->end_transaction());
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, Token::State::CHANGED);
        EXPECT_EQ(hex_encode(a->Token::info().cache_freshness), hex_encode(b->Token::info().cache_freshness));
    }
}

} // namespace
} // namespace og::test
