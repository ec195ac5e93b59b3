// The 2.7-generation fixtures load, their saved state reads back as the same state, and the
// card built from them answers as its fixture says, driven in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/cardsim/card.hpp"
#include "tools/cardsim/gscis/gscis_state.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {
namespace {

// Loads every 2.7-generation fixture and checks that its saved JSON state reads back unchanged and
// that no two fixtures share a CPLC. It then drives Card objects built from the t52 and t52-piv
// fixtures with command APDUs. The helpers turn hex into bytes, pull the status word and send a
// command list in order on one card, so selections and PIN state carry from each command to the
// next. Fault rules are added to a card before its first command. The tests check the last R-APDU,
// or one answer picked by index, against what the fixture holds.
Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }
// The last two bytes read big-endian, or 0 for an answer too short to hold a status word, such as
// an empty reply.
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }

// The CPLC test needs each name here to load a card with its own serial.
const char* const FIXTURES[] = {"t52",         "t52-piv",      "t52-static",    "t52-managed", "t52-factory",
                                "t52-negative", "dadi27",      "dadi27-unlock", "dadi27-none"};

TEST(GscisFixtures, EveryFixtureLoadsAndItsStateRoundTrips) {
  for (const char* name : FIXTURES) {
    SCOPED_TRACE(name);
    const CardState state = load_fixture(resolve_fixture(name));
    ASSERT_NE(state.applet<GscisState>(), nullptr);
    const nlohmann::json saved = state_to_json(state);
    // The saved JSON is read back with the fixture's directory, and the check compares JSON with
    // JSON rather than the states themselves.
    const CardState again = state_from_json(saved, resolve_fixture(name).parent_path());
    EXPECT_EQ(state_to_json(again), saved);
  }
}

TEST(GscisFixtures, EveryCardHasItsOwnSerial) {
  std::set<std::string> cplc;
  // Equal CPLC strings collapse in the set, so its size equals the fixture count only if all of
  // them differ.
  for (const char* name : FIXTURES) cplc.insert(state_to_json(load_fixture(resolve_fixture(name))).at("gp").at("cplc"));
  EXPECT_EQ(cplc.size(), std::size(FIXTURES));
}

// Sends hex commands in order; the R-APDUs (data and status word).
std::vector<Bytes> run(Card& card, std::initializer_list<std::string> commands) {
  std::vector<Bytes> out;
  for (const auto& c : commands) out.push_back(card.transmit(h(c)));
  return out;
}

TEST(GscisFixtures, AContainerReadsAsItsFixtureDescribesIt) {
  Card card(resolve_fixture("t52"));
  // The commands select the applet and then file 02F7. The READ BUFFER data 01 64 asks buffer 01
  // for 100 bytes, and 02 08 asks buffer 02 for 8. P1-P2 0064 with 01 01 reads one byte at offset
  // 100. The last SELECT names a file the fixture lacks.
  const auto r = run(card, {"00A4040007A00000007902FB00", "00A4020002 02F7 00", "80520000020164 00",
                            "80520000020208 00", "80520064020101 00", "00A4020002 0999 00"});
  EXPECT_EQ(sw_of(r[1]), 0x9000);
  // T-buffer: length 2, entry D6 08, zeros; V-buffer: length 8, the freshness value.
  EXPECT_EQ(to_hex(ByteView(r[2]).first(4)), "0200D608");
  EXPECT_EQ(r[2].size(), 100u + 2u);
  // Eight bytes read from the V-buffer image: its two-byte length 08 00, then its first six bytes,
  // then 9000.
  EXPECT_EQ(to_hex(r[3]), "08005A17C3E9014B9000");
  EXPECT_EQ(sw_of(r[4]), 0x6A86) << "one byte past the T capacity of 100";
  EXPECT_EQ(sw_of(r[5]), 0x6A82);
  // The journal names the container of the last READ BUFFER.
  const auto oid = card.with_journal([](Journal& j) { return j.entries().at(4).oid; });
  EXPECT_EQ(to_hex(oid), "02F7");
}

TEST(GscisFixtures, ContainerFaultsMatchTheSelectedOid) {
  Card card(resolve_fixture("t52"));
  // The rule refuses only INS 58 whose data starts with 02 while 02F7 is the selected file.
  card.add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"ins":"58","oid":"02F7","data_prefix":"02","action":"sw","sw":"6A84"})")));
  // After the refusal, the ACA is selected and the PIN verified. A V-buffer write to 02FD then
  // passes, so the rule's oid limits it.
  const auto r = run(card, {"00A4040007A00000007902FB00", "00A4020002 02F7 00", "8058000003 01 0000 00",
                            "8058000003 02 0000 00", "00A4040007A000000079100000", "00200000 08 31323334FFFFFFFF 00",
                            "00A4040007A00000007902FB00", "00A4020002 02FD 00", "8058000003 02 0000 00"});
  EXPECT_EQ(sw_of(r[2]), 0x9000) << "the T-buffer write";
  EXPECT_EQ(sw_of(r[3]), 0x6A84) << "the V-buffer write of 02 F7";
  EXPECT_EQ(sw_of(r[8]), 0x9000) << "the V-buffer write of another container";
}

// The faults the host's tests need, each from one rule, on the card with a PIV end-point.
TEST(GscisFixtures, FaultRulesReachEveryCommandOfTheCard) {
  // Shared SELECT commands named aca, data, pki and ep, plus a VERIFY carrying 1234 padded with FF
  // to 8 bytes.
  const std::string aca = "00A4040007A000000079100000", data = "00A4040007A00000007902FB00",
                    pki = "00A4040007A000000079030100", ep = "00A404000BA00000030800001000010000",
                    verify = "00200000 08 31323334FFFFFFFF 00";
  struct Case {
    const char* what;
    const char* rule;
    std::vector<std::string> commands;
    std::string answer;  // the last R-APDU
  } cases[] = {
      {"a READ BUFFER answering fewer bytes", R"({"ins":"52","oid":"02F7","action":"truncate","bytes":2})",
       {data, "00A4020002 02F7 00", "80520000020204 00"}, "08009000"},
      {"a READ BUFFER failing once", R"({"ins":"52","times":1,"action":"sw","sw":"6F00"})",
       {data, "00A4020002 02F7 00", "80520000020204 00"}, "6F00"},
      {"... and then reading again", R"({"ins":"52","times":1,"action":"sw","sw":"6F00"})",
       {data, "00A4020002 02F7 00", "80520000020204 00", "80520000020204 00"}, "08005A179000"},
      {"the V-buffer write refused after the T-buffer one", R"({"ins":"58","oid":"0103","data_prefix":"02","sw":"6A84"})",
       {aca, verify, pki, "00A4020002 0103 00", "8058000003 01 0000 00", "8058000003 02 0000 00"}, "6A84"},
      {"the third key-import PUT KEY refused", R"({"ins":"D8","p1":"80","skip":2,"times":1,"sw":"6A80"})",
       {aca, verify, pki, "00A4020002 0103 00", "80D880000D 00A4 09 08 0102030405060708 00",
        "80D880000D 00A5 09 08 0102030405060708 00", "80D880000D 00A7 09 08 0102030405060708 00"}, "6A80"},
      {"the XAUTH PUT KEY refused after the unlock code was written", R"({"aid":"A0000000791000","ins":"D8","sw":"6982"})",
       {aca, verify, data, "00A4020002 02FD 00", "8058000003 02 0000 00", aca,
        "80D801000D 0081 09 08 0102030405060708 00"}, "6982"},
      {"the PIV end-point VERIFY refused after the ACA accepted", R"({"aid":"A000000308","ins":"20","sw":"6983"})",
       {aca, verify, ep, "00200080 08 31323334FFFFFFFF"}, "6983"},
      {"the PIV end-point GENERAL AUTHENTICATE refused", R"({"aid":"A000000308","ins":"87","sw":"6A80"})",
       {aca, verify, ep, "0087079A 04 7C028200 00"}, "6A80"},
      {"another ACA GET PROPERTIES answer", R"({"aid":"A0000000791000","ins":"56","action":"answer","answer":"01041002080025020103"})",
       {aca, "8056400000"}, "010410020800250201039000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh card per case keeps one rule's counters and writes away from the next case.
    Card card(resolve_fixture("t52-piv"));
    card.add_fault(FaultRule::from_json(nlohmann::json::parse(c.rule)));
    Bytes last;
    // Only the last answer is kept, and earlier ones are not checked.
    for (const auto& command : c.commands) last = card.transmit(h(command));
    // With truncate 2, the 4-byte V-buffer read answers only its length 08 00 before 9000. With
    // times 1, the read after the 6F00 gets all 4 bytes.
    EXPECT_EQ(to_hex(last), c.answer);
  }
}

}  // namespace
}  // namespace og::cardsim
