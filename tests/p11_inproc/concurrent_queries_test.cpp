// Several application threads calling the slot and token queries through the function
// list while a card is pulled out of a reader and put back, with simulator cards in the
// in-process PC/SC backend and the generic smart-card token. Every answer is one that
// the state of the moment allows, and the module ends up showing the card again.
// scripts/tsan.sh runs this test under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "middleware/cards/card_factory.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/eventually.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"

namespace og::p11test {
namespace {

namespace inproc = platform::pcsc::inproc;
using namespace std::chrono_literals;

constexpr const char* READER_A = "Inproc Reader A";
constexpr const char* READER_B = "Inproc Reader B";

// Application mutexes as an application may make them: a flag and a condition
// variable. (Over a bare std::mutex, ThreadSanitizer would take the module's emulated
// try-lock, whose LockMutex call never waits because it is made only while nobody holds
// or awaits that mutex, for a blocking acquisition in reverse lock order.)
struct AppMutex {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
};
CK_RV create_mutex(CK_VOID_PTR_PTR pp) {
    *pp = new AppMutex;
    return CKR_OK;
}
CK_RV destroy_mutex(CK_VOID_PTR p) {
    delete static_cast<AppMutex*>(p);
    return CKR_OK;
}
CK_RV lock_mutex(CK_VOID_PTR p) {
    auto* m = static_cast<AppMutex*>(p);
    std::unique_lock lk(m->mu);
    m->cv.wait(lk, [m] { return !m->held; });
    m->held = true;
    return CKR_OK;
}
CK_RV unlock_mutex(CK_VOID_PTR p) {
    auto* m = static_cast<AppMutex*>(p);
    {
        std::lock_guard lk(m->mu);
        if (!m->held) return CKR_MUTEX_NOT_LOCKED;
        m->held = false;
    }
    m->cv.notify_one();
    return CKR_OK;
}

struct Locking {
    const char* name;
    CK_C_INITIALIZE_ARGS args;
};

class ConcurrentQueries : public ::testing::TestWithParam<Locking> {
protected:
    void SetUp() override {
        be_.add_reader(READER_A);
        be_.add_reader(READER_B);
        be_.insert_card(READER_A, card_);
        p11::set_token_factory([](const std::shared_ptr<SCReader>& r) { return create_token(r, true); });
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
    }
    void TearDown() override {
        if (f_) f_->C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    // The slot of reader A, when it shows a token.
    bool card_shown() {
        CK_SLOT_ID ids[4];
        CK_ULONG n = 4;
        if (f_->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK || n != 1) return false;
        CK_SLOT_INFO si;
        return f_->C_GetSlotInfo(ids[0], &si) == CKR_OK && std::string_view(reinterpret_cast<char*>(si.slotDescription),
                                                                            std::strlen(READER_A)) == READER_A;
    }

    test::TempRegistry registry_{"og-p11-inproc"};
    inproc::InprocBackend be_;
    inproc::ScopedBackend scoped_{be_};
    std::shared_ptr<cardsim::Card> card_ = std::make_shared<cardsim::Card>(cardsim::resolve_fixture("typical"));
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_P(ConcurrentQueries, AnswerConsistentlyWhileTheCardComesAndGoes) {
    auto args = GetParam().args;
    ASSERT_EQ(f_->C_Initialize(&args), CKR_OK);
    ASSERT_TRUE(test::eventually([&] { return card_shown(); }));

    std::atomic<bool> stop{false};
    std::mutex unexpected_mu;
    std::set<std::string> unexpected;
    auto note = [&](const char* call, CK_RV rv, std::initializer_list<CK_RV> allowed) {
        for (CK_RV a : allowed)
            if (rv == a) return;
        std::lock_guard lk(unexpected_mu);
        unexpected.insert(std::string(call) + " answered " + std::to_string(rv));
    };
    auto querier = [&](bool token_present) {
        while (!stop) {
            CK_SLOT_ID ids[4];
            CK_ULONG n = 4;
            CK_RV rv = f_->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, ids, &n);
            note("C_GetSlotList", rv, {CKR_OK});
            if (rv != CKR_OK) continue;
            for (CK_ULONG i = 0; i < n; ++i) {
                CK_SLOT_INFO si;
                note("C_GetSlotInfo", f_->C_GetSlotInfo(ids[i], &si), {CKR_OK});
                CK_TOKEN_INFO ti;
                note("C_GetTokenInfo", f_->C_GetTokenInfo(ids[i], &ti), {CKR_OK, CKR_TOKEN_NOT_PRESENT});
                CK_ULONG m = 0;
                note("C_GetMechanismList", f_->C_GetMechanismList(ids[i], nullptr, &m), {CKR_OK, CKR_DEVICE_REMOVED});
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(querier, i % 2 == 0);
    for (int round = 0; round < 15; ++round) {
        std::this_thread::sleep_for(20ms);
        be_.remove_card(READER_A);
        std::this_thread::sleep_for(20ms);
        be_.insert_card(READER_A, card_);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(unexpected.empty()) << *unexpected.begin() << " (and " << unexpected.size() - 1 << " more)";
    // The card is back in the reader: the module shows it again.
    EXPECT_TRUE(test::eventually([&] { return card_shown(); }));
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ConcurrentQueries,
    ::testing::Values(Locking{"OsLocking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}},
                      Locking{"ApplicationMutexes",
                              {create_mutex, destroy_mutex, lock_mutex, unlock_mutex, 0, nullptr}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace og::p11test
