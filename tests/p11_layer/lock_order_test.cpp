// The module's locks under concurrent use: table rebuilds, session registration and
// lookups, sessions opened and closed by a slot, and slot queries on many threads at
// once finish without deadlock.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_token.h"
#include "p11/p11app.h"

namespace og::p11test {
namespace {

TEST(LockOrder, TablesAndSlotsUnderConcurrentUseDoNotDeadlock) {
    CK_C_INITIALIZE_ARGS os_locking{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    ASSERT_EQ(C_Initialize(&os_locking), CKR_OK);
    auto& app = *p11::app_instance();
    auto token = std::make_shared<FakeToken>();
    CK_SLOT_ID id = app.add_token_slot(token);
    auto session = std::make_shared<p11::P11Session>(app.slot(id), p11::P11Session::State::READ_ONLY);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) app.reload_slots({.force = i % 2 == 0});
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) app.unregister_session(app.register_new_session(id, session));
    });
    threads.emplace_back([&] {
        for (CK_SESSION_HANDLE h = 1; h < 2000; ++h) (void)app.session(h);
    });
    // Sessions opened and closed by the slot, which writes the module's table itself.
    threads.emplace_back([&] {
        auto slot = app.slot(id);
        for (int i = 0; i < 500; ++i) {
            auto h = slot->open_session(CKF_SERIAL_SESSION, nullptr, nullptr);
            ASSERT_TRUE(h.has_value());
            EXPECT_NE(app.session(*h), nullptr) << "a rebuild of the tables keeps an open session";
            EXPECT_EQ(slot->close_session(*h), CKR_OK);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            CK_SLOT_INFO si;
            CK_ULONG n = 0;
            EXPECT_EQ(C_GetSlotInfo(id, &si), CKR_OK);
            EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
            (void)app.slot_has_sessions(id);
        }
    });
    for (auto& t : threads) t.join();
    // Handles are never reused while the module object lives.
    CK_SESSION_HANDLE next = app.register_new_session(id, session);
    EXPECT_EQ(next, 2501u);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
