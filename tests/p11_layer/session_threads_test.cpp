// Two threads on one session: searches, attribute reads, session queries and a close
// meet the session's state one at a time (run under ThreadSanitizer by scripts/tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/fake_card.h"

namespace og::p11test {
namespace {

using Type = Object::Type;

TEST(SessionThreads, TwoThreadsOnOneSession) {
    CK_C_INITIALIZE_ARGS os_locking{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    ASSERT_EQ(C_Initialize(&os_locking), CKR_OK);
    auto card = std::make_shared<FakeCard>();
    card->default_role = 1;
    card->put(1, Type::ROLE, "User PIN");
    for (int i = 0; i < 6; ++i) card->put(70 + i, Type::OBJECT, "d" + std::to_string(i), test::bytes_of("value"));
    CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);

    std::atomic<bool> closed{false};
    auto searcher = [&] {
        for (int i = 0; i < 300; ++i) {
            CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            CK_OBJECT_HANDLE out[3];
            CK_ULONG n = 0;
            rv = C_FindObjects(h, out, 3, &n);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            if (rv == CKR_OK) {
                EXPECT_LE(n, 3u);
            }
            rv = C_FindObjectsFinal(h);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 300; ++i) {
            char buf[16];
            CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
            CK_RV rv = C_GetAttributeValue(h, 1 + i % 8, &a, 1);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            CK_SESSION_INFO si;
            rv = C_GetSessionInfo(h, &si);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            if (i == 250 && !closed.exchange(true)) {
                EXPECT_EQ(C_CloseSession(h), CKR_OK);
            }
        }
    };
    std::thread a(searcher), b(searcher), c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
