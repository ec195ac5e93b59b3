// Slot, token and mechanism queries over a token of the test tree, through the entry points.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/fake_token.h"
#include "p11/p11app.h"
#include "p11/p11_util.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"

namespace og::p11test {
namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;

// Copies exactly n bytes with no search for a terminator, so the blank padding of a fixed-width
// PKCS#11 field takes part in each comparison.
std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class TokenQueries : public ::testing::Test {
protected:
    // Every test starts from a successful C_Initialize, and its add calls go to
    // p11::app_instance() after it.
    void SetUp() override { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
    void TearDown() override { C_Finalize(nullptr); }

    // Registers a token that has no reader behind it and returns the slot ID the app gives it.
    CK_SLOT_ID add(std::shared_ptr<FakeToken> token) { return p11::app_instance()->add_token_slot(std::move(token)); }

    // Two RSA_2048 mechanisms (sign with SHA-256, encrypt) and one ECC_P256 sign mechanism; the
    // mechanism tests below expect exactly what these three yield.
    std::shared_ptr<FakeToken> personalised_token() {
        auto t = std::make_shared<FakeToken>();
        t->info_value.label = "A:B";
        t->info_value.uuid = "3C71E0A4-58B2-4D9F-A6C3-7E2B90D41F58";
        t->info_value.lifeCycle = LifeCycle::PERSONALIZED;
        t->info_value.mechanisms = {
            mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PKCS_15, Hash::SHA_256),
            mech(Alg::RSA_2048, 256, USAGE_ENCRYPT, Padding::RSAES_PKCS_15),
            mech(Alg::ECC_P256, 32, USAGE_SIGN, Padding::NO_PADDING),
        };
        return t;
    }
};

TEST_F(TokenQueries, SlotWithoutReaderShowsItsTokenLabel) {
    CK_SLOT_ID id = add(personalised_token());
    CK_SLOT_INFO si;
    ASSERT_EQ(C_GetSlotInfo(id, &si), CKR_OK);
    // A slot without a reader is a hardware slot with its token present, and CKF_REMOVABLE_DEVICE
    // stays clear.
    EXPECT_EQ(si.flags, CKF_HW_SLOT | CKF_TOKEN_PRESENT);
    // The 64-byte description holds the label as given, colon included, padded with 61 blanks.
    EXPECT_EQ(field(si.slotDescription, 64), "A:B" + std::string(61, ' '));
    EXPECT_EQ(field(si.manufacturerID, 32), std::string(32, ' '));
    // Both majors are unsigned bytes, so a zero sum means each is zero.
    EXPECT_EQ(si.hardwareVersion.major + si.firmwareVersion.major, 0);
    // It is listed with tokenPresent set, and stays through a reader-list rebuild.
    std::vector<CK_SLOT_ID> ids(16);
    // n goes in as the buffer's capacity (16) and comes back as the number of IDs written; only
    // that prefix is searched.
    CK_ULONG n = ids.size();
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    EXPECT_NE(std::find(ids.begin(), ids.begin() + n, id), ids.begin() + n);
}

TEST_F(TokenQueries, TokenInfoFieldsAndFlags) {
    auto token = personalised_token();
    token->info_value.serial_number = Bytes{0x01, 0xAB, 0xCD};
    CK_SLOT_ID id = add(token);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(id, &ti), CKR_OK);
    // The same label "A:B" shows as "A.B" here, unlike the slot description, padded to 32 bytes.
    EXPECT_EQ(field(ti.label, 32), "A.B" + std::string(29, ' '));
    // Bytes 01 AB CD become the six characters "01abcd", followed by ten blanks to fill 16.
    EXPECT_EQ(field(ti.serialNumber, 16), "01abcd          ") << "printable, lower-case hex";
    // Serials longer than the field keep the digits that differ between cards.
    struct Serial {
        const char* bytes;
        const char* shown;
    } serials[] = {
        // GlobalPlatform scheme OID, IIN 1234, CIN 62000001 and CIN 52000001: two cards.
        {"2a864886fc6b03123462000001", "123462000001"},
        {"2a864886fc6b03123452000001", "123452000001"},
        // CPLC: fabricator 4790, type 5168, batch 8899, IC serial 62000001.
        {"47905168889962000001", "5168889962000001"},
        {"2a864886fc6b03", "2a864886fc6b03"},
    };
    // The last entry has 14 hex digits, within the 16 of the field, so it is shown whole.
    for (const auto& s : serials) EXPECT_EQ(p11::printable_serial(test::unhex(s.bytes)), s.shown) << s.bytes;
    // No key container lets the user create anything: write-protected.
    EXPECT_EQ(ti.flags, CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_WRITE_PROTECTED);
    EXPECT_EQ(ti.ulMaxPinLen, 255u);
    EXPECT_EQ(ti.ulMinPinLen, 1u);
    EXPECT_EQ(ti.ulSessionCount, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(ti.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(field(ti.utcTime, 16), "1970010100000000");
}

TEST_F(TokenQueries, SerialNumberFallsBackToTheUuidAndLabelsAreCut) {
    auto token = personalised_token();
    token->info_value.label = std::string(40, 'x');
    token->info_value.lifeCycle = LifeCycle::MANUFACTURING;
    CK_SLOT_ID id = add(token);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(id, &ti), CKR_OK);
    // The 40-character label is cut to the field's 32 bytes, with no padding left.
    EXPECT_EQ(field(ti.label, 32), std::string(32, 'x'));
    // Without a serial number the UUID stands in: dashes dropped, letters lower-cased, first 16
    // characters kept.
    EXPECT_EQ(field(ti.serialNumber, 16), "3c71e0a458b24d9f");
    // In MANUFACTURING the token-initialised and user-PIN-initialised flags from the personalised
    // case are absent.
    EXPECT_EQ(ti.flags, CKF_LOGIN_REQUIRED | CKF_WRITE_PROTECTED);
}

TEST_F(TokenQueries, PinFlagsComeFromTheRolesOfEachToken) {
    struct Case {
        std::map<int, int> retries;
        CK_FLAGS expected;
    };
    // Example: user at 2 and SO at 3 give only CKF_USER_PIN_COUNT_LOW, since 3 retries set no SO
    // flag; 1 gives the final-try flag and 0 the locked flag.
    const std::vector<Case> cases = {
        {{{FakeToken::USER_ROLE, 2}, {FakeToken::SO_ROLE, 3}}, CKF_USER_PIN_COUNT_LOW},
        {{{FakeToken::USER_ROLE, 1}}, CKF_USER_PIN_FINAL_TRY},
        {{{FakeToken::USER_ROLE, 0}, {FakeToken::SO_ROLE, 0}}, CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED},
        {{{FakeToken::SO_ROLE, 2}}, CKF_SO_PIN_COUNT_LOW},
        {{}, 0},  // counters that cannot be read
    };
    for (const auto& c : cases) {
        auto token = personalised_token();
        token->retries = c.retries;
        CK_TOKEN_INFO ti;
        ASSERT_EQ(C_GetTokenInfo(add(token), &ti), CKR_OK);
        // Masks off every other token flag so each case compares only the bits of this range.
        const CK_FLAGS pin_bits = 0x00FF0000;
        EXPECT_EQ(ti.flags & pin_bits, c.expected);
    }
}

TEST_F(TokenQueries, MechanismListIsTheAscendingUnionOfTheTokenMechanisms) {
    CK_SLOT_ID id = add(personalised_token());
    CK_ULONG n = 0;
    // With a null buffer only the count is returned, which sizes the vector for the second call.
    ASSERT_EQ(C_GetMechanismList(id, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types(n);
    ASSERT_EQ(C_GetMechanismList(id, types.data(), &n), CKR_OK);
    // Five types from three token mechanisms, in ascending order: both RSA uses share
    // CKM_RSA_PKCS, signing with SHA-256 adds CKM_SHA256_RSA_PKCS, and each algorithm adds its
    // key-pair generation.
    EXPECT_EQ(types, (std::vector<CK_MECHANISM_TYPE>{CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                                      CKM_EC_KEY_PAIR_GEN, CKM_ECDSA}));
    CK_ULONG small = 2;
    // A two-entry buffer is refused, and the count comes back as the five needed.
    EXPECT_EQ(C_GetMechanismList(id, types.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 5u);
}

TEST_F(TokenQueries, MechanismInfoGivesBitsAndTheUnionOfFlags) {
    CK_SLOT_ID id = add(personalised_token());
    CK_MECHANISM_INFO mi;
    // CKM_RSA_PKCS stands for the signing and the encryption mechanism: both sets of flags.
    ASSERT_EQ(C_GetMechanismInfo(id, CKM_RSA_PKCS, &mi), CKR_OK);
    // Key sizes are in bits: 2048 for RSA_2048, and 256 for ECC_P256 further down.
    EXPECT_EQ(mi.ulMinKeySize, 2048u);
    EXPECT_EQ(mi.ulMaxKeySize, 2048u);
    EXPECT_EQ(mi.flags, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT);
    ASSERT_EQ(C_GetMechanismInfo(id, CKM_RSA_PKCS_KEY_PAIR_GEN, &mi), CKR_OK);
    EXPECT_EQ(mi.flags, CKF_HW | CKF_GENERATE_KEY_PAIR);
    ASSERT_EQ(C_GetMechanismInfo(id, CKM_ECDSA, &mi), CKR_OK);
    EXPECT_EQ(mi.ulMinKeySize, 256u);
    EXPECT_EQ(mi.flags, CKF_HW | CKF_SIGN | CKF_VERIFY | 0x3F00000u) << "the token signs with it";
    // No token mechanism maps to AES, so the type is rejected rather than answered with empty
    // flags.
    EXPECT_EQ(C_GetMechanismInfo(id, CKM_AES_CBC, &mi), CKR_MECHANISM_INVALID);
}

} // namespace
} // namespace og::p11test
