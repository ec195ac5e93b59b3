// Card removal and insertion as the slot layer sees them, with the real pcscd and a
// simulated card. No card family claims the simulated card yet, so the test puts a
// factory of test tokens in place of the card families.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>

#include "middleware/reader/screader.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/fake_token.h"
#include "support/eventually.h"
#include "support/simulator.h"

namespace og::p11test {
namespace {

using test::eventually;
using test::READER0;
using test::Simulator;

class CardChange : public ::testing::Test {
protected:
    void SetUp() override {
        p11::set_token_factory([this](const std::shared_ptr<SCReader>& reader) -> std::shared_ptr<Token> {
            if (reader->name() != READER0) return nullptr;
            auto t = std::make_shared<FakeToken>();
            t->info_value.label = "card " + std::to_string(card_);
            t->info_value.lifeCycle = LifeCycle::PERSONALIZED;
            t->retries = card_ == 0 ? std::map<int, int>{{FakeToken::USER_ROLE, 0}}
                                    : std::map<int, int>{{FakeToken::USER_ROLE, 3}};
            return t;
        });
    }
    void TearDown() override {
        C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    std::optional<CK_SLOT_ID> reader0_slot() {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_SLOT_INFO si;
            if (C_GetSlotInfo(ids[i], &si) == CKR_OK &&
                std::memcmp(si.slotDescription, READER0, std::strlen(READER0)) == 0)
                return ids[i];
        }
        return std::nullopt;
    }
    // The slot's flags; 0 when the query fails.
    CK_FLAGS slot_flags(CK_SLOT_ID id) {
        CK_SLOT_INFO si{};
        return C_GetSlotInfo(id, &si) == CKR_OK ? si.flags : 0;
    }
    CK_FLAGS token_flags(CK_SLOT_ID id) {
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(C_GetTokenInfo(id, &ti), CKR_OK);
        return ti.flags;
    }

    int card_ = 0;
};

TEST_F(CardChange, RemovedAndInsertedCardsChangeSlotInfoAndEveryCardHasItsOwnPinFlags) {
    auto sim = std::make_unique<Simulator>("typical", 0);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto slot = reader0_slot();
    ASSERT_TRUE(slot) << "no slot for " << READER0 << "; the harness's pcscd provides it";
    CK_SLOT_ID id = *slot;
    ASSERT_TRUE(eventually([&] { return slot_flags(id) == (CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | CKF_TOKEN_PRESENT); }));
    EXPECT_TRUE(token_flags(id) & CKF_USER_PIN_LOCKED);

    sim->stop();
    ASSERT_TRUE(eventually([&] { return slot_flags(id) == (CKF_HW_SLOT | CKF_REMOVABLE_DEVICE); }));
    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(id, &ti), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetMechanismList(id, nullptr, &n), CKR_DEVICE_REMOVED);

    card_ = 1;
    sim = std::make_unique<Simulator>("typical", 0);
    ASSERT_TRUE(eventually([&] { return slot_flags(id) & CKF_TOKEN_PRESENT; }));
    // The new card does not inherit the locked PIN of the card before it.
    EXPECT_EQ(token_flags(id) & CKF_USER_PIN_LOCKED, 0u);
    CK_SLOT_ID present[8];
    n = 8;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, present, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(present[0], id);
}

} // namespace
} // namespace og::p11test
