// Life-cycle detection of the T6200 card from the applet's PIN state and the CHUID.
#include <gtest/gtest.h>

#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

// Each row builds a fresh simulated card, adds its fault rules, runs detection and checks the life
// cycle; it also checks the log line when the row names one.
TEST_F(TessarineInproc, LifeCycleFromPinStateAndChuid) {
    struct Row {
        const char* name;
        const char* fixture;
        // Each rule answers a matching APDU with a fixed status word. In these rows, a VERIFY (INS
        // 20) answer of 6A88 goes with the uninitialised-PIN outcomes and 63C3 with the
        // initialised one; 6A82 and 6F00 to the CHUID read give a missing and an unreadable CHUID.
        std::vector<std::string> rules;
        LifeCycle expected;
        const char* line;  // empty: none expected
    } rows[] = {
        {"factory", "t6200-factory", {}, LifeCycle::MANUFACTURING,
         "CHUID object not found and PIN is not initialized, life cycle set to MANUFACTURING."},
        {"personalised", "t6200", {}, LifeCycle::PERSONALIZED, ""},
        {"pre_personalised", "t6200", {R"({"ins":"20","p2":"00","action":"sw","sw":"6A88"})"},
         LifeCycle::PRE_PERSONALIZED, ""},
        {"no_chuid_pin_set", "t6200",
         {R"({"ins":"20","p2":"00","action":"sw","sw":"63C3"})", R"({"ins":"CB","tag":"5FC102","action":"sw","sw":"6A82"})"},
         LifeCycle::PERSONALIZED, "CHUID object not found even though PIN is initialized, life cycle set to PERSONALIZED"},
        {"chuid_unreadable", "t6200",
         {R"({"ins":"20","p2":"00","action":"sw","sw":"6A88"})", R"({"ins":"CB","tag":"5FC102","action":"sw","sw":"6F00"})"},
         LifeCycle::PERSONALIZED, "Unexpected error reading CHUID object from card, setting life cycle to PERSONALIZED: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = t6200(r.fixture, false);
        ASSERT_TRUE(t);
        // The rules are added after the card is built, so the explicit detect_lifecycle call below
        // is what meets them.
        for (const auto& rule : r.rules) fault(rule);
        LogCapture log(registry, info_log());
        t->detect_lifecycle();
        EXPECT_EQ(t->_info().lifeCycle, r.expected);
        // Rows with an empty line check only the life cycle.
        if (*r.line) {
            EXPECT_TRUE(contains_line(messages(log), r.line));
        }
    }
}

} // namespace
} // namespace og::test
