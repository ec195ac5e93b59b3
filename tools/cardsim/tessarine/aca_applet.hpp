// The Tessarine access-control applet (ACA) in its generation-4 (T6200) and generation-3
// (T4100) forms: the user PIN, the PUK and the XAUTH key of the card, card reset, and on
// generation 3 the card properties, the access rules and the 9B administration key.
#pragma once

#include <memory>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/tessarine/family.hpp"
#include "tools/cardsim/tessarine/t4100_rules.hpp"

namespace og::cardsim::tessarine {

class AcaApplet : public Applet {
 public:
  AcaApplet(std::shared_ptr<Family> family, std::shared_ptr<T4100Tables> tables)
      : family_(std::move(family)), tables_(std::move(tables)) {}
  const Bytes& aid() const override { return ACA_AID; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override { family_->clear_volatile(); }

  // The generation-4 SELECT answer built from the card's state.
  Bytes t6200_fci() const;
  // The generation-3 GET PROPERTIES answer.
  Bytes t4100_properties() const;

 private:
  ResponseApdu verify(const CommandApdu& cmd);
  ResponseApdu logout(const CommandApdu& cmd);
  ResponseApdu change(const CommandApdu& cmd);
  ResponseApdu set_puk(const CommandApdu& cmd);
  ResponseApdu reset_retry(const CommandApdu& cmd);
  ResponseApdu get_challenge(const CommandApdu& cmd);
  ResponseApdu external_authenticate(const CommandApdu& cmd);
  ResponseApdu put_key(const CommandApdu& cmd);
  ResponseApdu put_key_t4100(const CommandApdu& cmd);
  ResponseApdu reset_card(const CommandApdu& cmd);
  ResponseApdu get_acr(const CommandApdu& cmd);
  // The PIN as the card compares it: the raw bytes (generation 4) or the 8-byte encoding.
  bool pin_form_ok(ByteView pin) const;

  std::shared_ptr<Family> family_;
  std::shared_ptr<T4100Tables> tables_;
};

}  // namespace og::cardsim::tessarine
