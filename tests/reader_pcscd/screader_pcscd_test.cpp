// SCReader and the smart-card base through the machine's pcscd, with og-cardsim in the
// vpcd reader "Virtual PCD 00 00".
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "middleware/reader/screader.h"
#include "middleware/cards/token_sc.h"
#include "platform/registry.h"
#include "support/eventually.h"
#include "support/bytes.h"
#include "support/simulator.h"
#include "support/temp_registry.h"

namespace og::test {
namespace {

namespace pcsc = platform::pcsc;
namespace reg = platform::registry;
using namespace std::chrono_literals;

const Bytes PIV_AID = unhex("a000000308000010000100");

// The card state of reader 0 as pcscd reports it.
uint32_t reader_state(const char* name) {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return 0;
    pcsc::ReaderState st{name, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state;
}

bool reader0_holds_card() { return reader_state(READER0) & pcsc::STATE_PRESENT; }

// og-cardsim with the "typical" card in reader 0, and in the reader before the test goes on.
class CardInReader0 {
public:
    explicit CardInReader0(const std::vector<std::string>& extra = {})
        : vacant_(vacate(30s)), sim_("typical", 0, extra), present_(eventually(reader0_holds_card)) {}
    ~CardInReader0() {
        sim_.stop();
        vacate(5s);
    }
    bool ready() const { return sim_.started() && present_; }
    void signal(int sig) const { sim_.signal(sig); }
    std::vector<Bytes> commands() const { return sim_.commands(); }

private:
    // Another simulator may still be leaving the reader.
    static bool vacate(std::chrono::milliseconds limit) {
        return eventually([] { return !reader0_holds_card(); }, limit);
    }

    bool vacant_;  // waited for before the simulator starts
    Simulator sim_;
    bool present_;
};

class ReaderPcscd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string cmd = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh start >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
    }
    // Reader 0 with its contactless probe (which goes out with a reader's first
    // transaction) done, so that a test sees the commands of its own.
    static std::shared_ptr<SCReader> reader0() {
        auto all = SCReader::get_all_readers();
        if (!all) return nullptr;
        for (auto& r : *all)
            if (r->name() == READER0) {
                (void)r->contactless();
                return r;
            }
        return nullptr;
    }
    TempRegistry registry_{"og-reader-reg"};
};

TEST_F(ReaderPcscd, ExchangesWithChainingThroughPcscd) {
    CardInReader0 sim({"--fault", R"({"ins":"CB","tag":"5FC102","action":"wrong_le"})"});
    ASSERT_TRUE(sim.ready()) << "og-cardsim did not come up in " << READER0;
    auto r = reader0();
    ASSERT_TRUE(r);
    auto atr = r->atr();
    ASSERT_TRUE(atr) << atr.error().message << " " << atr.error().scard_code;
    EXPECT_EQ(*atr, unhex("3b88810150494f47534d303106"));

    ASSERT_TRUE(r->begin_transaction());
    ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));
    size_t before = sim.commands().size();
    auto cert = r->transmit(APDU(0x00, 0xCB, 0x3F, 0xFF, unhex("5c035fc10a"), 256));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->second, CardStatus(0x9000));
    EXPECT_GT(cert->first.size(), 256u);
    auto cmds = sim.commands();
    ASSERT_GE(cmds.size(), before + 2);
    EXPECT_EQ(cmds[before], unhex("00cb3fff055c035fc10a00"));
    EXPECT_EQ(Bytes(cmds[before + 1].begin(), cmds[before + 1].begin() + 4), unhex("00c00000"));

    before = cmds.size();
    auto chuid = r->transmit(APDU(0x00, 0xCB, 0x3F, 0xFF, unhex("5c035fc102"), 256));
    ASSERT_TRUE(chuid);
    EXPECT_EQ(chuid->second, CardStatus(0x9000));
    cmds = sim.commands();
    ASSERT_EQ(cmds.size(), before + 2);
    EXPECT_EQ(cmds[before], unhex("00cb3fff055c035fc10200"));
    EXPECT_EQ(Bytes(cmds[before + 1].begin(), cmds[before + 1].end() - 1), unhex("00cb3fff055c035fc102"));
    EXPECT_EQ(cmds[before + 1].back(), chuid->first.size());

    before = cmds.size();
    Bytes body = unhex("5c035fc1055381fc");
    body.resize(600, 0x33);
    (void)r->transmit(APDU(0x00, 0xDB, 0x3F, 0xFF, body, 0));
    cmds = sim.commands();
    ASSERT_EQ(cmds.size(), before + 3);
    EXPECT_EQ(cmds[before][0], 0x10);
    EXPECT_EQ(cmds[before + 1][0], 0x10);
    EXPECT_EQ(cmds[before + 2][0], 0x00);
    EXPECT_EQ(cmds[before][4], 250);
    EXPECT_EQ(cmds[before + 2][4], 100);
    ASSERT_TRUE(r->end_transaction());
}

TEST_F(ReaderPcscd, SmartCardIdentityAndSelectionCache) {
    CardInReader0 sim;
    ASSERT_TRUE(sim.ready());
    auto r = reader0();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->begin_transaction());
    size_t before = sim.commands().size();
    auto sc = std::make_shared<SmartCard>(r, Token::Info{});
    EXPECT_EQ(sc->info.serial_number, unhex("2a864886fc6b03123401020304"));
    EXPECT_EQ(sc->info.uuid, "f2c68823-73d2-fade-7b0f-105d6e1768c9");
    auto cmds = sim.commands();
    EXPECT_EQ(std::vector<Bytes>(cmds.begin() + before, cmds.end()),
              (std::vector<Bytes>{unhex("00a4040007a000000003000000"), unhex("80ca006600"), unhex("80ca004200"),
                                  unhex("80ca004500"), unhex("80ca9f7f00")}));
    before = cmds.size();
    ASSERT_TRUE(sc->select_app(PIV_AID));
    ASSERT_TRUE(sc->select_app(PIV_AID));
    EXPECT_EQ(sim.commands().size(), before + 1);
    ASSERT_TRUE(r->end_transaction());
    EXPECT_EQ(nlohmann::json::parse(sc->diagnostics())["reader"], READER0);
}

TEST_F(ReaderPcscd, CardRemovalAndBlacklist) {
    CardInReader0 sim;
    ASSERT_TRUE(sim.ready());
    auto r = reader0();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ensure_connected());
    EXPECT_FALSE(*r->content_changed());
    sim.signal(SIGUSR1);
    ASSERT_TRUE(eventually([] { return reader_state(READER0) & pcsc::STATE_EMPTY; }));
    sim.signal(SIGUSR2);
    ASSERT_TRUE(eventually([] { return reader_state(READER0) & pcsc::STATE_PRESENT; }));
    EXPECT_TRUE(*r->content_changed());
    EXPECT_FALSE(*r->content_changed());
    EXPECT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, PIV_AID, 256)));

    auto key = reg::create_key(reg::Hive::MACHINE,
                               "SOFTWARE\\Policies\\Orvane Global\\Quillmark\\CommunicationProvider\\ReaderBlackList")
                   .value();
    ASSERT_TRUE(key.write_dword(READER1, 1));
    auto all = SCReader::get_all_readers();
    ASSERT_TRUE(all);
    bool saw0 = false;
    for (auto& rd : *all) {
        EXPECT_NE(rd->name(), READER1);
        saw0 |= rd->name() == READER0;
    }
    EXPECT_TRUE(saw0);
}

// A look at a reader without waiting answers as pcsc-lite's own zero-timeout call does (which
// the backend avoids, since it waits out a millisecond whenever nothing changed): TIMEOUT for
// the state as it is, SUCCESS and CHANGED for a state the reader has left, same flags.
TEST_F(ReaderPcscd, ZeroTimeoutLookAnswersAsTheService) {
    CardInReader0 sim;
    ASSERT_TRUE(sim.ready());
    const uint32_t now = reader_state(READER0) & ~pcsc::STATE_CHANGED;
    struct Case {
        const char* name;
        uint32_t current;
    };
    const Case cases[] = {{"unaware", 0},
                          {"as it is", now},
                          {"another event count", now + 0x10000},
                          {"no event count", now & 0xFFFF},
                          {"empty reader", (now & 0xFFFF0000) | SCARD_STATE_EMPTY}};
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    ASSERT_EQ(be.establish_context(ctx), pcsc::S_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc::ReaderState ours{READER0, c.current, 0, {}};
        const pcsc::Code rc = be.get_status_change(ctx, 0, std::span(&ours, 1));
        SCARD_READERSTATE theirs{};
        theirs.szReader = READER0;
        theirs.dwCurrentState = c.current;
        const LONG expected = SCardGetStatusChange(static_cast<SCARDCONTEXT>(ctx), 0, &theirs, 1);
        EXPECT_EQ(rc, static_cast<pcsc::Code>(expected));
        EXPECT_EQ(ours.event_state, static_cast<uint32_t>(theirs.dwEventState));
    }
    (void)be.release_context(ctx);
}

TEST_F(ReaderPcscd, TwoThreadsWithNestedTransactions) {
    CardInReader0 sim;
    ASSERT_TRUE(sim.ready());
    auto r = reader0();
    ASSERT_TRUE(r);
    size_t before = sim.commands().size();
    constexpr int ROUNDS = 10, PER_TXN = 3;
    auto worker = [&](uint8_t who) {
        for (int round = 0; round < ROUNDS; ++round) {
            ASSERT_TRUE(r->begin_transaction());
            ASSERT_TRUE(r->begin_transaction());
            for (int i = 0; i < PER_TXN; ++i)
                ASSERT_TRUE(r->transmit(APDU(0x00, 0xA4, 0x04, 0x00, Bytes{0xF0, who, uint8_t(round), uint8_t(i)}, 256)));
            ASSERT_TRUE(r->end_transaction());
            ASSERT_TRUE(r->end_transaction());
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    auto all = sim.commands();
    std::vector<Bytes> cmds(all.begin() + before, all.end());
    ASSERT_EQ(cmds.size(), size_t(2 * ROUNDS * PER_TXN));
    for (size_t i = 0; i < cmds.size(); i += PER_TXN)
        for (int k = 0; k < PER_TXN; ++k) {
            EXPECT_EQ(cmds[i + k][6], cmds[i][6]) << "interleaved at " << i + k;
            EXPECT_EQ(cmds[i + k][8], k);
        }
}

} // namespace
} // namespace og::test
