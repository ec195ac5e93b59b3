// The Tessarine family through the machine's pcscd: detection over fixtures and fault
// rules, login and warm loading against the card's journal, and the production module
// showing the T6200 token to pkcs11-tool.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t6200.h"
#include "platform/pcsc.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/temp_registry.h"
#include "support/logging_registry.h"
#include "support/shell.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pcsc = platform::pcsc;
using PO = piv::Object;

bool reader0_present() {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{READER0, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

std::vector<std::string> messages(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.new_lines()) out.push_back(message_of(l));
    return out;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class TessarinePcscd : public ::testing::Test {
protected:
    void start(const std::string& fixture, const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(eventually([] { return !reader0_present(); }, 30s));
        sim = std::make_unique<Simulator>(fixture, 0, extra);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(eventually(reader0_present, 30s));
    }
    void TearDown() override {
        rdr.reset();
        if (sim) sim->stop();
        (void)eventually([] { return !reader0_present(); }, 5s);
    }
    std::shared_ptr<SCReader> reader() {
        if (rdr) return rdr;
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER0) rdr = r;
        return rdr;
    }
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& c : sim->commands()) out.push_back(hex_encode(Bytes(c.begin(), c.end())));
        return out;
    }
    size_t count_since(size_t mark, const std::string& prefix) {
        auto all = commands();
        size_t n = 0;
        for (size_t i = mark; i < all.size(); ++i) n += all[i].rfind(prefix, 0) == 0;
        return n;
    }

    TempRegistry registry{"og-tess-pcscd"};
    std::unique_ptr<Simulator> sim;
    std::shared_ptr<SCReader> rdr;
};

TEST_F(TessarinePcscd, DetectionOverFixturesAndFaults) {
    struct Row {
        const char* fixture;
        const char* fault;
        const char* card_class;  // empty: no card
        const char* line;
    } rows[] = {
        {"t6200", "", "class og::T6200Card", "Found Orvane Applet V4: [1004 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","times":1,"action":"answer","answer":"6F07A50501031004FF"})",
         "class og::T6200Card", "Found Orvane Applet V4: [1004ff (hex)]"},
        {"t4100", "", "class og::T4100Card", "Found Orvane Applet V3: [1003 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F06A50401021005"})", "",
         "Unknown applet: [1005 (hex)]"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})", "",
         "Error selecting ACA: ECardStatus::OBJECT_NOT_FOUND"},
        {"t6200", R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F04A5020200"})", "",
         "Error parsing response: "},
        {"typical", "", "", "Error selecting ACA: "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + r.fault);
        LogCapture log(registry, LogOptions{1 << 26, 3, 5});
        std::vector<std::string> extra;
        if (*r.fault) extra = {"--fault", r.fault};
        start(r.fixture, extra);
        auto token = TessarineCard::create(reader());
        EXPECT_EQ(token ? std::string(token->_class_name()) : std::string(), r.card_class);
        EXPECT_TRUE(contains_line(messages(log), r.line));
        token.reset();
        TearDown();
    }
}

TEST_F(TessarinePcscd, LoginAndWarmLoad) {
    start("t6200");
    {
        auto cold = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
        ASSERT_TRUE(cold);
        (void)cold->objects();
        const Role user = cold->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
        const size_t mark = commands().size();
        ASSERT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}));
        EXPECT_EQ(count_since(mark, "0020000006313233343536"), 1u);
        EXPECT_EQ(count_since(mark, "00200080083132333435" "36ffff"), 1u);
        auto in = user.is_authenticated();
        ASSERT_TRUE(in);
        EXPECT_TRUE(*in);
    }
    LogCapture log(registry, LogOptions{1 << 26, 3, 5});
    const size_t mark = commands().size();
    auto warm = std::dynamic_pointer_cast<T6200Card>(TessarineCard::create(reader()));
    ASSERT_TRUE(warm);
    (void)warm->objects();
    EXPECT_TRUE(contains_line(messages(log), "Have cached PIV data"));
    EXPECT_EQ(count_since(mark, "80560000"), 0u);
    EXPECT_EQ(count_since(mark, "00cb3fff055c035fc105"), 0u);
}

std::string run(const std::string& cmd) { return test::command_output(cmd); }

// pkcs11-tool's processes log at full verbosity into the tree of this registry.
using ToolRegistry = test::LoggingRegistry;

const std::string MODULE = OG_BUILD_DIR "/libtessarine-pkcs11.so";

TEST_F(TessarinePcscd, ModuleShowsTheT6200Token) {
    struct Row {
        const char* fixture;
        bool token_initialized;
        bool pin_initialized;
    } rows[] = {{"t6200", true, true}, {"t6200-factory", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fixture);
        ToolRegistry reg{5};
        start(r.fixture);
        std::string slots;
        (void)eventually([&] {
            slots = run(reg.env() + " pkcs11-tool --module " + MODULE + " -L");
            return slots.find("token label") != std::string::npos ||
                   slots.find("token state:   uninitialized") != std::string::npos;
        }, 30s);
        if (r.token_initialized) {
            EXPECT_NE(slots.find("token initialized"), std::string::npos) << slots;
        }
        if (r.fixture == std::string("t6200")) {
            EXPECT_NE(slots.find("Orvane T6200 Test Card"), std::string::npos) << slots;
            EXPECT_NE(slots.find("PIN initialized"), std::string::npos) << slots;
        }
        if (!r.token_initialized) {
            EXPECT_EQ(slots.find("token initialized"), std::string::npos) << slots;
            EXPECT_EQ(slots.find("PIN initialized"), std::string::npos) << slots;
        }
        const std::string mechanisms = run(reg.env() + " pkcs11-tool --module " + MODULE + " -M");
        EXPECT_NE(mechanisms.find("ECDSA, keySize={256,384}"), std::string::npos) << mechanisms;
        EXPECT_NE(mechanisms.find("keySize={2048,4096}"), std::string::npos) << mechanisms;
        EXPECT_EQ(mechanisms.find("1024"), std::string::npos) << mechanisms;
        EXPECT_NE(reg.all_logs().find("Found Orvane Applet V4: [1004 (hex)]"), std::string::npos);
        TearDown();
    }
}

} // namespace
} // namespace og::test
