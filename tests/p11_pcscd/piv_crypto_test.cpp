// Signing through the object layer on the test PIV card in pcscd, the card's journal
// as the witness: one GENERAL AUTHENTICATE per signature whatever the two-call rule
// asks, and the card's refusals mapped to their CK_RV with the operation ended.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "middleware/cards/card_factory.h"
#include "middleware/reader/screader.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/eventually.h"
#include "support/simulator.h"
#include "support/test_piv_card.h"

namespace og::p11test {
namespace {

using test::eventually;
using test::READER0;
using test::Simulator;

class PivCrypto : public ::testing::Test {
protected:
    void SetUp() override {
        p11::set_token_factory([](const std::shared_ptr<SCReader>& reader) -> std::shared_ptr<Token> {
            if (reader->name() != READER0) return nullptr;
            return create_token(reader, false, {test::create_test_piv_card});
        });
    }
    void TearDown() override {
        C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    // Module up, a session logged in on the card of reader 0, and the private key with that CKA_ID.
    void start(const std::string& key_id) {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        std::optional<CK_SLOT_ID> slot;
        ASSERT_TRUE(eventually([&] {
            CK_SLOT_ID ids[8];
            CK_ULONG n = 8;
            if (C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK) return false;
            for (CK_ULONG i = 0; i < n; ++i) {
                CK_SLOT_INFO si;
                if (C_GetSlotInfo(ids[i], &si) == CKR_OK &&
                    std::memcmp(si.slotDescription, READER0, std::strlen(READER0)) == 0)
                    slot = ids[i];
            }
            return slot.has_value();
        }));
        ASSERT_EQ(C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        std::string pin = "123456";
        ASSERT_EQ(C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
        CK_ULONG cls = CKO_PRIVATE_KEY, n = 0;
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<char*>(key_id.data()), key_id.size()}};
        ASSERT_EQ(C_FindObjectsInit(s, tpl, 2), CKR_OK);
        ASSERT_EQ(C_FindObjects(s, &key, 1, &n), CKR_OK);
        ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
        ASSERT_EQ(n, 1u) << key_id;
    }
    // GENERAL AUTHENTICATE commands in the journal, the chained pieces of one counted once.
    static size_t general_authenticates(const Simulator& sim) {
        size_t n = 0;
        for (const auto& c : sim.commands())
            if (c.size() > 1 && c[1] == 0x87 && !(c[0] & 0x10)) ++n;
        return n;
    }
    CK_RV sign_init(CK_MECHANISM_TYPE m) {
        CK_MECHANISM mech{m, nullptr, 0};
        return C_SignInit(s, &mech, key);
    }

    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE key = 0;
};

TEST_F(PivCrypto, OneGeneralAuthenticatePerSignature) {
    Simulator sim("typical", 0);
    ASSERT_TRUE(sim.started());
    start("PIV Authentication");
    const size_t before = general_authenticates(sim);
    ASSERT_EQ(sign_init(CKM_SHA256_RSA_PKCS), CKR_OK);
    CK_BYTE data[] = "data";
    CK_ULONG len = 0;
    ASSERT_EQ(C_Sign(s, data, 4, nullptr, &len), CKR_OK);
    ASSERT_EQ(len, 256u);
    CK_BYTE sig[256];
    len = 255;
    EXPECT_EQ(C_Sign(s, data, 4, sig, &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(C_Sign(s, data, 4, sig, &len), CKR_OK);
    EXPECT_EQ(general_authenticates(sim) - before, 1u);
    // A refused call sends nothing.
    const size_t commands = sim.commands().size();
    EXPECT_EQ(C_Sign(s, data, 4, sig, &len), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(sign_init(CKM_ECDSA), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(sim.commands().size(), commands);
}

TEST_F(PivCrypto, CardRefusalsEndTheOperation) {
    Simulator sim("typical", 0,
                  {"--fault", R"({"ins":"87","action":"sw","sw":"6982","times":1})", "--fault",
                   R"({"ins":"87","action":"sw","sw":"6A80","skip":1,"times":1})"});
    ASSERT_TRUE(sim.started());
    start("PIV Authentication");
    CK_BYTE data[] = "data";
    CK_ULONG len = 0;
    // 6A80 refuses the data: to a signature that is no ciphertext.
    for (CK_RV expected : {CKR_USER_NOT_LOGGED_IN, CKR_DATA_LEN_RANGE, CKR_OK}) {
        ASSERT_EQ(sign_init(CKM_SHA256_RSA_PKCS), CKR_OK) << "the failure before ended the operation";
        CK_RV rv = C_SignFinal(s, nullptr, &len);
        EXPECT_EQ(rv, expected);
        if (rv == CKR_OK) {
            CK_BYTE sig[256];
            EXPECT_EQ(C_SignFinal(s, sig, &len), CKR_OK);
        }
    }
    (void)data;
}


// ECDSA answers chosen in the card's place: both halves short gives the fixed 64 bytes;
// one INTEGER or no DER at all is a device error that ends the operation.
TEST_F(PivCrypto, EcdsaAnswersOfTheCard) {
    Simulator sim("typical", 0,
                  {"--fault", R"({"ins":"87","action":"reply","data":"7C0A82083006020101020102","times":1})",
                   "--fault", R"({"ins":"87","action":"reply","data":"7C0782053003020101","skip":1,"times":1})",
                   "--fault", R"({"ins":"87","action":"reply","data":"7C06820401020304","skip":2,"times":1})"});
    ASSERT_TRUE(sim.started());
    start("Object::RETIRED_KM_1_SLOT");
    CK_BYTE digest[32] = {1};
    struct Case {
        CK_RV rv;
        CK_ULONG len;
    } cases[] = {{CKR_OK, 64}, {CKR_DEVICE_ERROR, 0}, {CKR_DEVICE_ERROR, 0}, {CKR_OK, 64}};
    for (const auto& c : cases) {
        ASSERT_EQ(sign_init(CKM_ECDSA), CKR_OK) << "the failure before ended the operation";
        CK_BYTE sig[64];
        CK_ULONG len = sizeof sig;
        EXPECT_EQ(C_Sign(s, digest, sizeof digest, sig, &len), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(len, c.len);
        } else {
            EXPECT_EQ(C_SignFinal(s, nullptr, &len), CKR_OPERATION_ACTIVE);
        }
    }
}

} // namespace
} // namespace og::p11test
