// Many threads authenticating, marking and erasing on several tokens at once: the
// process-wide credential cache must stay consistent (run under ThreadSanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "authcache/authcache.h"
#include "token/fake_card.h"

namespace og::test {
namespace {

TEST(CacheHammer, ConcurrentRolesOnSeveralTokens) {
    auto previous = UI::install_ui(nullptr);  // prompts fail at once
    UIScope::clear_cache();
    constexpr int TOKENS = 4;
    constexpr int ROUNDS = 300;
    std::vector<std::shared_ptr<FakeCard>> cards;
    for (int i = 0; i < TOKENS; ++i) {
        auto c = std::make_shared<FakeCard>();
        c->uuid = fmt::format("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d{}", i);
        cards.push_back(c);
    }
    std::atomic<int> authenticated{0};
    std::vector<std::thread> threads;
    // One authenticating thread per token (a slot's token lock serialises each token).
    for (int i = 0; i < TOKENS; ++i) {
        threads.emplace_back([&, i] {
            auto role = cards[i]->obj<Role>(USER_PIN);
            for (int n = 0; n < ROUNDS; ++n) {
                const bool with_pin = n % 3 == 0;
                auto auth = with_pin ? AuthData{AuthData::Type::PIN, bytes_of("1234")} : AuthData{AuthData::Type::EXTERNAL, {}};
                if (role.authenticate(auth)) ++authenticated;
            }
        });
    }
    // Threads that count and erase across all tokens meanwhile.
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < ROUNDS; ++n) {
                authcache::ItemSpec filter;
                filter.token_id = cards[(n + i) % TOKENS]->uuid;
                (void)authcache::mark_auth_data_used(filter);
                if (n % 7 == i) (void)authcache::erase_auth_data(filter);
                (void)authcache::is_auth_data_unused(filter);
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_GE(authenticated.load(), TOKENS * ROUNDS / 3);
    EXPECT_LE(authcache::impl::entry_count(), static_cast<size_t>(TOKENS));
    UIScope::clear_cache();
    EXPECT_EQ(authcache::impl::entry_count(), 0u);
    UI::install_ui(previous);
}

} // namespace
} // namespace og::test
