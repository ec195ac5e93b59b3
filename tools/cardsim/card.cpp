/*
 * Card handles the card's APDU traffic under one mutex. transmit parses the bytes, and exchange
 * sorts out PC/SC pseudo-APDUs, bad classes, GET RESPONSE and chained pieces. run_logical wraps
 * injected faults around dispatch, which goes either to SELECT or to the selected applet. deliver
 * then cuts each answer to Ne or 256 bytes and keeps the rest in pending_ for GET RESPONSE. The
 * constructor and every power change rely on clear_volatile to restore the power-on applet and
 * forget chains and pending data. Applets report persistent changes through state_changed, which
 * autosaves while the lock is already held.
 */
#include "tools/cardsim/card.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

namespace og::cardsim {

namespace {

constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t INS_GET_RESPONSE = 0xC0;
constexpr size_t MAX_PIECE = 256;      // answers stay short-APDU sized; longer ones go through 61xx
constexpr size_t MAX_COMMAND = 65535;  // the most an extended Lc can announce

// The chaining bit 0x10 of CLA is masked out, so a piece sent as 10 xx and the final 00 xx of the
// same command match.
bool same_header(const CommandApdu& a, const CommandApdu& b) {
  return (a.cla & 0xEF) == (b.cla & 0xEF) && a.ins == b.ins && a.p1 == b.p1 && a.p2 == b.p2;
}

// An empty request never matches, and neither does a request longer than the AID.
bool aid_matches(const Bytes& aid, ByteView requested) {
  // Selection by a leading part of the AID, as ISO 7816-4 allows ("partial DF name").
  return !requested.empty() && requested.size() <= aid.size() &&
         std::equal(requested.begin(), requested.end(), aid.begin());
}

// Remaining counts of 256 or more give 6100, so 300 bytes left give 6100 and 88 left give 6158.
uint16_t more_data_sw(size_t remaining) { return static_cast<uint16_t>(0x6100 | (remaining >= 256 ? 0 : remaining)); }

}  // namespace

Card::Card(const std::filesystem::path& fixture) : Card(load_fixture(fixture)) {}

// Fault rules from the fixture are added first. The power-on applet is the first one, in fixture
// order, that reports selected_at_power_on, and each applet gets a callback into state_changed.
Card::Card(CardState state) : state_(std::move(state)) {
  for (auto& rule : state_.faults) faults_.add(rule);
  for (auto& applet_state : state_.applets) {
    for (auto& applet : applet_state->make_applets([this] { state_changed(); })) {
      applets_.push_back(std::move(applet));
      if (!default_ && applets_.back()->selected_at_power_on()) default_ = applets_.back().get();
    }
  }
}

Card::~Card() = default;

void Card::clear_volatile() {
  for (auto& applet : applets_) applet->reset();
  selected_ = default_;
  pending_.clear();
  pending_sw_ = sw::OK;
  chaining_ = false;
  chain_ = CommandApdu{};
}

void Card::power_on() {
  std::lock_guard lock(mutex_);
  clear_volatile();
  powered_ = true;
  journal_.record_event("power_on");
}

void Card::reset() {
  std::lock_guard lock(mutex_);
  clear_volatile();
  powered_ = true;
  journal_.record_event("reset");
}

void Card::power_off() {
  std::lock_guard lock(mutex_);
  clear_volatile();
  powered_ = false;
  journal_.record_event("power_off");
}

bool Card::powered() const {
  std::lock_guard lock(mutex_);
  return powered_;
}

Bytes Card::atr() const {
  std::lock_guard lock(mutex_);
  return state_.atr;
}

void Card::add_fault(FaultRule rule) {
  std::lock_guard lock(mutex_);
  faults_.add(std::move(rule));
}

void Card::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void Card::journal_to_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  journal_.set_file(path);
}

void Card::record_event(const std::string& event) {
  std::lock_guard lock(mutex_);
  journal_.record_event(event);
}

void Card::autosave_to(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  autosave_ = path;
  save_state(state_, path);
}

void Card::save(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  save_state(state_, path);
}

nlohmann::json Card::state_json() const {
  std::lock_guard lock(mutex_);
  return state_to_json(state_);
}

void Card::state_changed() {
  // Called by applets while the card's lock is held.
  if (autosave_) save_state(state_, *autosave_);
}

Bytes Card::transmit(ByteView command) {
  std::lock_guard lock(mutex_);
  // An implicit power-on clears volatile state just as power_on does, but it journals no power
  // event.
  if (!powered_) {
    clear_volatile();
    powered_ = true;
  }
  Answer answer;
  auto parsed = parse_command(command);
  // parse_command yields a status word instead of a command for a malformed APDU, and that status
  // word is answered as it is, without any faults.
  if (auto* status = std::get_if<uint16_t>(&parsed)) {
    // A malformed length ends a chain as any other command does.
    chaining_ = false;
    pending_.clear();
    answer.response = ResponseApdu::status(*status);
  } else {
    answer = exchange(std::get<CommandApdu>(parsed));
  }
  // A dropped answer becomes an empty byte string, and the journal records that empty string too.
  const Bytes out = answer.drop ? Bytes{} : answer.response.serialize();
  // After a SELECT the applet it selected (or, refused, the one still selected).
  journal_.record(command, out, selected_ ? ByteView(selected_->aid()) : ByteView{},
                  selected_ ? selected_->selected_object() : Bytes{});
  return out;
}

Card::Answer Card::exchange(const CommandApdu& cmd) {
  // This path skips faults, chaining and deliver, so the UID is never split into pieces.
  if (cmd.cla == 0xFF) {  // PC/SC pseudo-APDUs reach the card: only GET DATA UID is known
    chaining_ = false;
    pending_.clear();
    if (cmd.ins != 0xCA) return {ResponseApdu::status(sw::INS_NOT_SUPPORTED)};
    if (cmd.p1p2() != 0x0000) return {ResponseApdu::status(sw::WRONG_P1P2)};
    if (!state_.uid) return {ResponseApdu::status(state_.uid_sw)};
    return {ResponseApdu::ok(*state_.uid)};
  }
  // Bit 0x10 is the chaining bit, so classes 10 and 90 pass as 00 and 80.
  const uint8_t base_cla = cmd.cla & 0xEF;
  if (base_cla != 0x00 && base_cla != 0x80) {
    chaining_ = false;
    pending_.clear();
    return {ResponseApdu::status(sw::CLA_NOT_SUPPORTED)};
  }
  // An unchained GET RESPONSE keeps pending_ so it can draw from it, but it ends any open chain.
  if (cmd.ins == INS_GET_RESPONSE && !cmd.chained()) {
    chaining_ = false;
    if (auto faulted = fire_faults(cmd, std::nullopt, false).answer) return *faulted;
    return {get_response(cmd)};
  }
  // Any other command discards answer data that was never fetched.
  pending_.clear();

  if (cmd.chained()) {
    // A piece with a different header starts a new chain and drops the data gathered so far.
    if (chaining_ && !same_header(chain_, cmd)) chaining_ = false;
    if (!chaining_) {
      chain_ = cmd;
      chain_.data.clear();
      chaining_ = true;
    }
    Bytes joined = chain_.data;
    append(joined, cmd.data);
    // Faults see each piece together with the data joined so far, with piece set.
    if (auto faulted = fire_faults(cmd, fault_tag(joined), true, ByteView(joined)).answer) {
      // A drop leaves the chain open; any other faulted answer ends it.
      if (!faulted->drop) chaining_ = false;
      return *faulted;
    }
    // After 257 pieces of 255 bytes the buffer holds exactly 65535 bytes, so a 258th piece is
    // refused.
    if (joined.size() > MAX_COMMAND) {
      chaining_ = false;
      return {ResponseApdu::status(sw::WRONG_LENGTH)};
    }
    chain_.data = std::move(joined);
    // Each accepted piece is answered with OK and no data.
    return {ResponseApdu::status(sw::OK)};
  }

  // The final piece, with bit 0x10 clear and the chain's header, completes the command from
  // chain_.data plus its own data.
  if (chaining_ && same_header(chain_, cmd)) {
    CommandApdu whole = cmd;
    whole.data = std::move(chain_.data);
    append(whole.data, cmd.data);
    chaining_ = false;
    if (whole.data.size() > MAX_COMMAND) return {ResponseApdu::status(sw::WRONG_LENGTH)};
    return run_logical(std::move(whole));
  }
  chaining_ = false;  // a different command abandons an unfinished chain
  return run_logical(cmd);
}

Card::Answer Card::run_logical(CommandApdu cmd) {
  // Faults on the whole command match its tag as the currently selected applet reads it, before a
  // SELECT can change which applet that is.
  Faulted faulted = fire_faults(cmd, fault_tag(cmd.data), false);
  if (faulted.answer) return *faulted.answer;
  ResponseApdu answer = dispatch(cmd);
  // Rewrite rules apply in the order fire_faults returned them, each one to the previous result.
  for (const auto& rule : faulted.rewrites) answer = apply_rewrite(rule, std::move(answer));
  // Le handling comes after the rewrites, so a rewritten answer is split or turned into 6Cxx
  // according to its new length.
  return {deliver(std::move(answer), cmd, faulted.wrong_le)};
}

std::optional<uint32_t> Card::fault_tag(ByteView data) const {
  return selected_ ? selected_->fault_tag(data) : std::nullopt;
}

Card::Faulted Card::fire_faults(const CommandApdu& cmd, std::optional<uint32_t> tag, bool piece,
                                std::optional<ByteView> data) {
  // Every matching rule counts; the first that answers (drop, status word, answer) ends the walk.
  Faulted out;
  const ByteView aid = selected_ ? ByteView(selected_->aid()) : ByteView{};
  const Bytes oid = selected_ ? selected_->selected_object() : Bytes{};
  for (const auto& rule : faults_.fire(cmd, tag, piece, aid, data, oid)) {
    if (rule.action == FaultRule::Action::Reply) {
      // A Reply answer goes through deliver, so a long injected answer is split into 61xx pieces
      // like a real one, whereas a Status answer is not.
      out.answer = Answer{deliver(ResponseApdu{rule.data, rule.sw}, cmd, false)};
      return out;
    }
    switch (rule.action) {
      case FaultRule::Action::Drop: out.answer = Answer{{}, true}; return out;
      // The sleep holds the card's lock, so calls from other threads wait too; afterwards the walk
      // goes on.
      case FaultRule::Action::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(rule.delay_ms)); break;
      case FaultRule::Action::Status: out.answer = Answer{ResponseApdu{rule.data, rule.sw}}; return out;
      case FaultRule::Action::WrongLe: out.wrong_le = true; break;
      // Other actions are kept as rewrites for run_logical. For a chained piece or a GET RESPONSE
      // only the answer is used, so these rewrites and wrong_le have no effect there.
      default: out.rewrites.push_back(rule); break;
    }
  }
  return out;
}

ResponseApdu Card::dispatch(const CommandApdu& cmd) {
  // The card itself handles SELECT only with CLA 00 or 10; 80 A4 goes to the selected applet.
  if (cmd.ins == INS_SELECT && (cmd.cla & 0xEF) == 0x00) return select(cmd);
  if (!selected_) return ResponseApdu::status(sw::INS_NOT_SUPPORTED);
  return selected_->process(cmd);
}

ResponseApdu Card::select(const CommandApdu& cmd) {
  if (cmd.p1 != 0x04 && selected_)  // e.g. a container of the selected applet by its object id
    if (auto inside = selected_->select_inside(cmd)) return *inside;
  if (cmd.p1 != 0x04) return ResponseApdu::status(sw::WRONG_P1P2);  // only selection by AID
  if (cmd.p2 != 0x00 && cmd.p2 != 0x0C) return ResponseApdu::status(sw::WRONG_P1P2);
  if (cmd.data.empty()) return ResponseApdu::status(sw::WRONG_DATA);
  // Applets are tried in construction order. The first whose AID starts with the given bytes
  // decides, even when it refuses, and no later applet is tried.
  for (auto& applet : applets_) {
    if (!aid_matches(applet->aid(), cmd.data)) continue;
    ResponseApdu answer = applet->select(cmd);
    if (answer.sw == sw::OK) {
      selected_ = applet.get();
      // With P2 0C the applet still runs its SELECT, but its answer data is dropped.
      if (cmd.p2 == 0x0C) answer.data.clear();
    }
    return answer;
  }
  // A failed selection leaves the current application selected.
  return ResponseApdu::status(sw::NOT_FOUND);
}

ResponseApdu Card::get_response(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0000) return ResponseApdu::status(sw::WRONG_P1P2);
  // A GET RESPONSE with nothing pending is answered with conditions-not-satisfied.
  if (pending_.empty()) return ResponseApdu::status(sw::CONDITIONS_NOT_SATISFIED);
  // Ne 0 (Le 00) asks for up to 256 bytes, and a larger Ne is capped at 256.
  const size_t wanted = cmd.ne == 0 ? MAX_PIECE : std::min<size_t>(cmd.ne, MAX_PIECE);
  const size_t n = std::min(wanted, pending_.size());
  ResponseApdu piece{Bytes(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n)), pending_sw_};
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  // The last piece carries the original answer's status word; the earlier pieces carry 61xx.
  if (!pending_.empty()) piece.sw = more_data_sw(pending_.size());
  return piece;
}

ResponseApdu Card::deliver(ResponseApdu answer, const CommandApdu& cmd, bool wrong_le_mode) {
  const size_t size = answer.data.size();
  // Wrong-Le mode applies only to short commands with a nonzero Ne and an answer of 1 to 256 bytes
  // of a different length. For example, 20 bytes for Ne 10 give 6C14, and 256 bytes give 6C00.
  if (wrong_le_mode && !cmd.extended && cmd.ne != 0 && size > 0 && size <= MAX_PIECE && size != cmd.ne)
    return ResponseApdu::status(static_cast<uint16_t>(0x6C00 | (size & 0xFF)));
  const size_t limit = cmd.ne == 0 ? MAX_PIECE : std::min<size_t>(cmd.ne, MAX_PIECE);
  if (size <= limit) return answer;
  // For example, 600 bytes with Ne 0 send 256 bytes with 6100 and keep 344. GET RESPONSE then
  // returns 256 with 6158, and finally the last 88 with the original status word.
  pending_.assign(answer.data.begin() + static_cast<std::ptrdiff_t>(limit), answer.data.end());
  pending_sw_ = answer.sw;
  answer.data.resize(limit);
  answer.sw = more_data_sw(pending_.size());
  return answer;
}

}  // namespace og::cardsim
