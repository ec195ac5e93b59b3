// A card whose first connection is refused: no change is reported for it afterwards, so
// the slot queries themselves must look again, and C_GetSlotInfo must not say "no token"
// where C_GetSlotList with tokenPresent finds one.

#include <gtest/gtest.h>

#include <memory>

#include "middleware/cards/card_factory.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"

namespace og::p11test {
namespace {

namespace inproc = platform::pcsc::inproc;

constexpr const char* READER = "Inproc Reader A";

class SlotTokenRetry : public ::testing::Test {
protected:
    void SetUp() override {
        be_.add_reader(READER);
        be_.insert_card(READER, std::make_shared<cardsim::Card>(cardsim::resolve_fixture("typical")));
        p11::set_token_factory([](const std::shared_ptr<SCReader>& r) { return create_token(r, true); });
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
        // Every connection that C_Initialize makes for the first token is refused; then
        // the reader takes connections again, with no card event to report.
        be_.fail(inproc::Op::CONNECT, platform::pcsc::E_SHARING_VIOLATION, 1000);
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        ASSERT_GE(be_.calls(inproc::Op::CONNECT), 1u);
        be_.fail(inproc::Op::CONNECT, platform::pcsc::E_SHARING_VIOLATION, 0);
        CK_TOKEN_INFO ti{};
        ASSERT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_TOKEN_NOT_PRESENT) << "the slot was left without token";
    }
    void TearDown() override {
        if (f_) f_->C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    bool slot_info_present() {
        CK_SLOT_INFO si{};
        EXPECT_EQ(f_->C_GetSlotInfo(0, &si), CKR_OK);
        return si.flags & CKF_TOKEN_PRESENT;
    }
    CK_ULONG slots_with_token() {
        CK_SLOT_ID ids[4];
        CK_ULONG n = 4;
        EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
        return n;
    }

    test::TempRegistry registry_{"og-p11-retry"};
    inproc::InprocBackend be_;
    inproc::ScopedBackend scoped_{be_};
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

TEST_F(SlotTokenRetry, SlotInfoLooksAgainLikeTheSlotList) {
    // Asked first, the slot information finds the token on its own.
    EXPECT_TRUE(slot_info_present());
    EXPECT_EQ(slots_with_token(), 1u);
    EXPECT_TRUE(slot_info_present());
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(f_->C_GetTokenInfo(0, &ti), CKR_OK);
}

TEST_F(SlotTokenRetry, SlotListAndSlotInfoAgreeInEitherOrder) {
    EXPECT_EQ(slots_with_token(), 1u);
    EXPECT_TRUE(slot_info_present());
}

} // namespace
} // namespace og::p11test
