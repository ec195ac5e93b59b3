// The PIV card application: SELECT with its application property template, GET DATA and
// PUT DATA of the data objects, VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER,
// GENERAL AUTHENTICATE and GENERATE ASYMMETRIC KEY PAIR.
#pragma once

#include <functional>
#include <optional>
#include <set>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/piv/piv_state.hpp"

namespace og::cardsim {

// A PIN that another application of the card owns (a PIV-managed card keeps it in its
// access-control applet): one reference, one counter, one verified state for both.
struct SharedPin {
  std::function<uint16_t(ByteView)> verify;  // the padded PIN field: 9000, 63Cx, 6983 or 6A80
  std::function<uint16_t()> status;          // VERIFY without data
  std::function<bool()> verified;
};

// The dynamic authentication template of GENERAL AUTHENTICATE: one 7C element holding
// 81 (challenge or witness), 82 (response) and 85 (exponentiation input); the last of
// a repeated tag counts. Views into the command's data; nullopt when the body is not one
// well-formed 7C.
struct DynamicAuth {
  std::optional<ByteView> challenge;  // 81
  std::optional<ByteView> response;   // 82
  std::optional<ByteView> exponent;   // 85
};

std::optional<DynamicAuth> parse_dynamic_auth(ByteView data);

class PivApplet : public Applet {
 public:
  // `changed` runs after every change of persistent state (PIN counters, objects, keys).
  PivApplet(PivState& piv, std::function<void()> changed) : piv_(piv), changed_(std::move(changed)) {}
  const Bytes& aid() const override { return piv_.aid; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override;

  std::optional<uint32_t> fault_tag(ByteView data) const override { return object_tag(data); }

  // The data-object tag a GET DATA or PUT DATA body names, if any.
  static std::optional<uint32_t> object_tag(ByteView data);

  // From now on the application PIN (80) is `pin`; this applet's own CHANGE REFERENCE DATA
  // and RESET RETRY COUNTER are refused (6985), the owner changes it.
  void share_pin(SharedPin pin) { shared_pin_ = std::move(pin); }

 private:
  ResponseApdu get_data(const CommandApdu& cmd) const;
  ResponseApdu put_data(const CommandApdu& cmd);
  ResponseApdu verify(const CommandApdu& cmd);
  ResponseApdu change_reference(const CommandApdu& cmd);
  ResponseApdu reset_retry_counter(const CommandApdu& cmd);
  ResponseApdu general_authenticate(const CommandApdu& cmd);
  ResponseApdu generate(const CommandApdu& cmd);

  bool pin_verified() const {
    return verified_.count(0x80) || verified_.count(0x00) || (shared_pin_ && shared_pin_->verified());
  }
  bool admin_allowed() const {
    switch (piv_.admin) {
      case AdminPolicy::Always: return true;
      case AdminPolicy::Pin: return pin_verified();
      case AdminPolicy::AdminKey: return admin_authenticated_;
    }
    return false;
  }
  ResponseApdu admin_authenticate(const CommandApdu& cmd);
  // Checks a PIN attempt against `pin`, counting a failure; 9000, 63Cx or 6983.
  uint16_t try_pin(PinState& pin, ByteView padded);

  PivState& piv_;
  std::function<void()> changed_;
  std::set<uint8_t> verified_;
  bool pin_always_armed_ = false;
  bool admin_authenticated_ = false;
  std::optional<SharedPin> shared_pin_;
  Bytes admin_challenge_;  // the challenge given out for the 9B key, until answered  // a VERIFY happened since the last use of a "PIN always" key
};

}  // namespace og::cardsim
