#pragma once
// The module's entry points over one family card of the simulator in the in-process PC/SC
// backend: a fresh card of the fixture, the module initialised on it, and the few calls the
// tests of what a family's token promises share.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "middleware/cards/card_factory.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"

namespace og::p11test {

namespace inproc = platform::pcsc::inproc;

// One family card: its fixture and its user PIN.
struct FamilyCard {
    std::string fixture;
    std::string pin;
};

inline const std::vector<FamilyCard>& family_cards() {
    static const std::vector<FamilyCard> cards = {
        {"t6200", "123456"}, {"t4100", "123456"}, {"t52-typical", "1234"}, {"dadi27", "123456"}};
    return cards;
}

class FamilyModule : public ::testing::Test {
public:
    static constexpr const char* READER = "Inproc Reader A";

    // The module on a fresh card of the fixture, with one read-write session.
    void begin(const FamilyCard& card) {
        pin_ = card.pin;
        be_.add_reader(READER);
        be_.insert_card(READER, std::make_shared<cardsim::Card>(cardsim::resolve_fixture(card.fixture)));
        p11::set_token_factory([](const std::shared_ptr<SCReader>& r) { return create_token(r, true); });
        ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    CK_RV login(CK_USER_TYPE user) {
        return f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
    }
    // Commands the card has been sent so far.
    uint64_t sent() const { return be_.calls(inproc::Op::TRANSMIT); }

    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> tpl) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(f->C_FindObjectsInit(s, tpl.empty() ? nullptr : tpl.data(), tpl.size()), CKR_OK);
        CK_OBJECT_HANDLE hs[128];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(s, hs, 128, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        out.assign(hs, hs + n);
        return out;
    }
    // The keys of the class, key type and (0: any) modulus length in bits.
    std::vector<CK_OBJECT_HANDLE> keys(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, CK_ULONG bits = 0) {
        std::vector<CK_OBJECT_HANDLE> out;
        for (auto h : find({{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}})) {
            CK_ULONG b = 0;
            if (bits) {
                Bytes modulus = value(h, CKA_MODULUS);
                b = modulus.size() * 8;
            }
            if (b == bits) out.push_back(h);
        }
        return out;
    }
    Bytes value(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
        return v;
    }

    test::TempRegistry registry_{"og-p11-family"};
    inproc::InprocBackend be_;
    inproc::ScopedBackend scoped_{be_};
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE s = 0;
    std::string pin_;
};

} // namespace og::p11test
