// A PKCS#11 application (og_p11_probe, a plain C program that loads the module with
// dlopen) that exits without C_Finalize, unloads the module, or forks, with logging on
// and the harness's pcscd with its two readers, a simulated card in one of them or none.
// Each run is a process of its own, so the module starts as in a fresh application; it
// must end with status 0 and no signal.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/pcsc.h"
#include "support/eventually.h"
#include "support/logging_registry.h"
#include "support/simulator.h"
#include "support/shell.h"

namespace og::p11test {
namespace {

using test::READER0;

using Run = test::CommandRun;

Run run(const std::string& cmd) { return test::run_command(cmd); }

// Whether the service sees a card in the reader.
bool card_in(const char* reader) {
    auto& be = platform::pcsc::backend();
    platform::pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != platform::pcsc::S_SUCCESS) return false;
    platform::pcsc::ReaderState st{reader, platform::pcsc::STATE_UNAWARE, 0, {}};
    auto rc = be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return (rc == platform::pcsc::S_SUCCESS || rc == platform::pcsc::E_TIMEOUT) &&
           (st.event_state & platform::pcsc::STATE_PRESENT);
}

struct Scenario {
    const char* name;
    const char* steps;  // og_p11_probe steps
};

const std::vector<Scenario> scenarios = {
    {"exit without C_Finalize", "init list exit"},
    {"unload, then exit", "init list dlclose exit"},
    // A call before C_Initialize, then fork: the child initialises, lists and exits.
    {"fork before initialising", "list fork init list exit"},
    {"fork before initialising, the child unloads", "list fork init list dlclose exit"},
    // The child of an initialised parent starts uninitialised; the parent goes on.
    {"fork while initialised", "init list fork list init list exit"},
    {"fork while initialised, the child finalises", "init list fork init list final exit"},
};

class ProcessExit : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) sim_ = std::make_unique<test::Simulator>("typical", 0);
        ASSERT_TRUE(test::eventually([&] { return card_in(READER0) == GetParam(); }))
            << (GetParam() ? "the simulated card did not reach " : "a card stays in ") << READER0;
    }
    void TearDown() override { sim_.reset(); }

    std::unique_ptr<test::Simulator> sim_;
};

TEST_P(ProcessExit, EndsCleanlyWithLoggingOn) {
    for (const auto& sc : scenarios) {
        test::LoggingRegistry logs(1);
        auto r = run(logs.env() + " " OG_BUILD_DIR "/og_p11_probe " OG_BUILD_DIR "/libtessarine-pkcs11.so " +
                     sc.steps);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << sc.name << ": status " << r.status << "\n"
            << r.out;
        auto files = logs.log_files();
        EXPECT_FALSE(files.empty()) << sc.name << ": nothing logged";
        // A forked child logs into a file of its own, named with its process id, and
        // its lines go nowhere else.
        std::smatch m;
        if (!std::regex_search(r.out, m, std::regex("child ([0-9]+) status"))) continue;
        const std::string child = m[1];
        bool own_file = false;
        for (const auto& [name, text] : files) {
            const bool childs = name.ends_with("-" + child + ".log");
            if (childs) own_file = text.find("|C_Initialize Returning: Ret(v=CKR_OK)") != std::string::npos;
            else
                EXPECT_EQ(text.find("|PID=" + child + "|"), std::string::npos)
                    << sc.name << ": the child's lines in " << name;
        }
        EXPECT_TRUE(own_file) << sc.name << ": no log file of child " << child;
    }
}

INSTANTIATE_TEST_SUITE_P(CardInReader, ProcessExit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithCard" : "WithoutCard"; });

} // namespace
} // namespace og::p11test
