// The vpcd transport: the simulator is a TCP client of the vpcd reader driver inside pcscd.
// Frames are a 2-byte big-endian length and the payload; a 1-byte payload is a control
// message (00 power off, 01 power on, 02 reset, 04 send the ATR), anything else a C-APDU.
// Connecting inserts the card into the reader, closing the connection removes it.
#pragma once

#include <atomic>
#include <string>

#include "tools/cardsim/card.hpp"

namespace og::cardsim {

struct VpcdOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 35963;
  unsigned reinsert_ms = 1000;  // after an injected drop, wait this long before reconnecting
};

// Runs until `stop` becomes true. While `removed` is true the card stays out of the reader.
// Returns 0 on a clean stop.
int run_vpcd(Card& card, const VpcdOptions& options, const std::atomic<bool>& stop, const std::atomic<bool>& removed);

}  // namespace og::cardsim
