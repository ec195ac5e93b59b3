// An application on the simulated card, chosen by SELECT with its AID.
#pragma once

#include "tools/cardsim/apdu.hpp"

namespace og::cardsim {

class Applet {
 public:
  virtual ~Applet() = default;
  virtual const Bytes& aid() const = 0;
  virtual ResponseApdu select(const CommandApdu& cmd) = 0;
  // A whole command (chained pieces already joined), other than SELECT and GET RESPONSE.
  virtual ResponseApdu process(const CommandApdu& cmd) = 0;
  // Power-off and reset: forget verified PINs and everything else that is not persistent.
  virtual void reset() = 0;
};

}  // namespace og::cardsim
