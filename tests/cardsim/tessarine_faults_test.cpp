// Fault rules matched on the selected applet, the class byte and the command data, the
// "answer" action, and the applet each journal line names, on a simulated T6200.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/cardsim/card.hpp"

namespace og::cardsim {
namespace {

// Checks fault rules on a card built from the t6200 fixture. A rule can be limited to an applet
// AID, a class byte, an instruction, a data prefix or chained pieces. It can skip matches and fire
// a set number of times. It can answer with a status word, a whole answer or a dropped connection.
// Each case starts from a new card with one rule and checks only the last R-APDU. A last test
// reads the journal to see which applet each command line names.
Bytes h(const std::string& hex) { return hex_or_throw(hex, "test"); }
// The last two bytes read big-endian, or 0 when the answer is shorter than a status word.
uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }

const std::string SELECT_ACA = "00A4040007A000000079100000";
const std::string SELECT_PIV = "00A404000BA00000030800001000010000";
// The ACA VERIFY sends the 6-digit PIN as it is.
const std::string ACA_VERIFY = "0020000006313233343536";
// The PIV VERIFY sends the same PIN padded with FF to 8 bytes, with P2 80.
const std::string PIV_VERIFY = "0020008008313233343536FFFF";

struct Case {
  const char* what;
  const char* rule;
  std::vector<std::string> commands;  // sent in order; the last answer is checked
  std::string answer;                 // expected R-APDU of the last command
};

// An answer rule's bytes come back with 9000 after them, as the SELECT case shows. The class-00
// case ends with a GET DATA that the card itself answers 6982, which shows the rule never fired.
// The skip 1, times 1 case lets the first PUT KEY through and refuses only the second.
TEST(TessarineFaults, RulesMatchOnAppletClassAndDataAndCanAnswerInPlaceOfTheCard) {
  const Case cases[] = {
      {"the PIV VERIFY refused after the ACA accepted the PIN",
       R"({"aid":"A000000308","ins":"20","action":"sw","sw":"6983"})",
       {SELECT_ACA, ACA_VERIFY, SELECT_PIV, PIV_VERIFY}, "6983"},
      {"the same rule leaves the ACA's VERIFY alone",
       R"({"aid":"A000000308","ins":"20","action":"sw","sw":"6983"})", {SELECT_ACA, ACA_VERIFY}, "9000"},
      {"an ACA SELECT answer without A5", R"({"ins":"A4","data_prefix":"A0000000791000","action":"answer","answer":"6F0401021004"})",
       {SELECT_ACA}, "6F04010210049000"},
      {"GET PROPERTIES refused once", R"({"cla":"80","ins":"56","action":"sw","sw":"6A82","times":1})",
       {SELECT_PIV, "8056000000"}, "6A82"},
      {"a class-00 rule does not catch the 80 command", R"({"cla":"00","ins":"56","action":"sw","sw":"6A82"})",
       {SELECT_PIV, "8056000000", "00CB3FFF055C035FC15F00"}, "6982"},
      {"the second PUT KEY refused", R"({"cla":"80","ins":"D8","skip":1,"times":1,"action":"sw","sw":"6A80"})",
       {SELECT_PIV, PIV_VERIFY, "80D800B10400000000", "80D800B10400000000"}, "6A80"},
      {"PUT DATA of the PUK container refused by its data",
       R"({"ins":"DB","data_prefix":"5C035FC15F","action":"sw","sw":"6982"})",
       {SELECT_PIV, PIV_VERIFY, "00DB3FFF115C035FC15F530A92083132333435363738"}, "6982"},
      {"other PUT DATA still passes", R"({"ins":"DB","data_prefix":"5C035FC15F","action":"sw","sw":"6982"})",
       {SELECT_PIV, PIV_VERIFY, "00DB3FFF115C035FC151530A44080102030405060708"}, "9000"},
  };
  for (const auto& c : cases) {
    // A fresh card per case, so no rule or counter survives into the next case.
    Card card(resolve_fixture("t6200"));
    card.add_fault(FaultRule::from_json(nlohmann::json::parse(c.rule)));
    Bytes last;
    for (const auto& cmd : c.commands) last = card.transmit(h(cmd));
    EXPECT_EQ(to_hex(last), c.answer) << c.what;
  }
}

TEST(TessarineFaults, ChainedPiecesMatchOnTheDataJoinedSoFar) {
  Card card(resolve_fixture("t6200"));
  card.add_fault(FaultRule::from_json(nlohmann::json::parse(R"({"piece":true,"data_prefix":"7C820184","action":"drop"})")));
  ASSERT_EQ(sw_of(card.transmit(h(SELECT_PIV))), 0x9000);
  // The 5 header bytes start with class 10, marking a chained piece, and end with FA = 250. The
  // resize fills the data after the 8 given bytes with 11 up to 5 + 250.
  Bytes first = h("10873 5F0FA 7C82018481820180");
  first.resize(5 + 250, 0x11);
  // The data so far begins 7C820184, matching the rule's prefix. The drop happens on this first
  // piece and the card returns no bytes.
  EXPECT_TRUE(card.transmit(first).empty()) << "the card dropped the connection in the middle of the chain";
}

TEST(TessarineFaults, TheJournalNamesTheAppletOfEachCommand) {
  Card card(resolve_fixture("t6200"));
  for (const auto& cmd : {SELECT_ACA, ACA_VERIFY, std::string("00A4040005A000000999"), SELECT_PIV, PIV_VERIFY})
    card.transmit(h(cmd));
  std::vector<std::string> aids;
  card.with_journal([&](Journal& j) {
    // Lines that carry an event are skipped, so one AID is collected per command.
    for (const auto& e : j.entries())
      if (e.event.empty()) aids.push_back(to_hex(e.aid));
    return 0;
  });
  // A refused SELECT names the applet still selected.
  EXPECT_EQ(aids, (std::vector<std::string>{"A0000000791000", "A0000000791000", "A0000000791000", "A000000308000010000100",
                                            "A000000308000010000100"}));
}

}  // namespace
}  // namespace og::cardsim
