// What the entry points write to the log: parameter texts, exit texts and the catch-all.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_token.h"
#include "support/log_capture.h"
#include "p11/p11app.h"
#include "p11/pkcs11.h"

namespace og::p11test {
namespace {

// A token whose description cannot be read: the exception must not leave the module.
class BrokenToken : public FakeToken {
public:
    Info _info() const override { throw std::runtime_error("card gone"); }
};

bool has(const std::vector<std::string>& lines, const std::string& piece) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != l.npos; });
}

TEST(EntryLog, ParameterExitAndCatchAllTexts) {
    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID id = p11::app_instance()->add_token_slot(std::make_shared<BrokenToken>());
    (void)log.new_lines();

    // A list whose count is 0 has no first element to show.
    CK_SLOT_ID ids[1];
    CK_ULONG zero = 0;
    (void)C_GetSlotList(CK_FALSE, ids, &zero);
    auto lines = log.new_lines();
    EXPECT_TRUE(has(lines, "|C_GetSlotList tokenPresent=0,pSlotList=&<empty>,pulCount=&0,"));

    CK_TOKEN_INFO ti;
    EXPECT_EQ(C_GetTokenInfo(id, &ti), CKR_GENERAL_ERROR);
    lines = log.new_lines();
    auto exit_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("L_FUNC_EXIT") != l.npos && l.find("|C_GetTokenInfo ") != l.npos;
    });
    auto uncaught = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("L_ERROR") != l.npos && l.find("|C_GetTokenInfo Uncaught exception") != l.npos;
    });
    ASSERT_NE(exit_line, lines.end());
    ASSERT_NE(uncaught, lines.end());
    EXPECT_LT(exit_line, uncaught) << "the function's exit line comes first";

    EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    lines = log.new_lines();
    EXPECT_TRUE(has(lines, "|C_GetInfo pInfo=<nullptr>,"));
    EXPECT_TRUE(has(lines, "|C_GetInfo Returning: Ret(v=CKR_ARGUMENTS_BAD)"));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
