/*
 * Turns JSON fault descriptions into FaultRule values, picks the rules that match each command,
 * and rewrites answers for the data-changing actions. A rule is built once by from_json and kept
 * in Faults. Each call to fire walks every stored rule in order, filters it by the command bytes,
 * the selected applet, the object and the data, advances its seen and fired counters, and returns
 * copies of the rules that fire. The caller acts on those copies and passes the rewriting ones to
 * apply_rewrite with the answer the card produced. The counters live only in the stored rules, so
 * a Faults object keeps its state across commands until clear.
 */
#include "tools/cardsim/faults.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {

namespace {

// Reads a hex string of one to four bytes as a big-endian number, so "5FC105" gives 0x5FC105. An
// empty or longer value throws, so a tag or status word never silently loses bytes.
uint32_t hex_number(const nlohmann::json& j, const char* key) {
  const Bytes b = hex_or_throw(j.at(key).get<std::string>(), key);
  if (b.empty() || b.size() > 4) throw std::invalid_argument(std::string("bad value for ") + key);
  uint32_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// An absent key gives nullopt, which matches anything. hex_number accepts up to four bytes and
// only the low byte is kept, so "0107" becomes 0x07.
std::optional<uint8_t> optional_byte(const nlohmann::json& j, const char* key) {
  if (!j.contains(key)) return std::nullopt;
  return static_cast<uint8_t>(hex_number(j, key));
}

// Maps the JSON action name to the enum; any other name throws rather than falling back to a
// status answer.
FaultRule::Action action_from(const std::string& name) {
  using A = FaultRule::Action;
  if (name == "sw") return A::Status;
  if (name == "strip_outer") return A::StripOuter;
  if (name == "drop_tag") return A::DropTag;
  if (name == "truncate") return A::Truncate;
  if (name == "delay") return A::Delay;
  if (name == "drop") return A::Drop;
  if (name == "wrong_le") return A::WrongLe;
  // An answer in the card's place, delivered as the card delivers its own (61xx beyond
  // one short answer); "answer" is the older name.
  if (name == "reply" || name == "answer") return A::Reply;
  throw std::invalid_argument("unknown fault action: " + name);
}

}  // namespace

// Every key is optional. Missing match keys leave the rule matching all commands, and missing
// action settings keep their defaults. Order matters at the end: the 9000 default for Reply is
// applied after "sw" is read, and "answer" is read last, so it replaces "data" when both are
// given.
FaultRule FaultRule::from_json(const nlohmann::json& j) {
  FaultRule r;
  r.ins = optional_byte(j, "ins");
  r.p1 = optional_byte(j, "p1");
  r.p2 = optional_byte(j, "p2");
  if (j.contains("tag")) r.tag = hex_number(j, "tag");
  r.on_piece = j.value("piece", false);
  const std::string action = j.value("action", std::string("sw"));
  r.action = action_from(action);
  if (j.contains("sw")) r.sw = static_cast<uint16_t>(hex_number(j, "sw"));
  if (j.contains("data")) r.data = hex_or_throw(j.at("data").get<std::string>(), "data");
  if (j.contains("drop")) r.tag_to_drop = hex_number(j, "drop");
  r.truncate_bytes = j.value("bytes", size_t{1});
  r.delay_ms = j.value("ms", 0u);
  r.skip = j.value("skip", 0u);
  r.times = j.value("times", 0u);
  r.cla = optional_byte(j, "cla");
  if (j.contains("aid")) r.aid = hex_or_throw(j.at("aid").get<std::string>(), "aid");
  if (j.contains("oid")) r.oid = hex_or_throw(j.at("oid").get<std::string>(), "oid");
  if (j.contains("data_prefix")) r.data_prefix = hex_or_throw(j.at("data_prefix").get<std::string>(), "data_prefix");
  // A reply given without a status word is a successful one.
  if (r.action == Action::Reply && !j.contains("sw")) r.sw = 0x9000;
  if (j.contains("answer")) r.data = hex_or_throw(j.at("answer").get<std::string>(), "answer");
  return r;
}

namespace {

// An absent prefix matches. A prefix longer than the data never matches, so the comparison never
// reads past the end of whole.
bool starts_with(ByteView whole, const std::optional<Bytes>& prefix) {
  return !prefix || (prefix->size() <= whole.size() && std::equal(prefix->begin(), prefix->end(), whole.begin()));
}

}  // namespace

// Rules are checked in their stored order and each rule that fires is copied into the result, so
// one command can trigger several actions.
std::vector<FaultRule> Faults::fire(const CommandApdu& cmd, std::optional<uint32_t> tag, bool piece, ByteView aid,
                                    std::optional<ByteView> data, ByteView oid) {
  std::vector<FaultRule> out;
  for (auto& r : rules_) {
    if (r.on_piece != piece) continue;
    if ((r.ins && *r.ins != cmd.ins) || (r.p1 && *r.p1 != cmd.p1) || (r.p2 && *r.p2 != cmd.p2)) continue;
    // Bit 0x10 of CLA, the chaining bit, is masked off, so a rule for "80" also matches chained
    // pieces sent with 90.
    if (r.cla && *r.cla != (cmd.cla & 0xEF)) continue;
    if (r.tag && r.tag != tag) continue;
    // When no data is passed, the command's own data field is matched against data_prefix.
    if (!starts_with(aid, r.aid) || !starts_with(data.value_or(ByteView(cmd.data)), r.data_prefix)) continue;
    if (r.oid && !std::equal(r.oid->begin(), r.oid->end(), oid.begin(), oid.end())) continue;
    // seen counts every command that passed the match filters, and it is counted before skip is
    // checked. With skip 2, the first two matches pass through and the third is the first that can
    // fire.
    if (r.seen++ < r.skip) continue;
    // times 0 means no limit. Otherwise fired caps the rule: with times 1 it fires once and later
    // matches pass through, while seen keeps growing.
    if (r.times && r.fired >= r.times) continue;
    ++r.fired;
    out.push_back(r);
  }
  return out;
}

// Only StripOuter, DropTag and Truncate change the answer. Every other action returns the answer
// untouched, and so does answer data that does not parse as TLV.
ResponseApdu apply_rewrite(const FaultRule& rule, ResponseApdu answer) {
  switch (rule.action) {
    case FaultRule::Action::StripOuter: {
      auto elements = tlv::parse(answer.data);
      // Only the first outermost element's value is kept, and anything after that element is
      // dropped along with the wrapper.
      if (elements && !elements->empty()) {
        const ByteView inner = elements->front().value;
        answer.data = Bytes(inner.begin(), inner.end());
      }
      break;
    }
    case FaultRule::Action::DropTag: {
      auto elements = tlv::parse(answer.data);
      if (!elements || elements->empty()) break;
      // Rebuilds the outer element from the inner elements that remain, re-encoding each one under
      // its own tag so the lengths stay consistent.
      auto inner = tlv::parse(elements->front().value);
      if (!inner) break;
      Bytes kept;
      for (const auto& e : *inner)
        if (e.tag != rule.tag_to_drop) append(kept, tlv::encode(e.tag, e.value));
      answer.data = tlv::encode(elements->front().tag, kept);
      break;
    }
    case FaultRule::Action::Truncate:
      // Cutting more bytes than the data holds leaves it empty instead of underflowing. For
      // example, 5 bytes of data with truncate_bytes 2 leave 3.
      answer.data.resize(answer.data.size() > rule.truncate_bytes ? answer.data.size() - rule.truncate_bytes : 0);
      break;
    default:
      break;
  }
  return answer;
}

}  // namespace og::cardsim
