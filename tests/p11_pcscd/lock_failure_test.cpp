// Application mutex callbacks whose LockMutex fails, with the harness's pcscd, its two
// readers and a card in one of them: the refused lock is answered, never taken as held.
// Every call runs under a watchdog, so a lock left held fails the test instead of
// hanging the suite.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "middleware/reader/screader.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/eventually.h"
#include "support/fake_token.h"
#include "support/simulator.h"
#include "support/watchdog.h"

namespace og::p11test {
namespace {

using test::READER0;

// Application mutexes that any thread may release, watched from outside: which are
// held, how many LockMutex calls were made, unlocks of mutexes that were not held, and
// the failure to inject.
struct AppLocks {
    struct Mutex {
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
    };
    static inline std::mutex live_mu;
    static inline std::set<Mutex*> live;
    static inline std::atomic<long> lock_calls{0};
    static inline std::atomic<long> fail_at{0};  // this LockMutex call fails (0: none)
    static inline std::atomic<bool> fail_all{false};
    static inline std::atomic<bool> failed{false};
    static inline std::atomic<int> bad_unlocks{0};
    static inline std::atomic<int> held_when_destroyed{0};

    static CK_RV create(CK_VOID_PTR_PTR pp) {
        auto* m = new Mutex;
        std::lock_guard lk(live_mu);
        live.insert(m);
        *pp = m;
        return CKR_OK;
    }
    static CK_RV destroy(CK_VOID_PTR p) {
        auto* m = static_cast<Mutex*>(p);
        {
            std::lock_guard lk(live_mu);
            live.erase(m);
        }
        if (m->held) ++held_when_destroyed;
        delete m;
        return CKR_OK;
    }
    static CK_RV lock(CK_VOID_PTR p) {
        const long n = ++lock_calls;
        if (fail_all || n == fail_at) {
            failed = true;
            return CKR_MUTEX_BAD;
        }
        auto* m = static_cast<Mutex*>(p);
        std::unique_lock lk(m->mu);
        m->cv.wait(lk, [m] { return !m->held; });
        m->held = true;
        return CKR_OK;
    }
    static CK_RV unlock(CK_VOID_PTR p) {
        auto* m = static_cast<Mutex*>(p);
        std::lock_guard lk(m->mu);
        if (!m->held) {
            ++bad_unlocks;
            return CKR_MUTEX_NOT_LOCKED;
        }
        m->held = false;
        m->cv.notify_one();
        return CKR_OK;
    }
    static int held_now() {
        std::lock_guard lk(live_mu);
        int n = 0;
        for (auto* m : live) {
            std::lock_guard ml(m->mu);
            n += m->held;
        }
        return n;
    }
    // From now on the k-th LockMutex call fails (k = 0: none).
    static void arm(long k) {
        lock_calls = 0;
        failed = false;
        fail_at = k;
    }
    static CK_C_INITIALIZE_ARGS args() { return {create, destroy, lock, unlock, 0, nullptr}; }
};

// One entry point with the check of a normal answer.
struct Entry {
    const char* name;
    std::function<CK_RV()> call;
    std::function<void()> check;  // after a call that answered CKR_OK
};

class LockFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // No card family claims the simulated card yet: a test token stands in for it.
        p11::set_token_factory([](const std::shared_ptr<SCReader>& reader) -> std::shared_ptr<Token> {
            if (reader->name() != READER0) return nullptr;
            auto t = std::make_shared<FakeToken>();
            t->info_value.label = "Lock Test";
            t->info_value.lifeCycle = LifeCycle::PERSONALIZED;
            t->info_value.mechanisms = {mech(crypto::Alg::RSA_2048, 256, USAGE_SIGN, crypto::Padding::RSASSA_PKCS_15,
                                             crypto::Hash::SHA_256)};
            return t;
        });
        sim_ = std::make_unique<test::Simulator>("typical", 0);
        AppLocks::arm(0);
        AppLocks::fail_all = false;
        AppLocks::bad_unlocks = 0;
        AppLocks::held_when_destroyed = 0;
        auto args = AppLocks::args();
        ASSERT_EQ(C_Initialize(&args), CKR_OK);
        // pcscd may still power the new card up once more after it first shows it: the sweep
        // starts once the token has been seen in a few reads in a row.
        ASSERT_TRUE(test::eventually([&] {
            for (int i = 0; i < 4; ++i) {
                if (!card_slot()) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return true;
        })) << "no token in " << READER0 << "; the harness's pcscd provides the reader";
        slot_ = *card_slot();
        CK_ULONG n = 0;
        ASSERT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
        ASSERT_GE(n, 2u) << "the harness's pcscd with its two readers is needed";
        slots_ = n;
    }
    void TearDown() override {
        AppLocks::arm(0);
        AppLocks::fail_all = false;
        C_Finalize(nullptr);
        sim_.reset();
        p11::set_token_factory({});
        EXPECT_EQ(AppLocks::held_when_destroyed, 0);
        EXPECT_TRUE(AppLocks::live.empty()) << "every application mutex is destroyed";
    }

    // The call under a watchdog that also ends the simulator if the process has to go.
    template <typename Call>
    CK_RV guarded(const std::string& what, Call&& call) {
        return test::guarded(what, std::forward<Call>(call), [this] {
            if (sim_) sim_->signal(SIGTERM);
        });
    }

    std::optional<CK_SLOT_ID> card_slot() {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1) return std::nullopt;
        return ids[0];
    }

    std::vector<Entry> entries() {
        return {
            {"C_GetSlotList(all)",
             [this] { return C_GetSlotList(CK_FALSE, nullptr, &count_); },
             [this] { EXPECT_EQ(count_, slots_); }},
            {"C_GetSlotList(token present)",
             [this] {
                 count_ = 8;
                 return C_GetSlotList(CK_TRUE, ids_, &count_);
             },
             [this] {
                 ASSERT_EQ(count_, 1u);
                 EXPECT_EQ(ids_[0], slot_);
             }},
            {"C_GetSlotInfo", [this] { return C_GetSlotInfo(slot_, &slot_info_); },
             [this] {
                 EXPECT_EQ(slot_info_.flags, CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT);
                 EXPECT_EQ(std::memcmp(slot_info_.slotDescription, READER0, std::strlen(READER0)), 0);
             }},
            {"C_GetTokenInfo", [this] { return C_GetTokenInfo(slot_, &token_info_); },
             [this] { EXPECT_EQ(std::memcmp(token_info_.label, "Lock Test ", 10), 0); }},
            {"C_GetMechanismList", [this] { return C_GetMechanismList(slot_, nullptr, &count_); },
             [this] { EXPECT_EQ(count_, 3u); }},
        };
    }

    std::unique_ptr<test::Simulator> sim_;
    CK_SLOT_ID slot_ = 0;
    CK_ULONG slots_ = 0;
    CK_ULONG count_ = 0;
    CK_SLOT_ID ids_[8]{};
    CK_SLOT_INFO slot_info_{};
    CK_TOKEN_INFO token_info_{};
};

// One LockMutex failure at each position of each entry point in turn: the call answers
// the failure, no UnlockMutex goes to a mutex that was not locked, nothing stays held,
// and the next call answers as if nothing had happened.
TEST_F(LockFailure, EachLockPositionOfTheQueriesFailsCleanly) {
    for (const auto& e : entries()) {
        AppLocks::arm(0);
        ASSERT_EQ(guarded(e.name, e.call), CKR_OK) << e.name;
        e.check();
        long positions = 0;
        for (long k = 1;; ++k) {
            const std::string what = std::string(e.name) + ", LockMutex call " + std::to_string(k) + " failing";
            AppLocks::arm(k);
            const CK_RV rv = guarded(what, e.call);
            const bool fired = AppLocks::failed;
            AppLocks::arm(0);
            if (!fired) {
                // The call takes fewer locks than k: every position has been tried.
                EXPECT_EQ(rv, CKR_OK) << what;
                break;
            }
            ++positions;
            EXPECT_EQ(rv, CKR_MUTEX_BAD) << what;
            EXPECT_EQ(AppLocks::bad_unlocks, 0) << what;
            EXPECT_EQ(AppLocks::held_now(), 0) << what;
            ASSERT_EQ(guarded(what + ", then the next call", e.call), CKR_OK) << what;
            e.check();
            ASSERT_FALSE(HasFatalFailure()) << what;
            ASSERT_LT(k, 1000) << e.name << " never ran out of lock positions";
        }
        EXPECT_GE(positions, 2) << e.name << " takes locks";
    }
}

// LockMutex failing on every call: each query answers the failure with nothing locked
// or unlocked wrongly, and all is well once locking works again.
TEST_F(LockFailure, EveryLockFailingIsAnsweredAndLeavesNothingBehind) {
    for (const auto& e : entries()) {
        AppLocks::arm(0);
        AppLocks::fail_all = true;
        EXPECT_EQ(guarded(e.name, e.call), CKR_MUTEX_BAD) << e.name;
        AppLocks::fail_all = false;
        EXPECT_EQ(AppLocks::bad_unlocks, 0) << e.name;
        EXPECT_EQ(AppLocks::held_now(), 0) << e.name;
        ASSERT_EQ(guarded(std::string(e.name) + " after the failures", e.call), CKR_OK) << e.name;
        e.check();
    }
}

} // namespace
} // namespace og::p11test
