// A simulated smart card: power, ATR and the exchange of one APDU at a time.
//
// The card joins chained command pieces (CLA bit 0x10), hands whole commands to the application
// chosen by SELECT, cuts long answers into pieces of at most 256 bytes served with 61xx and
// GET RESPONSE, answers FF CA (PC/SC GET DATA UID), journals every exchange and applies injected
// faults. Transports (vpcd over TCP, the in-process PC/SC backend) sit on top of this class.
// All members are safe to call from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/faults.hpp"
#include "tools/cardsim/journal.hpp"
#include "tools/cardsim/state.hpp"

namespace og::cardsim {

class Card {
 public:
  // From a fixture file (see state.hpp; `resolve_fixture` turns a name into a path).
  explicit Card(const std::filesystem::path& fixture);
  explicit Card(CardState state);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Power-on, reset and power-off all clear the volatile state: selected application,
  // verified PINs, pending GET RESPONSE data and the chained-command buffer.
  void power_on();
  void reset();
  void power_off();
  bool powered() const;
  Bytes atr() const;

  // One C-APDU in, the R-APDU (data || SW1 SW2) out. An unpowered card is powered on first.
  // An empty result means that the card dropped the connection (an injected fault): the
  // transport must behave as if the card had been pulled out.
  Bytes transmit(ByteView command);

  // Runs `f` with the journal / fault list under the card's lock.
  template <typename F>
  auto with_journal(F&& f) {
    std::lock_guard lock(mutex_);
    return f(journal_);
  }
  void add_fault(FaultRule rule);
  void clear_faults();
  void journal_to_file(const std::filesystem::path& path);
  void record_event(const std::string& event);

  // Persistent state is written to `path` after every change (and now).
  void autosave_to(const std::filesystem::path& path);
  void save(const std::filesystem::path& path) const;
  nlohmann::json state_json() const;

 private:
  struct Answer {
    ResponseApdu response;
    bool drop = false;
  };
  // What the injected faults make of a command: an answer in place of running it, or the
  // Le mode and answer rewrites to apply after running it.
  struct Faulted {
    std::optional<Answer> answer;
    bool wrong_le = false;
    std::vector<FaultRule> rewrites;
  };
  Faulted fire_faults(const CommandApdu& cmd, std::optional<uint32_t> tag, bool piece,
                      std::optional<ByteView> data = std::nullopt);
  // The tag a fault rule's "tag" is matched against: the selected applet's reading of `data`.
  std::optional<uint32_t> fault_tag(ByteView data) const;
  Answer exchange(const CommandApdu& cmd);
  Answer run_logical(CommandApdu cmd);
  ResponseApdu dispatch(const CommandApdu& cmd);
  ResponseApdu select(const CommandApdu& cmd);
  ResponseApdu get_response(const CommandApdu& cmd);
  ResponseApdu deliver(ResponseApdu answer, const CommandApdu& cmd, bool wrong_le_mode);
  void clear_volatile();
  void state_changed();

  mutable std::mutex mutex_;
  CardState state_;
  std::vector<std::unique_ptr<Applet>> applets_;
  Applet* selected_ = nullptr;
  Applet* default_ = nullptr;
  bool powered_ = false;
  Journal journal_;
  Faults faults_;
  std::optional<std::filesystem::path> autosave_;

  // Volatile exchange state.
  Bytes pending_;               // answer data still to be fetched by GET RESPONSE
  uint16_t pending_sw_ = sw::OK;
  bool chaining_ = false;
  CommandApdu chain_;           // header and joined data of the pieces so far
};

}  // namespace og::cardsim
