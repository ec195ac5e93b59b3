// The simulator through the real pcscd and the vpcd driver: ATR, chained commands and long
// answers as the journal records them, card removal and re-insertion, and status words for
// malformed commands. Needs the harness's pcscd (scripts/harness.sh start).
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/simulator.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/journal.hpp"

namespace og::cardsim {
namespace {

using namespace std::chrono_literals;

using test::READER0;
using test::Simulator;

Bytes h(const std::string& hex) { return *from_hex(hex); }
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }
std::string fmt_sw(const Bytes& r) { return r.size() < 2 ? std::string() : to_hex(ByteView(r).last(2)); }

class CardsimPcscd : public ::testing::Test {
 protected:
  void SetUp() override {
    const LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_);
    ASSERT_EQ(rc, SCARD_S_SUCCESS) << "pcscd is not reachable (" << pcsc_stringify_error(rc)
                                   << "); start it with scripts/harness.sh start";
    ASSERT_EQ(wait_state(READER0, false, 10s) & SCARD_STATE_EMPTY, SCARD_STATE_EMPTY)
        << "reader \"" << READER0 << "\" is missing or occupied; the harness's pcscd provides it";
  }
  void TearDown() override {
    if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (ctx_) SCardReleaseContext(ctx_);
  }

  // Waits until the reader shows a card (or none), with an event counter other than
  // `not_counter` when given; returns the last event state (0 on timeout).
  DWORD wait_state(const char* reader, bool present, std::chrono::milliseconds timeout,
                   std::optional<DWORD> not_counter = std::nullopt) {
    SCARD_READERSTATE state{};
    state.szReader = reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const LONG rc = SCardGetStatusChange(ctx_, 200, &state, 1);
      if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) return 0;
      if (rc == SCARD_S_SUCCESS) {
        const DWORD ev = state.dwEventState;
        if (ev & SCARD_STATE_UNKNOWN) return 0;
        const bool counter_ok = !not_counter || (ev >> 16) != *not_counter;
        if (counter_ok && (present ? (ev & SCARD_STATE_PRESENT) : (ev & SCARD_STATE_EMPTY))) return ev;
        state.dwCurrentState = ev & ~SCARD_STATE_CHANGED;
      }
    }
    return 0;
  }

  // Exclusive, so that no other client's commands land in this card's journal meanwhile.
  void connect() {
    DWORD protocol = 0;
    LONG rc = SCARD_E_SHARING_VIOLATION;
    for (int i = 0; i < 50 && rc == SCARD_E_SHARING_VIOLATION; ++i) {
      rc = SCardConnect(ctx_, READER0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0, &card_, &protocol);
      if (rc == SCARD_E_SHARING_VIOLATION) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(rc, SCARD_S_SUCCESS) << pcsc_stringify_error(rc);
    protocol_ = protocol;
  }

  LONG transmit(const Bytes& cmd, Bytes& answer) {
    const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    answer.assign(600, 0);
    DWORD len = static_cast<DWORD>(answer.size());
    const LONG rc = SCardTransmit(card_, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr, answer.data(), &len);
    answer.resize(rc == SCARD_S_SUCCESS ? len : 0);
    return rc;
  }

  Bytes tx(const Bytes& cmd) {
    Bytes answer;
    EXPECT_EQ(transmit(cmd, answer), SCARD_S_SUCCESS) << to_hex(cmd);
    return answer;
  }

  SCARDCONTEXT ctx_ = 0;
  SCARDHANDLE card_ = 0;
  DWORD protocol_ = 0;
};

TEST_F(CardsimPcscd, AtrOfTheFixtureReachesPcscd) {
  Simulator sim("typical", 0);
  ASSERT_NE(wait_state(READER0, true, 10s), 0u) << "the simulated card never appeared";
  connect();
  // The vpcd driver answers SCardGetAttrib(SCARD_ATTR_ATR_STRING) with SCARD_E_UNSUPPORTED_FEATURE,
  // so the ATR is read with SCardStatus here.
  char name[200];
  DWORD name_len = sizeof name, state = 0, protocol = 0;
  Bytes atr(MAX_ATR_SIZE);
  DWORD len = static_cast<DWORD>(atr.size());
  ASSERT_EQ(SCardStatus(card_, name, &name_len, &state, &protocol, atr.data(), &len), SCARD_S_SUCCESS);
  atr.resize(len);
  EXPECT_EQ(to_hex(atr), to_hex(Card(resolve_fixture("typical")).atr()));
}

TEST_F(CardsimPcscd, ChainedCommandAndLongAnswerAsTheJournalShows) {
  Simulator sim("typical", 0);
  ASSERT_NE(wait_state(READER0, true, 10s), 0u);
  connect();
  ASSERT_EQ(sw_of(tx(h("00A404000BA00000030800001000010000"))), 0x9000);

  // 600 data bytes of PUT DATA in three pieces: FA and FA with CLA 10, then 64.
  Bytes body = h("5C035FC10353 82024F");
  for (size_t i = 0; i < 591; ++i) body.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(body.size(), 600u);
  for (size_t off = 0; off < body.size(); off += 250) {
    const size_t n = std::min<size_t>(250, body.size() - off);
    const bool last = off + n == body.size();
    Bytes cmd{static_cast<uint8_t>(last ? 0x00 : 0x10), 0xDB, 0x3F, 0xFF, static_cast<uint8_t>(n)};
    cmd.insert(cmd.end(), body.begin() + static_cast<std::ptrdiff_t>(off), body.begin() + static_cast<std::ptrdiff_t>(off + n));
    if (!last) cmd.push_back(0x00);
    ASSERT_EQ(sw_of(tx(cmd)), 0x9000);
  }

  // A 2 KB answer (the 2000-byte facial image object) through 61xx and GET RESPONSE.
  Bytes all;
  Bytes r = tx(h("00CB3FFF055C035FC10800"));
  all.insert(all.end(), r.begin(), r.end() - 2);
  while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
    r = tx(Bytes{0x00, 0xC0, 0x00, 0x00, r.back()});
    all.insert(all.end(), r.begin(), r.end() - 2);
  }
  ASSERT_EQ(sw_of(r), 0x9000);
  EXPECT_EQ(all.size(), 2004u);

  const auto journal = sim.journal();
  std::vector<std::string> puts, reads;
  for (const auto& e : journal) {
    if (e.command.size() < 5) continue;
    if (e.command[1] == 0xDB)
      puts.push_back(to_hex(Bytes(e.command.begin(), e.command.begin() + 5)) + "/" + fmt_sw(e.response));
    if (e.command[1] == 0xCB || e.command[1] == 0xC0)
      reads.push_back(to_hex(e.command).substr(0, 8) + "/" + fmt_sw(e.response));
  }
  EXPECT_EQ(puts, (std::vector<std::string>{"10DB3FFFFA/9000", "10DB3FFFFA/9000", "00DB3FFF64/9000"}));
  EXPECT_EQ(reads, (std::vector<std::string>{"00CB3FFF/6100", "00C00000/6100", "00C00000/6100", "00C00000/6100",
                                             "00C00000/6100", "00C00000/6100", "00C00000/61D4", "00C00000/9000"}));
}

TEST_F(CardsimPcscd, RemovalAndReinsertionAreACardChange) {
  Simulator sim("typical", 0);
  const DWORD inserted = wait_state(READER0, true, 10s);
  ASSERT_NE(inserted, 0u);
  sim.signal(SIGUSR1);  // the simulator closes its connection: card pulled out
  ASSERT_NE(wait_state(READER0, false, 10s), 0u) << "removal not seen";
  sim.signal(SIGUSR2);  // and connects again
  const DWORD again = wait_state(READER0, true, 10s);
  ASSERT_NE(again, 0u) << "re-insertion not seen";
  EXPECT_NE(again >> 16, inserted >> 16) << "the reader's event counter did not move";
  connect();
  EXPECT_EQ(sw_of(tx(h("00A404000BA00000030800001000010000"))), 0x9000);
}

TEST_F(CardsimPcscd, MalformedCommandsGetStatusWordsAndADropLooksLikeRemoval) {
  // pcscd polls card presence a few times a second: an absence much shorter than that can go unseen.
  Simulator sim("typical", 0, {"--fault", R"({"ins":"CA","p2":"45","action":"drop","times":1})", "--reinsert-ms", "1500"});
  const DWORD inserted = wait_state(READER0, true, 10s);
  ASSERT_NE(inserted, 0u);
  connect();
  const std::pair<const char*, uint16_t> cases[] = {
      {"00FE0000", 0x6D00},            // unknown instruction
      {"40CA004200", 0x6E00},          // unknown class
      {"00CB3FFF055C035F", 0x6700},    // Lc announces more than follows
      {"00CB3FFF00000300", 0x6700},    // extended Lc with a short body
      {"00C0000000", 0x6985},          // nothing to GET RESPONSE
      {"FFCA000000", 0x6E00},          // contact card: no UID
  };
  for (const auto& [hex, expected] : cases) EXPECT_EQ(sw_of(tx(h(hex))), expected) << hex;

  // vpcd reports a connection closed mid-command either as an error or as an empty answer.
  Bytes answer;
  const LONG rc = transmit(h("80CA004500"), answer);
  EXPECT_TRUE(rc != SCARD_S_SUCCESS || answer.size() < 2) << "the dropped command was answered: " << to_hex(answer);
  ASSERT_NE(wait_state(READER0, true, 10s, inserted >> 16), 0u) << "the card did not come back as a new card";
  SCardDisconnect(card_, SCARD_LEAVE_CARD);
  card_ = 0;
  connect();
  EXPECT_EQ(sw_of(tx(h("80CA004500"))), 0x9000);
}

}  // namespace
}  // namespace og::cardsim
