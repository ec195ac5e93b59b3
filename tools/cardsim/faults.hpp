// Faults injected into the simulated card's answers, chosen per command.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/cardsim/apdu.hpp"

namespace og::cardsim {

struct FaultRule {
  enum class Action {
    Status,      // answer `data` (empty by default) and `sw` instead of running the command
    StripOuter,  // run the command, answer the value of its outermost element (e.g. no 7C)
    DropTag,     // run the command, remove the elements tagged `tag_to_drop` inside the outer element (e.g. no 82)
    Truncate,    // run the command, cut `truncate_bytes` off the end of the data (a TLV that overruns)
    Delay,       // wait `delay_ms`, then answer normally
    Drop,        // close the connection instead of answering (card removed mid-command)
    WrongLe,     // answer 6Cxx (no data) whenever the short Le differs from the answer's length
    Reply,       // ("reply") answer `data` and `sw` (9000 unless given) without running the command,
                 // long answers served through 61xx like any other
  };

  // Match conditions; an absent one matches everything.
  std::optional<uint8_t> ins;
  std::optional<uint8_t> p1;
  std::optional<uint8_t> p2;
  std::optional<uint32_t> tag;  // the data-object tag of GET DATA / PUT DATA (5C element)
  bool on_piece = false;        // applies to intermediate pieces of a chained command instead of whole commands
  std::optional<uint8_t> cla;
  std::optional<Bytes> aid;     // a leading part of the AID of the applet selected when the command runs
  std::optional<Bytes> data_prefix;  // a leading part of the command data (chained pieces joined so far)
  std::optional<Bytes> oid;     // the object selected inside the applet (a container's oid)

  Action action = Action::Status;
  uint16_t sw = 0x6F00;
  Bytes data;  // what a Status answer carries before `sw`: any bytes a broken card may send
  uint32_t tag_to_drop = 0x82;
  size_t truncate_bytes = 1;
  unsigned delay_ms = 0;

  unsigned skip = 0;   // let this many matching commands through first
  unsigned times = 0;  // fire this often, 0 = every time
  unsigned seen = 0;   // matching commands so far
  unsigned fired = 0;

  // JSON form: {"ins":"87","p1":"07","p2":"9A","tag":"5FC105","piece":false,"action":"sw","sw":"6A80",
  //             "data":"6601","drop":"82","bytes":1,"ms":500,"skip":0,"times":1,"cla":"80","aid":"A000000079",
  //             "data_prefix":"5C035FC1","oid":"02FD"}; actions: sw, strip_outer, drop_tag, truncate, delay, drop, wrong_le,
  //             reply (the bytes of "data", or of "answer", with "sw", 9000 by default, delivered as the card's
  //             own answer; "answer" is another name for it). Throws std::invalid_argument on an unknown action.
  static FaultRule from_json(const nlohmann::json& j);
};

class Faults {
 public:
  void add(FaultRule rule) { rules_.push_back(std::move(rule)); }
  void clear() { rules_.clear(); }
  bool empty() const { return rules_.empty(); }
  // Rules that fire for this command (their counters advance); `aid` is the selected applet's,
  // `data` the command data to match (of a chained command: the pieces joined so far).
  std::vector<FaultRule> fire(const CommandApdu& cmd, std::optional<uint32_t> tag, bool piece, ByteView aid = {},
                              std::optional<ByteView> data = std::nullopt, ByteView oid = {});

 private:
  std::vector<FaultRule> rules_;
};

// Applies a data-rewriting rule (StripOuter, DropTag, Truncate) to an answer.
ResponseApdu apply_rewrite(const FaultRule& rule, ResponseApdu answer);

}  // namespace og::cardsim
