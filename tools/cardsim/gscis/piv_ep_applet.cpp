/*
 * Answers a small PIV-style command set for the end-point applet of a 2.7 card, using the card's
 * own containers, PIN and security state instead of a PIV state of its own. SELECT returns a fixed
 * property template, and GET DATA answers only one fixed request, built from the end-point layout.
 * VERIFY checks the card PIN under reference 80. GENERAL AUTHENTICATE maps a PIV key reference to
 * a container oid through the layout and runs a raw RSA private operation with that container's
 * key. Reference 9E works without a PIN; every other reference needs the card's PIN verified
 * first.
 */
#include "tools/cardsim/gscis/applets27.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::gscis {

namespace {

constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_GENERAL_AUTH = 0x87;
constexpr uint8_t INS_GET_DATA = 0xCB;
constexpr uint8_t CARD_AUTH_REF = 0x9E;

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

// The oid behind a PIV key reference: 9A, 9C, 9D, 9E, then 82 to 86 for the retired keys.
Bytes mapped_oid(const PivEpLayout& l, uint8_t ref) {
  switch (ref) {
    case 0x9A: return l.refs[0];
    case 0x9C: return l.refs[1];
    case 0x9D: return l.refs[2];
    case 0x9E: return l.refs[3];
    default:
      // Retired references 82 to 86 count only when their bit in bm3 is set, bit 0 for 82; e.g.
      // bm3 = 0x05 maps 82 and 84 and leaves 83 with an empty oid.
      if (ref >= 0x82 && ref <= 0x86 && l.bm3 && (*l.bm3 >> (ref - 0x82) & 1)) return l.retired[ref - 0x82];
      return {};
  }
}

}  // namespace

ResponseApdu PivEndpointApplet::select(const CommandApdu&) {
  Bytes body = tlv::encode(0x4F, Bytes{0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
  append(body, tlv::encode(0x79, tlv::encode(0x4F, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08})));
  return ResponseApdu::ok(tlv::encode(0x61, body));
}

ResponseApdu PivEndpointApplet::process(const CommandApdu& cmd) {
  switch (cmd.ins) {
    case INS_GET_DATA: {
      const Bytes wanted{0x5C, 0x03, 0xFF, 0xFF, 0x7F};
      // Only the request 5C 03 FF FF 7F under P1P2 3FFF is answered; any other object is reported
      // as not found.
      if (cmd.p1p2() != 0x3FFF || cmd.data != wanted) return status(sw::NOT_FOUND);
      return ResponseApdu::ok(tlv::encode(0x53, tlv::encode(0x45, piv_ep_properties(card_->piv_ep->layout))));
    }
    case INS_VERIFY:
      if (cmd.p1 != 0x00 || cmd.p2 != 0x80) return status(sw::REF_NOT_FOUND);
      // VERIFY without data returns the card's PIN status word.
      if (cmd.data.empty()) return status(card_->pin_status());
      // A PIN of the wrong length is refused before it reaches verify_pin.
      if (cmd.data.size() != card_->cred.pin_length) return status(sw::WRONG_DATA);
      return status(card_->verify_pin(cmd.data));
    case INS_GENERAL_AUTH: return general_authenticate(cmd);
    default: return status(sw::INS_NOT_SUPPORTED);
  }
}

// 7C { 81 <input>, 82 00 } -> 7C { 82 <raw RSA result> } with the key of the mapped container.
ResponseApdu PivEndpointApplet::general_authenticate(const CommandApdu& cmd) {
  if (cmd.p1 != 0x07) return status(sw::WRONG_P1P2);
  const Bytes oid = mapped_oid(card_->piv_ep->layout, cmd.p2);
  Container* c = oid.empty() ? nullptr : card_->find_container(oid);
  if (!c || !c->private_key) return status(sw::REF_NOT_FOUND);
  // The card-authentication key (9E) works without a PIN; the other mapped keys need the card's
  // PIN verified.
  if (cmd.p2 != CARD_AUTH_REF && !card_->security.pin_verified) return status(sw::SECURITY_STATUS);
  const auto outer = tlv::find(cmd.data, 0x7C);
  if (!outer) return status(sw::WRONG_DATA);
  const auto input = tlv::find(*outer, 0x81);
  const auto response = tlv::find(*outer, 0x82);
  // 82 must be present and empty, and the input must be exactly the modulus length, e.g. 256 bytes
  // for a 2048-bit key.
  if (!input || !response || !response->empty() || input->size() != c->private_key->modulus_bytes())
    return status(sw::WRONG_DATA);
  auto result = c->private_key->rsa_private(*input);
  if (!result) return status(sw::WRONG_DATA);
  return ResponseApdu::ok(tlv::encode(0x7C, tlv::encode(0x82, *result)));
}

}  // namespace og::cardsim::gscis
