// The T4100 card through the machine's pcscd: the production module showing a T6200 and a
// T4100 token side by side to pkcs11-tool, and the generation-3 logins (fixed challenge,
// long PINs) against og-cardsim's own implementation of the card.
#include <gtest/gtest.h>

#include <chrono>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "platform/pcsc.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/logging_registry.h"
#include "support/shell.h"
#include "support/simulator.h"
#include "support/temp_registry.h"

namespace og::test {
namespace {

using namespace std::chrono_literals;
namespace pcsc = platform::pcsc;
using PO = piv::Object;

const std::string MODULE = OG_BUILD_DIR "/libtessarine-pkcs11.so";

bool present(const char* reader) {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{reader, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

class T4100Pcscd : public ::testing::Test {
protected:
    // The fixture in reader 1 (and, when given, another one in reader 0).
    void start(const std::string& fixture1, const std::string& fixture0 = "") {
        ASSERT_TRUE(eventually([] { return !present(READER0) && !present(READER1); }, 30s));
        if (!fixture0.empty()) {
            sim0 = std::make_unique<Simulator>(fixture0, 0);
            ASSERT_TRUE(sim0->started());
            ASSERT_TRUE(eventually([] { return present(READER0); }, 30s));
        }
        sim1 = std::make_unique<Simulator>(fixture1, 1);
        ASSERT_TRUE(sim1->started());
        ASSERT_TRUE(eventually([] { return present(READER1); }, 30s));
    }
    void TearDown() override {
        rdr.reset();
        if (sim1) sim1->stop();
        if (sim0) sim0->stop();
        (void)eventually([] { return !present(READER0) && !present(READER1); }, 5s);
    }
    std::shared_ptr<SCReader> reader() {
        if (rdr) return rdr;
        auto all = SCReader::get_all_readers();
        if (all)
            for (auto& r : *all)
                if (r->name() == READER1) rdr = r;
        return rdr;
    }
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        for (const auto& c : sim1->commands()) out.push_back(hex_encode(Bytes(c.begin(), c.end())));
        return out;
    }

    TempRegistry registry{"og-t4100-pcscd"};
    std::unique_ptr<Simulator> sim0, sim1;
    std::shared_ptr<SCReader> rdr;
};

TEST_F(T4100Pcscd, ModuleShowsTheT6200AndTheT4100Token) {
    LoggingRegistry reg{5};
    start("t4100", "t6200");
    std::string slots;
    (void)eventually([&] {
        slots = command_output(reg.env() + " pkcs11-tool --module " + MODULE + " --list-slots");
        return slots.find("Orvane T4100 Test Card") != std::string::npos &&
               slots.find("Orvane T6200 Test Card") != std::string::npos;
    }, 30s);
    EXPECT_NE(slots.find("Orvane T6200 Test Card"), std::string::npos) << slots;
    const auto second = slots.find("Orvane T4100 Test Card");
    ASSERT_NE(second, std::string::npos) << slots;
    EXPECT_LT(slots.find("Orvane T6200 Test Card"), second) << slots;
    const std::string t4100_part = slots.substr(second);
    EXPECT_NE(t4100_part.find("2a864886fc6b0312"), std::string::npos) << slots;
    EXPECT_NE(t4100_part.find("token initialized"), std::string::npos) << slots;
    EXPECT_NE(t4100_part.find("PIN initialized"), std::string::npos) << slots;
    const std::string mechanisms =
        command_output(reg.env() + " pkcs11-tool --module " + MODULE + " --list-mechanisms --slot-index 1");
    EXPECT_NE(mechanisms.find("keySize={256,384}"), std::string::npos) << mechanisms;
    EXPECT_NE(mechanisms.find("keySize={2048,2048}"), std::string::npos) << mechanisms;
    EXPECT_EQ(mechanisms.find("1024"), std::string::npos) << mechanisms;
    EXPECT_NE(reg.all_logs().find("Found Orvane Applet V3: [1003 (hex)]"), std::string::npos);
}

TEST_F(T4100Pcscd, GenerationThreeLogins) {
    struct Row {
        const char* fixture;
        int role;
        AuthData auth;
    } rows[] = {
        {"t4100", static_cast<int>(PO::APPLICATION_PIN), AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}},
        {"t4100-managed", static_cast<int>(PO::APPLICATION_PIN),
         AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}},
        {"t4100-longpin", static_cast<int>(PO::APPLICATION_PIN),
         AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}}},
        {"t4100-managed", static_cast<int>(PO::ADMINISTRATION_KEY),
         AuthData{AuthData::Type::SYMMETRIC_KEY, Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fixture) + " " + std::to_string(r.role));
        start(r.fixture);
        {
            auto t = std::dynamic_pointer_cast<T4100Card>(TessarineCard::create(reader()));
            ASSERT_TRUE(t);
            (void)t->objects();
            const Role role = t->role_from_id(r.role);
            auto result = role.authenticate(r.auth);
            EXPECT_TRUE(result) << result.error().message;
            auto logged_in = role.is_authenticated();
            ASSERT_TRUE(logged_in);
            EXPECT_TRUE(*logged_in);
        }
        TearDown();
    }
}

} // namespace
} // namespace og::test
