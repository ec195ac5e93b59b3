// Log texts of PKCS#11 constants, flags and records.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_token.h"
#include "p11/p11_log.h"
#include "p11/p11slot.h"
#include "p11/p11_names.h"

namespace og::p11test {
namespace {

using namespace og::p11;

// These are the exact sizes of the three name tables, so adding or removing a name changes them.
TEST(P11Names, TablesHoldEveryStandardValueOnce) {
    EXPECT_EQ(ckr_name_count(), 95u);
    EXPECT_EQ(cka_name_count(), 106u);
    EXPECT_EQ(ckm_name_count(), 324u);
}

TEST(P11Names, LookupsAndFallbacks) {
    // Each table has its own fallback: return codes show no number, attributes show the decimal
    // value in parentheses, and object and certificate types show it after a space. 0x80000000 has
    // its own vendor name, while values above it are unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ckr_name(0), "CKR_OK"},
        {ckr_name(0x150), "CKR_BUFFER_TOO_SMALL"},
        {ckr_name(0x200), "CKR_FUNCTION_REJECTED"},
        {ckr_name(4), "UNKNOWN_CK_RV"},
        {ckr_name(0x80000001), "UNKNOWN_CK_RV"},
        {cka_name(0x134), "CKA_SUBPRIME_BITS"},
        {cka_name(0x180), "CKA_EC_PARAMS"},
        {cka_name(CKA_ALLOWED_MECHANISMS), "CKA_ALLOWED_MECHANISMS"},
        {cka_name(4), "UNKNOWN ATTRIBUTE(4)"},
        {cka_name(0x80000001), "UNKNOWN ATTRIBUTE(2147483649)"},
        {ckm_name(0x1040), "CKM_EC_KEY_PAIR_GEN"},
        {ckm_name(0x321), "CKM_CAST128_ECB"},
        {ckm_name(0x3A4), "CKM_PBE_MD5_CAST128_CBC"},
        {ckm_name(0x2003), "CKM_DSA_PROBABLISTIC_PARAMETER_GEN"},
        {ckm_name(0x80000000), "CKM_VENDOR_DEFINED"},
        {ckm_name(0x80000801), "UNKNOWN MECHANISM TYPE"},
        {cko_name(9), "UNKNOWN OBJECT CLASS (9)"},
        {ckc_name(3), "UNKNOWN CERTIFICATE TYPE (3)"},
        {certificate_category_name(4), "UNKNOWN CERTIFICATE CATEGORY"},
        {session_state_name(3), "CKS_RW_USER_FUNCTIONS"},
        {session_state_name(5), "UNKNOWN STATE"},
        {session_state_name(0xFFFFFFFF), "UNKNOWN STATE"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(P11Names, AttributeValueTexts) {
    const CK_ULONG cls = CKO_PRIVATE_KEY, ec = CKK_EC;
    const CK_BYTE one = 1, label[] = {0x41, 0x42};
    EXPECT_EQ(attribute_value_text(CKA_CLASS, &cls, sizeof cls), "CKO_PRIVATE_KEY");
    EXPECT_EQ(attribute_value_text(CKA_TOKEN, &one, 1), "[01 (hex)]");
    EXPECT_EQ(attribute_value_text(CKA_LABEL, label, 2), "[4142 (hex)]");
    // CKA_KEY_TYPE values are not turned into names; the CK_ULONG's bytes are shown in memory
    // order, which makes this expectation assume an 8-byte little-endian CK_ULONG.
    EXPECT_EQ(attribute_value_text(CKA_KEY_TYPE, &ec, sizeof ec), "[0300000000000000 (hex)]");
    // A class value too short for a CK_ULONG is shown as the bytes it has.
    EXPECT_EQ(attribute_value_text(CKA_CLASS, &one, 1), "[01 (hex)]");
    // A zero length and CK_UNAVAILABLE_INFORMATION both produce the same text, with the buffer
    // left unread.
    for (CK_ULONG len : {CK_ULONG(0), CK_UNAVAILABLE_INFORMATION})
        EXPECT_EQ(attribute_value_text(CKA_LABEL, label, len), "CK_UNAVAILABLE_INFORMATION");
    EXPECT_EQ(attribute_value_text(CKA_CLASS, nullptr, 8), "CK_UNAVAILABLE_INFORMATION");
}

TEST(P11Names, FlagTextsShowKnownBitsOnly) {
    // Each known set bit is printed as a space-prefixed 8-digit hex value with UL, and the values
    // are joined by '|'; bits 1, 2 and 4 give three entries.
    EXPECT_EQ(slot_flags_text(7), " 0x00000001UL| 0x00000002UL| 0x00000004UL");
    EXPECT_EQ(slot_flags_text(0), "");
    // 0x10 is no known token flag, so nothing is printed for it.
    EXPECT_EQ(token_flags_text(0x10), "");
    EXPECT_EQ(token_flags_text(CKF_LOGIN_REQUIRED | CKF_ERROR_STATE), " 0x00000004UL| 0x01000000UL");
    EXPECT_EQ(mechanism_flags_text(0x80000000), " 0x80000000UL");
    // The unknown bit 0x2 is dropped, and the two known mechanism bits are printed.
    EXPECT_EQ(mechanism_flags_text(CKF_HW | CKF_EC_COMPRESS | 0x2), " 0x00000001UL| 0x02000000UL");
    EXPECT_EQ(session_flags_text(6), " 0x00000002UL| 0x00000004UL");
}

TEST(P11Formatters, Records) {
    CK_VERSION v{9, 8};
    EXPECT_EQ(fmt::format("{}", v), "9.8");
    CK_INFO info{};
    info.cryptokiVersion = {2, 40};
    info.libraryVersion = {9, 8};
    EXPECT_EQ(fmt::format("{}", ptr(&info)), "&CK_INFO{.cryptokiVersion=2.40,.libraryVersion=9.8,...}");

    CK_SLOT_INFO si;
    // Filling with spaces mimics blank-padded PKCS#11 text fields; the formatter prints them at
    // full width, 64 and 32 characters.
    std::memset(&si, ' ', sizeof si);
    std::memcpy(si.slotDescription, "R", 1);
    si.flags = 7;
    si.hardwareVersion = {2, 5};
    si.firmwareVersion = {0, 0};
    EXPECT_EQ(fmt::format("{}", si), "CK_SLOT_INFO{.slotDescription=R" + std::string(63, ' ') + ",.manufacturerID=" +
                                         std::string(32, ' ') +
                                         ",.flags=7( 0x00000001UL| 0x00000002UL| 0x00000004UL),.hwVersion=2.5,"
                                         ".fwVersion=0.0}");
    CK_MECHANISM_INFO mi{256, 256, 0};
    EXPECT_EQ(fmt::format("{}", mi), "CK_MECHANISM_INFO{.minKeySize=256,.maxKeySize=256,.flags=0()}");
    CK_TOKEN_INFO* none = nullptr;
    EXPECT_EQ(fmt::format("{}", ptr(none)), "<nullptr>");
    CK_ULONG n = 5;
    EXPECT_EQ(fmt::format("{}", ptr(&n)), "&5");
    EXPECT_EQ(fmt::format("{}", raw(nullptr)), "0x0");
    // The width in the format spec is parsed but has no effect on the output.
    EXPECT_EQ(fmt::format("{:>20}", v), "9.8") << "format options are accepted and ignored";
}

TEST(P11Formatters, MechanismParameters) {
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
    CK_BYTE iv[16] = {};
    struct Case {
        CK_MECHANISM m;
        std::string text;
    };
    // Known parameters print as numbers: CKM_SHA256 is 0x250, which is 592, and CKM_SHA_1 is
    // 0x220, which is 544; the MGF values 2 and 1 are CKG_MGF1_SHA256 and CKG_MGF1_SHA1. OAEP
    // prints only hashAlg and mgf.
    const std::vector<Case> cases = {
        {{CKM_SHA256_RSA_PKCS, nullptr, 0}, "CK_MECHANISM{.mechanism=CKM_SHA256_RSA_PKCS,.param=}"},
        {{CKM_AES_CBC, iv, 16}, "CK_MECHANISM{.mechanism=CKM_AES_CBC,.param=Params(16 bytes)}"},
        {{CKM_AES_CBC, iv, CK_UNAVAILABLE_INFORMATION}, "CK_MECHANISM{.mechanism=CKM_AES_CBC,.param=}"},
        {{CKM_RSA_PKCS_PSS, &pss, sizeof pss},
         "CK_MECHANISM{.mechanism=CKM_RSA_PKCS_PSS,.param=Params(.hashAlg=592, .mgf=2, .slen=32)}"},
        {{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep},
         "CK_MECHANISM{.mechanism=CKM_RSA_PKCS_OAEP,.param=Params(.hashAlg=544, .mgf=1)}"},
        // A parameter shorter than its structure is never read past its length.
        {{CKM_RSA_PKCS_PSS, &pss, 8}, "CK_MECHANISM{.mechanism=CKM_RSA_PKCS_PSS,.param=Params(8 bytes)}"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.m), c.text);
}

TEST(P11Formatters, Templates) {
    CK_ULONG cls = CKO_CERTIFICATE;
    CK_BYTE id[] = {0xAB};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id, 1}};
    EXPECT_EQ(fmt::format("{}", attrs(t, 2)),
              "ATTRS(2)[CK_ATTRIBUTE{CKA_CLASS=CKO_CERTIFICATE},CK_ATTRIBUTE{CKA_ID=[ab (hex)]}]");
    // A null pointer with a count of 3 prints the count with an empty list instead of reading
    // through the pointer.
    EXPECT_EQ(fmt::format("{}", attrs(nullptr, 3)), "ATTRS(3)[]");
    EXPECT_EQ(fmt::format("{}", attrs(t, 0)), "ATTRS(0)[]");
}

TEST(P11Formatters, SlotsAndSessions) {
    auto slot = std::make_shared<P11Slot>(3, std::make_shared<FakeToken>(), std::nullopt);
    auto session = std::make_shared<P11Session>(slot, P11Session::State::READ_WRITE);
    EXPECT_EQ(fmt::format("{}", session),
              "<shared_ptr>(P11Session(slot=<weak_ptr>(P11Slot(id=3, reader=[None])), rw=State::READ_WRITE))");
    // Once the last shared_ptr to the slot is gone, the session's weak_ptr has expired and prints
    // as null.
    slot.reset();
    EXPECT_EQ(fmt::format("{}", *session), "P11Session(slot=<weak_ptr>(null), rw=State::READ_WRITE)");
    EXPECT_EQ(fmt::format("{}", std::shared_ptr<P11Session>()), "<shared_ptr>(null)");
}

} // namespace
} // namespace og::p11test
