// The GlobalPlatform card manager: SELECT with its FCI, GET DATA of card data, IIN, CIN and CPLC,
// and the optional MCD identifier command.
#pragma once

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/state.hpp"

namespace og::cardsim {

class CardManagerApplet : public Applet {
 public:
  explicit CardManagerApplet(GpState& gp) : gp_(gp) {}
  const Bytes& aid() const override { return gp_.aid; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override {}

 private:
  ResponseApdu get_data(const CommandApdu& cmd) const;
  GpState& gp_;
};

}  // namespace og::cardsim
