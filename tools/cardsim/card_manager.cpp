/*
 * Answers the card manager's commands from the GpState it shares with the card's state. SELECT
 * returns the stored FCI or a built one, and GET DATA returns whichever stored item P1P2 names.
 */
#include "tools/cardsim/card_manager.hpp"

#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {

ResponseApdu CardManagerApplet::select(const CommandApdu&) {
  // A nonempty FCI in the state is returned as it is; otherwise one is built from the stored AID.
  if (!gp_.fci.empty()) return ResponseApdu::ok(gp_.fci);
  // 6F { 84 AID, A5 { 9F 65 01 FF } }: the usual minimal FCI of a card manager.
  Bytes body = tlv::encode(0x84, gp_.aid);
  append(body, tlv::encode(0xA5, tlv::encode(0x9F65, Bytes{0xFF})));
  return ResponseApdu::ok(tlv::encode(0x6F, body));
}

ResponseApdu CardManagerApplet::process(const CommandApdu& cmd) {
  const uint8_t cla = cmd.cla & 0xEF;
  if (cmd.ins == 0xCA && (cla == 0x80 || cla == 0x00)) return get_data(cmd);
  // When no MCD is stored, this command falls through to INS_NOT_SUPPORTED.
  if (cmd.ins == 0x00 && cla == 0x80 && cmd.p1p2() == 0x007F) {
    if (gp_.mcd) return ResponseApdu::ok(*gp_.mcd);
  }
  return ResponseApdu::status(sw::INS_NOT_SUPPORTED);
}

ResponseApdu CardManagerApplet::get_data(const CommandApdu& cmd) const {
  // GET DATA takes no command data, and an unknown P1P2 or an absent item gives REF_NOT_FOUND.
  if (!cmd.data.empty()) return ResponseApdu::status(sw::WRONG_LENGTH);
  const std::optional<Bytes>* item = nullptr;
  switch (cmd.p1p2()) {
    case 0x0066: item = &gp_.card_data; break;
    case 0x0042: item = &gp_.iin; break;
    case 0x0045: item = &gp_.cin; break;
    case 0x9F7F: item = &gp_.cplc; break;
    default: return ResponseApdu::status(sw::REF_NOT_FOUND);
  }
  if (!*item) return ResponseApdu::status(sw::REF_NOT_FOUND);
  return ResponseApdu::ok(**item);
}

}  // namespace og::cardsim
