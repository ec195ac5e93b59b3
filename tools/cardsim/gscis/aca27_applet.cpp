/*
 * Implements the access-control applet of a 2.7-generation card: PIN verify, change and reset,
 * XAUTH challenge and external authentication, key and property updates, logout, card reset and
 * the ACR reads. Every command works on the shared Card27 through card_. The PIN counters,
 * credentials and Security flags it changes are therefore seen by the other applets of the same
 * card. Handlers check P1P2 first, then the security condition, then data lengths, and call Card27
 * to compare secrets and save state.
 */
#include "tools/cardsim/gscis/applets27.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::gscis {

namespace {

constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_CHANGE = 0x24;
constexpr uint8_t INS_UPDATE_PROPERTIES = 0x26;
constexpr uint8_t INS_RESET_RETRY = 0x2C;
constexpr uint8_t INS_RESET_CARD = 0x38;
constexpr uint8_t INS_GET_ACR = 0x4C;
constexpr uint8_t INS_GET_PROPERTIES = 0x56;
constexpr uint8_t INS_LOGOUT = 0x5A;
constexpr uint8_t INS_EXTERNAL_AUTH = 0x82;
constexpr uint8_t INS_GET_CHALLENGE = 0x84;
constexpr uint8_t INS_PUT_KEY = 0xD8;

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

}  // namespace

ResponseApdu Aca27Applet::select(const CommandApdu&) {
  // The version element (01) carries 10 02 07: the newer family probe reads 10 04 or 10 03
  // here and so leaves this card to the 2.7-generation classes.
  return ResponseApdu::ok(tlv::encode(0x6F, tlv::encode(0xA5, tlv::encode(0x01, Bytes{0x10, 0x02, 0x07}))));
}

// The simple commands are handled inline, and each checks its P1P2 before touching any state.
ResponseApdu Aca27Applet::process(const CommandApdu& cmd) {
  Security& sec = card_->security;
  switch (cmd.ins) {
    case INS_VERIFY: return verify(cmd);
    case INS_CHANGE: return change(cmd);
    case INS_RESET_RETRY: return reset_retry(cmd);
    case INS_EXTERNAL_AUTH: return external_authenticate(cmd);
    case INS_PUT_KEY: return put_xauth_key(cmd);
    case INS_UPDATE_PROPERTIES: return update_properties(cmd);
    case INS_GET_ACR: return get_acr(cmd);
    case INS_GET_PROPERTIES:
      if (cmd.p1p2() != 0x4000) return status(sw::WRONG_P1P2);
      return ResponseApdu::ok(card_->aca_properties());
    case INS_GET_CHALLENGE:
      if (cmd.p1p2() != 0x0001 || !cmd.data.empty()) return status(sw::WRONG_P1P2);
      // A challenge is issued only when an XAUTH key exists. The eight random bytes are kept in
      // Security so external authentication can consume them once.
      if (!card_->cred.xauth) return status(sw::REF_NOT_FOUND);
      sec.challenge = random_bytes(8);
      return ResponseApdu::ok(sec.challenge);
    case INS_LOGOUT:
      if (cmd.p1p2() != 0x0000) return status(sw::WRONG_P1P2);
      // Logout clears all three session flags together and leaves counters and stored credentials
      // untouched.
      sec.pin_verified = sec.pin_unused = sec.xauth = false;
      return status(sw::OK);
    case INS_RESET_CARD:
      if (cmd.p1p2() != 0x0000) return status(sw::WRONG_P1P2);
      // Resetting the card needs a verified PIN or an XAUTH login. Card27::reset_card then
      // restores the factory credentials and zeroes the container buffers.
      if (!card_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
      card_->reset_card();
      return status(sw::OK);
    default: return status(sw::INS_NOT_SUPPORTED);
  }
}

ResponseApdu Aca27Applet::verify(const CommandApdu& cmd) {
  // Empty data asks for the PIN status without an attempt, so no try is spent. Data of the wrong
  // length is refused before verify_pin and does not decrement the counter either.
  if (cmd.p1p2() != 0x0000) return status(sw::REF_NOT_FOUND);
  if (cmd.data.empty()) return status(card_->pin_status());
  if (cmd.data.size() != card_->cred.pin_length) return status(sw::WRONG_DATA);
  return status(card_->verify_pin(cmd.data));
}

// 80 24 01 00 <old L><new L>: split by the card's own PIN length, never guessed.
// 80 24 81 00 <new L>: the XAUTH holder sets the PIN.
ResponseApdu Aca27Applet::change(const CommandApdu& cmd) {
  const size_t l = card_->cred.pin_length;
  if (cmd.p1p2() == 0x0100) {
    // Both halves must be exactly pin_length. With pin_length 8 the data is 16 bytes: the first 8
    // are checked and the last 8 are stored. A failed check returns its retries word and leaves
    // the PIN unchanged.
    if (cmd.data.size() != 2 * l) return status(sw::WRONG_DATA);
    const uint16_t word = card_->verify_pin(ByteView(cmd.data).first(l));
    if (word != sw::OK) return status(word);
    card_->set_pin(ByteView(cmd.data).subspan(l));
    card_->security.pin_verified = card_->security.pin_unused = true;
    return status(sw::OK);
  }
  if (cmd.p1p2() == 0x8100) {
    // Setting the PIN through XAUTH needs no old PIN, only the XAUTH session flag.
    if (!card_->security.xauth) return status(sw::SECURITY_STATUS);
    if (cmd.data.size() != l) return status(sw::WRONG_DATA);
    card_->set_pin(cmd.data);
    return status(sw::OK);
  }
  return status(sw::WRONG_P1P2);
}

// 00 2C 00 00 <PUK 8><new L>, or 00 2C 02 00 <new L> after an XAUTH login.
ResponseApdu Aca27Applet::reset_retry(const CommandApdu& cmd) {
  const size_t l = card_->cred.pin_length;
  if (cmd.p1p2() == 0x0000) {
    // This form is refused when the card has no PUK. The data is the 8-byte PUK followed by the
    // new PIN, so it is 16 bytes for pin_length 8.
    if (!card_->cred.puk) return status(sw::REF_NOT_FOUND);
    if (cmd.data.size() != 8 + l) return status(sw::WRONG_DATA);
    const uint16_t word = card_->check_puk(ByteView(cmd.data).first(8));
    if (word != sw::OK) return status(word);
    // set_pin refills the PIN counter, so a blocked PIN becomes usable again.
    card_->set_pin(ByteView(cmd.data).subspan(8));
    return status(sw::OK);
  }
  if (cmd.p1p2() == 0x0200) {
    if (!card_->security.xauth) return status(sw::SECURITY_STATUS);
    if (cmd.data.size() != l) return status(sw::WRONG_DATA);
    card_->set_pin(cmd.data);
    return status(sw::OK);
  }
  return status(sw::WRONG_P1P2);
}

ResponseApdu Aca27Applet::external_authenticate(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0001) return status(sw::WRONG_P1P2);
  if (cmd.data.size() != 8) return status(sw::WRONG_DATA);
  // Card27 compares the eight-byte response with the enciphered challenge or with the fixed block,
  // depending on the challenge type.
  return status(card_->external_authenticate(cmd.data));
}

// 80 D8 01 00 00 81 <L+1> <L> <key> 00: installs or replaces the XAUTH key of 8, 16 or 24 bytes.
ResponseApdu Aca27Applet::put_xauth_key(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0100) return status(sw::WRONG_P1P2);
  if (!card_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  const Bytes& d = cmd.data;
  // d[0..1] must be 00 81, d[2] must be L+1 and d[3] must be L, followed by L key bytes and a
  // trailing 00. A 16-byte key therefore gives 21 bytes of data with d[2] = 0x11.
  if (d.size() < 5 || d[0] != 0x00 || d[1] != 0x81 || d.back() != 0x00) return status(sw::WRONG_DATA);
  const size_t l = d[3];
  if (d.size() != l + 5 || d[2] != static_cast<uint8_t>(l + 1) || (l != 8 && l != 16 && l != 24))
    return status(sw::WRONG_DATA);
  // Installing a key refills its counter and discards any pending challenge, so a challenge issued
  // under the old key cannot be answered.
  card_->cred.xauth = Bytes(d.begin() + 4, d.end() - 1);
  card_->cred.xauth_counter.refill();
  card_->security.challenge.clear();
  card_->changed();
  return status(sw::OK);
}

// The card only records what the host sets here; the bytes mean something to the card alone.
ResponseApdu Aca27Applet::update_properties(const CommandApdu& cmd) {
  // P1 00 stores one byte as update_properties and P1 08 stores five bytes as
  // update_xauth_properties. Both need a PIN or XAUTH login and are saved at once.
  if (cmd.p1p2() != 0x0000 && cmd.p1p2() != 0x0800) return status(sw::WRONG_P1P2);
  if (!card_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  if (cmd.p1 == 0x00) {
    if (cmd.data.size() != 1) return status(sw::WRONG_DATA);
    card_->cred.update_properties = cmd.data;
  } else {
    if (cmd.data.size() != 5) return status(sw::WRONG_DATA);
    card_->cred.update_xauth_properties = cmd.data;
  }
  card_->changed();
  return status(sw::OK);
}

ResponseApdu Aca27Applet::get_acr(const CommandApdu& cmd) const {
  // P1 selects the table: 61 the applet list, 40 the stored ACR table, 50 the per-container rules
  // built from the applets. None of them needs a login.
  if (cmd.p2 != 0x00) return status(sw::WRONG_P1P2);
  switch (cmd.p1) {
    case 0x61: return ResponseApdu::ok(card_->built_applet_list());
    case 0x40: return ResponseApdu::ok(card_->acr_table);
    case 0x50: return ResponseApdu::ok(card_->object_acr_table());
    default: return status(sw::WRONG_P1P2);
  }
}

}  // namespace og::cardsim::gscis
