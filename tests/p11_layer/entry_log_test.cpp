// What the entry points write to the log: parameter texts, exit texts and the catch-all.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fake_token.h"
#include "support/log_capture.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"

namespace og::p11test {
namespace {

// A token whose description cannot be read: the exception must not leave the module.
class BrokenToken : public FakeToken {
public:
    // Any query of the token description throws. C_GetTokenInfo must turn that into
    // CKR_GENERAL_ERROR and log it rather than let the exception out.
    Info _info() const override { throw std::runtime_error("card gone"); }
};

// True if any line contains `piece` as a substring.
bool has(const std::vector<std::string>& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != l.npos; });
}

TEST(EntryLog, ParameterExitAndCatchAllTexts) {
    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The new lines are drained right after this, so each check below sees only the lines its own
    // call wrote.
    CK_SLOT_ID id = p11::app_instance()->add_token_slot(std::make_shared<BrokenToken>());
    (void)log.new_lines();

    // An output list shows its address only; the count that goes with it is the
    // list's size, an input, and the count written comes after the call.
    CK_SLOT_ID ids[1];
    // A count of 0 with one slot present gives CKR_BUFFER_TOO_SMALL. The count is set to 1, which
    // the exit text reports.
    CK_ULONG zero = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &zero), CKR_BUFFER_TOO_SMALL);
    auto lines = log.new_lines();
    EXPECT_TRUE(has(lines, fmt::format("|C_GetSlotList tokenPresent=0,pSlotList={},pulCount=&0,",
                                       fmt::ptr(static_cast<void*>(ids)))));
    EXPECT_TRUE(has(lines, "|C_GetSlotList Returning with pulCount=1"));

    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(id, &ti), CKR_GENERAL_ERROR);
    lines = log.new_lines();
    auto exit_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("L_FUNC_EXIT") != l.npos && l.find("|C_GetTokenInfo ") != l.npos;
    });
    auto uncaught = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("L_ERROR") != l.npos && l.find("|C_GetTokenInfo Uncaught exception") != l.npos;
    });
    // Both lines must exist, and the exit line must be logged before the catch-all error line.
    ASSERT_NE(exit_line, lines.end());
    ASSERT_NE(uncaught, lines.end());
    EXPECT_LT(exit_line, uncaught) << "the function's exit line comes first";

    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    lines = log.new_lines();
    EXPECT_TRUE(has(lines, "|C_GetInfo pInfo=<nullptr>,"));
    EXPECT_TRUE(has(lines, "|C_GetInfo Returning: Ret(v=CKR_ARGUMENTS_BAD)"));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

// What an application hands over for output holds what it held before (here a marker
// text standing for an old secret): no log line may show it, neither at entry nor after
// a call that failed and wrote nothing. What the call wrote is logged after the call.
TEST(EntryLog, OutputBuffersAreLoggedOnlyAfterTheCallWroteThem) {
    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto token = std::make_shared<FakeToken>();
    token->info_value.label = "Marker Token";
    token->info_value.lifeCycle = LifeCycle::PERSONALIZED;
    // One RSA-2048 signing mechanism. The module reports it as the three mechanism types that the
    // C_GetMechanismList case expects.
    token->info_value.mechanisms = {
        mech(crypto::Alg::RSA_2048, 256, USAGE_SIGN, crypto::Padding::RSASSA_PKCS_15, crypto::Hash::SHA_256)};
    const CK_SLOT_ID id = p11::app_instance()->add_token_slot(token);
    (void)log.new_lines();

    // The marker repeats across every byte of each output buffer before each call. Any log line
    // that reads an output before it was written would then show it.
    static constexpr char MARKER[] = "OLD-PIN-4711-SECRET";
    auto fill = [](void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) static_cast<char*>(p)[i] = MARKER[i % (sizeof MARKER - 1)];
    };
    CK_ULONG marker_number;
    // The number's decimal text is searched for too, so a count or handle logged before it was
    // written would be caught.
    fill(&marker_number, sizeof marker_number);

    CK_INFO info;
    CK_SLOT_INFO slot_info;
    CK_TOKEN_INFO token_info;
    CK_MECHANISM_INFO mech_info;
    CK_SLOT_ID slots[8];
    CK_MECHANISM_TYPE mechs[64];
    CK_ULONG count;
    CK_SLOT_ID event_slot;
    CK_SESSION_HANDLE session;
    CK_BYTE data[4] = {1, 2, 3, 4}, digest[32];
    struct Call {
        const char* what;
        std::function<CK_RV()> run;
        CK_RV expected;
        const char* written;  // the line after the call, or null when nothing is written
    };
    // Each call gives its name, the call itself, the expected code, and the text of its "Returning
    // with" line. Null means the call writes nothing, so no such line may appear.
    const std::vector<Call> calls = {
        {"C_GetInfo", [&] { return C_GetInfo(&info); }, CKR_OK, "|C_GetInfo Returning with pInfo=CK_INFO{"},
        {"C_GetSlotInfo", [&] { return C_GetSlotInfo(id, &slot_info); }, CKR_OK,
         "Returning with pInfo=CK_SLOT_INFO{.slotDescription=Marker Token "},
        {"C_GetSlotInfo of no slot", [&] { return C_GetSlotInfo(99, &slot_info); }, CKR_SLOT_ID_INVALID, nullptr},
        {"C_GetTokenInfo", [&] { return C_GetTokenInfo(id, &token_info); }, CKR_OK,
         "Returning with pInfo=CK_TOKEN_INFO{.label=Marker Token "},
        {"C_GetMechanismInfo", [&] { return C_GetMechanismInfo(id, CKM_RSA_PKCS, &mech_info); }, CKR_OK,
         "|C_GetMechanismInfo Returning with pInfo=CK_MECHANISM_INFO{"},
        {"C_GetSlotList count", [&] { return C_GetSlotList(CK_FALSE, nullptr, &count); }, CKR_OK,
         "|C_GetSlotList Returning with pulCount="},
        {"C_GetSlotList ids",
         [&] {
             // The count is both the capacity going in and the number written coming out, so it is
             // set just before the call.
             count = 8;
             return C_GetSlotList(CK_FALSE, slots, &count);
         },
         CKR_OK, "|C_GetSlotList Returning with pSlotList=["},
        {"C_GetMechanismList count", [&] { return C_GetMechanismList(id, nullptr, &count); }, CKR_OK,
         "|C_GetMechanismList Returning with pulCount="},
        {"C_GetMechanismList types",
         [&] {
             count = 64;
             return C_GetMechanismList(id, mechs, &count);
         },
         CKR_OK, "|C_GetMechanismList Returning with pMechanismList=[0, 1, 64],pulCount=3"},
        {"C_WaitForSlotEvent", [&] { return C_WaitForSlotEvent(0, &event_slot, nullptr); },
         CKR_FUNCTION_NOT_SUPPORTED, nullptr},
        {"C_OpenSession", [&] { return C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &session); }, CKR_OK,
         "|C_OpenSession Returning with phSession="},
        {"C_Digest length", [&] { return C_Digest(999, data, 4, nullptr, &count); }, CKR_SESSION_HANDLE_INVALID,
         nullptr},
        {"C_Digest buffer",
         [&] {
             count = sizeof digest;
             return C_Digest(999, data, 4, digest, &count);
         },
         CKR_SESSION_HANDLE_INVALID, nullptr},
    };
    // Every output buffer is refilled with the marker before each call, so earlier calls' real
    // values cannot hide a leak.
    for (const auto& call : calls) {
        for (auto [p, n] : std::initializer_list<std::pair<void*, size_t>>{
                 {&info, sizeof info}, {&slot_info, sizeof slot_info}, {&token_info, sizeof token_info},
                 {&mech_info, sizeof mech_info}, {slots, sizeof slots}, {mechs, sizeof mechs}, {&count, sizeof count},
                 {&event_slot, sizeof event_slot}, {&session, sizeof session}, {digest, sizeof digest}})
            fill(p, n);
        EXPECT_EQ(call.run(), call.expected) << call.what;
        auto lines = log.new_lines();
        ASSERT_FALSE(lines.empty()) << call.what;
        for (const auto& l : lines) {
            EXPECT_EQ(l.find("OLD-PIN"), l.npos) << call.what << ": " << l;
            EXPECT_EQ(l.find(std::to_string(marker_number)), l.npos) << call.what << ": " << l;
        }
        // The entry point's own entry line is the first: no record text in it.
        auto entry = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("L_FUNC_ENTRY") != l.npos; });
        ASSERT_NE(entry, lines.end()) << call.what;
        // "=CK_" would mean a record was printed at entry, while it still holds only the marker.
        EXPECT_EQ(entry->find("=CK_"), entry->npos) << call.what << ": " << *entry;
        auto written = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("Returning with ") != l.npos;
        });
        if (!call.written) {
            EXPECT_EQ(written, lines.end()) << call.what << ": " << *written;
            continue;
        }
        ASSERT_NE(written, lines.end()) << call.what;
        EXPECT_NE(written->find(call.written), written->npos) << call.what << ": " << *written;
        // The entry point's own exit line is the last.
        auto exit_line = std::find_if(lines.rbegin(), lines.rend(),
                                      [](const std::string& l) { return l.find("L_FUNC_EXIT") != l.npos; });
        ASSERT_NE(exit_line, lines.rend()) << call.what;
        // `exit_line.base() - 1` turns the reverse iterator back into a forward iterator at the
        // same line, so the two positions can be compared.
        EXPECT_LT(written, exit_line.base() - 1) << call.what << ": the outputs come before the exit line";
    }
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
