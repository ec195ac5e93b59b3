// PC/SC calls per PKCS#11 call on a personalised T6200: what the token answers from memory
// costs none, and a call that talks to the card holds one PC/SC transaction for all of its
// commands.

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
namespace {

namespace inproc = platform::pcsc::inproc;
using inproc::Op;

constexpr const char* READER = "Inproc Reader A";

class PcscCalls : public ::testing::Test {
protected:
    void SetUp() override {
        be_.add_reader(READER);
        be_.insert_card(READER, std::make_shared<cardsim::Card>(cardsim::resolve_fixture("t6200")));
        p11::set_token_factory([](const std::shared_ptr<SCReader>& r) { return create_token(r, true); });
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s_), CKR_OK);
    }
    void TearDown() override {
        if (f_) f_->C_Finalize(nullptr);
        p11::set_token_factory({});
    }

    struct Calls {
        uint64_t begins = 0, ends = 0, transmits = 0, all = 0;
    };
    Calls calls() const {
        Calls c;
        c.begins = be_.calls(Op::BEGIN_TRANSACTION);
        c.ends = be_.calls(Op::END_TRANSACTION);
        c.transmits = be_.calls(Op::TRANSMIT);
        c.all = c.begins + c.ends + c.transmits + be_.calls(Op::CONNECT) + be_.calls(Op::STATUS) +
                be_.calls(Op::GET_STATUS_CHANGE) + be_.calls(Op::GET_TRANSMIT_COUNT);
        return c;
    }

    std::vector<CK_OBJECT_HANDLE> objects(CK_ATTRIBUTE* tpl = nullptr, CK_ULONG n = 0) {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(f_->C_FindObjectsInit(s_, tpl, n), CKR_OK);
        CK_OBJECT_HANDLE h[64];
        CK_ULONG got = 0;
        EXPECT_EQ(f_->C_FindObjects(s_, h, 64, &got), CKR_OK);
        out.assign(h, h + got);
        EXPECT_EQ(f_->C_FindObjectsFinal(s_), CKR_OK);
        return out;
    }
    // The attributes an object listing reads, each with a length query first.
    void read_attributes(const std::vector<CK_OBJECT_HANDLE>& objs) {
        for (auto o : objs)
            for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_KEY_TYPE, CKA_SUBJECT, CKA_MODULUS,
                                        CKA_EC_POINT, CKA_ALWAYS_AUTHENTICATE}) {
                CK_ATTRIBUTE a{t, nullptr, 0};
                (void)f_->C_GetAttributeValue(s_, o, &a, 1);
                if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
                std::vector<uint8_t> v(a.ulValueLen);
                a.pValue = v.data();
                (void)f_->C_GetAttributeValue(s_, o, &a, 1);
            }
    }
    CK_RV login(CK_USER_TYPE who) {
        std::string pin = "123456";
        return f_->C_Login(s_, who, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }

    test::TempRegistry registry_{"og-p11-pcsc-calls"};
    inproc::InprocBackend be_;
    inproc::ScopedBackend scoped_{be_};
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SESSION_HANDLE s_ = 0;
};

// C_Initialize (done by the fixture) holds one PC/SC transaction for everything it asks of
// the card: the new reader's probe for a contactless card, the token's detection, load and
// PIN counters; and it does not ask the card again whether what it just loaded is fresh.
TEST_F(PcscCalls, InitializeBuildsTheTokenInOneTransaction) {
    const Calls c = calls();
    EXPECT_EQ(c.begins, 1u);
    EXPECT_EQ(c.ends, 1u);
    EXPECT_EQ(c.transmits, 31u);
}

// Another program may leave another applet selected between two of our calls: the check of
// the card's freshness value that a slot list makes reads it from the PIV applet all the same.
TEST_F(PcscCalls, TheFreshnessCheckAfterAnotherProgramReadsFromThePivApplet) {
    auto card = be_.card(READER);
    (void)card->transmit(test::unhex("00a4040007a000000079100000"));  // the other program's SELECT
    card->with_journal([](cardsim::Journal& j) { j.clear(); });
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    const Bytes freshness_read = test::unhex("00cb3fff055c035fc15100");
    std::vector<std::string> applets;
    card->with_journal([&](cardsim::Journal& j) {
        for (const auto& e : j.entries())
            if (e.command == freshness_read) applets.push_back(test::hex(e.aid));
    });
    EXPECT_EQ(applets, std::vector<std::string>{"a000000308000010000100"});
}

TEST_F(PcscCalls, ListingFromMemoryCostsNoPcscCallAndEveryCardCallOnePair) {
    // The first pass may read contents the load left for later; the second is answered
    // from memory in full.
    read_attributes(objects());
    const Calls before = calls();
    auto all = objects();
    ASSERT_FALSE(all.empty());
    read_attributes(all);
    const Calls after = calls();
    EXPECT_EQ(after.all, before.all);

    // Log in, then sign with an RSA key: each call that talks to the card holds one pair.
    Calls c = calls();
    ASSERT_EQ(login(CKU_USER), CKR_OK);
    EXPECT_GT(calls().transmits, c.transmits);
    EXPECT_EQ(calls().begins - c.begins, 1u);
    EXPECT_EQ(calls().ends - c.ends, 1u);

    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE kt = CKK_RSA;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &kt, sizeof kt}};
    auto keys = objects(tpl, 2);
    ASSERT_FALSE(keys.empty());
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    ASSERT_EQ(f_->C_GetAttributeValue(s_, keys[0], &a, 1), CKR_OK);

    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    c = calls();
    ASSERT_EQ(f_->C_SignInit(s_, &mech, keys[0]), CKR_OK);
    EXPECT_LE(calls().begins - c.begins, 1u);
    if (always) {
        c = calls();
        ASSERT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
        EXPECT_EQ(calls().begins - c.begins, 1u);
        EXPECT_EQ(calls().ends - c.ends, 1u);
    }
    std::vector<uint8_t> data(100, 0x5A), sig(512);
    CK_ULONG len = sig.size();
    c = calls();
    ASSERT_EQ(f_->C_Sign(s_, data.data(), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_GT(calls().transmits, c.transmits);
    EXPECT_EQ(calls().begins - c.begins, 1u);
    EXPECT_EQ(calls().ends - c.ends, 1u);
}

} // namespace
} // namespace og::p11test
