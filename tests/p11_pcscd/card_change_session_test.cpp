// A card change as sessions see it, with the real pcscd and a simulated card that a
// token of the test tree stands for: old session handles are gone, a new session starts
// without login, and the new card's objects get handles above every old one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "middleware/reader/screader.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/fake_card.h"
#include "support/simulator.h"

namespace og::p11test {
namespace {

using test::eventually;
using test::READER0;
using test::Simulator;
using Type = Object::Type;

class CardChangeSessions : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory runs for each reader and yields nullptr for any reader other than READER0.
        // Each call builds a new FakeCard, so a reinserted card comes back with its own objects: a
        // role at 1 and a data object at 70.
        p11::set_token_factory([](const std::shared_ptr<SCReader>& reader) -> std::shared_ptr<Token> {
            if (reader->name() != READER0) return nullptr;
            auto t = std::make_shared<FakeCard>();
            t->info_value.lifeCycle = LifeCycle::PERSONALIZED;
            t->default_role = 1;
            t->put(1, Type::ROLE, "User PIN");
            t->put(70, Type::OBJECT, "data", test::bytes_of("x"));
            return t;
        });
    }
    void TearDown() override {
        C_Finalize(nullptr);
        // An empty factory means later tests in the process do not get these cards.
        p11::set_token_factory({});
    }

    // Compares only the length of the reader name, since the description is blank-padded after it;
    // at most eight slots are searched.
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
    bool present(CK_SLOT_ID id) {
        // Zero-initialised so that a failed query reads as absent.
        CK_SLOT_INFO si{};
        return C_GetSlotInfo(id, &si) == CKR_OK && (si.flags & CKF_TOKEN_PRESENT);
    }
    std::vector<CK_OBJECT_HANDLE> all_objects(CK_SESSION_HANDLE h) {
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        // A null template with zero attributes matches every object; at most 16 handles are
        // fetched, and the vector is trimmed to the number found.
        EXPECT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
        EXPECT_EQ(C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        out.resize(n);
        return out;
    }
};

TEST_F(CardChangeSessions, OldHandlesGoAndTheNewCardStartsPublic) {
    auto sim = std::make_unique<Simulator>("typical", 0);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto slot = reader0_slot();
    ASSERT_TRUE(slot) << "no slot for " << READER0 << "; the harness's pcscd provides it";
    // Card detection through pcscd is asynchronous, so presence is polled rather than checked
    // once.
    ASSERT_TRUE(eventually([&] { return present(*slot); }));
    CK_SESSION_HANDLE old = 0;
    ASSERT_EQ(C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &old), CKR_OK);
    char pin[] = "1234";
    // Logging in on the old session is what makes the public state of the fresh session below
    // meaningful.
    ASSERT_EQ(C_Login(old, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin), 4), CKR_OK);
    const auto old_objects = all_objects(old);
    ASSERT_FALSE(old_objects.empty());

    // Removal and reinsertion: each wait makes sure the slot really saw the card go before a new
    // simulator brings one back.
    sim->stop();
    ASSERT_TRUE(eventually([&] { return !present(*slot); }));
    sim = std::make_unique<Simulator>("typical", 0);
    ASSERT_TRUE(eventually([&] { return present(*slot); }));

    CK_SESSION_INFO si;
    // The session opened on the removed card no longer exists, even though the slot ID is
    // unchanged.
    EXPECT_EQ(C_GetSessionInfo(old, &si), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE fresh = 0;
    ASSERT_EQ(C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &fresh), CKR_OK);
    ASSERT_EQ(C_GetSessionInfo(fresh, &si), CKR_OK);
    // The login on the old card does not carry over: the new RW session is public.
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    const auto new_objects = all_objects(fresh);
    ASSERT_FALSE(new_objects.empty());
    // The smallest new handle exceeds the largest old one, so no handle from the removed card can
    // name an object on the new card.
    EXPECT_GT(*std::min_element(new_objects.begin(), new_objects.end()),
              *std::max_element(old_objects.begin(), old_objects.end()));
}

} // namespace
} // namespace og::p11test
