/*
 * Answers the access-control applet's commands for both card generations, working on a shared
 * Family that holds the persistent secrets and the volatile security status. process dispatches on
 * INS, and family_->t6200() selects the generation-specific encoding inside each handler. Where a
 * handler writes secrets directly, it calls family_->changed() afterwards. tables_ may be null;
 * GET ACR and the access-list part of the properties depend on it.
 */
#include "tools/cardsim/tessarine/aca_applet.hpp"

#include "tools/cardsim/crypto.hpp"
#include "tools/cardsim/tessarine/family_crypto.hpp"
#include "tools/cardsim/tessarine/records.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tessarine {

namespace {

// Instruction bytes that process dispatches on.
constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_CHANGE = 0x24;
constexpr uint8_t INS_RESET_RETRY = 0x2C;
constexpr uint8_t INS_RESET_CARD = 0x38;
constexpr uint8_t INS_GET_ACR = 0x4C;
constexpr uint8_t INS_GET_PROPERTIES = 0x56;
constexpr uint8_t INS_LOGOUT = 0x5A;
constexpr uint8_t INS_EXTERNAL_AUTH = 0x82;
constexpr uint8_t INS_GET_CHALLENGE = 0x84;
constexpr uint8_t INS_PUT_KEY = 0xD8;

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

// len(A) A len(B) B: the two fields of the generation-4 change and reset commands.
std::optional<std::pair<ByteView, ByteView>> two_fields(ByteView data) {
  // Each field is prefixed by its length. For 02 AA BB 01 CC, a is 2, the second length byte sits
  // at index 3 and is 1, and the size 5 equals 2+2+1, giving AA BB and CC. Trailing or missing
  // bytes make the result nullopt.
  if (data.empty()) return std::nullopt;
  const size_t a = data[0];
  // Makes sure the second length byte exists before it is read.
  if (data.size() < 1 + a + 1) return std::nullopt;
  const size_t b = data[1 + a];
  if (data.size() != 2 + a + b) return std::nullopt;
  return std::make_pair(data.subspan(1, a), data.subspan(2 + a, b));
}

}  // namespace

Bytes AcaApplet::t6200_fci() const {
  const Secrets& s = family_->secrets;
  // No XAUTH key gives 00, an AES-128 key gives 02 and any other type gives 03.
  const uint8_t key_type = !s.xauth ? 0x00 : s.xauth->type == KEY_AES128 ? 0x02 : 0x03;
  Bytes body = tlv::encode(0x01, Bytes{0x10, 0x04});
  append(body, tlv::encode(0x20, Bytes{static_cast<uint8_t>(s.xauth ? 1 : 0), 0x00, 0x01, key_type,
                                       static_cast<uint8_t>(s.puk ? 1 : 0)}));
  // Boolean settings are encoded as A5 when set and 00 when not.
  append(body, tlv::encode(0x31, Bytes{0x00, 0x00, 0x00, static_cast<uint8_t>(s.pin_min),
                                       static_cast<uint8_t>(s.pin_max), static_cast<uint8_t>(s.pin_digits ? 0xA5 : 0x00)}));
  append(body, tlv::encode(0x24, Bytes{static_cast<uint8_t>(s.fips ? 0xA5 : 0x00)}));
  append(body, tlv::encode(0x25, Bytes{static_cast<uint8_t>(s.managed ? 0xA5 : 0x00)}));
  append(body, tlv::encode(0x27, Bytes{static_cast<uint8_t>(s.contactless ? 0x80 : 0x00)}));
  return tlv::encode(0x6F, tlv::encode(0xA5, body));
}

Bytes AcaApplet::t4100_properties() const {
  const Secrets& s = family_->secrets;
  const uint8_t has_key = s.xauth ? 1 : 0;
  Bytes out = tlv::encode(0x20, Bytes{has_key, s.challenge_type});
  append(out, tlv::encode(0x21, Bytes{has_key}));
  append(out, tlv::encode(0x32, Bytes{0x00}));
  append(out, tlv::encode(0x31, Bytes{static_cast<uint8_t>(s.pin_min), static_cast<uint8_t>(s.pin_max), 0x00, 0x00,
                                      static_cast<uint8_t>(s.pin_digits ? 0xA5 : 0x00)}));
  append(out, tlv::encode(0x24, Bytes{static_cast<uint8_t>(s.fips ? 1 : 0)}));
  // Each set flag clears its bit: unmanaged and unrestricted gives 0x22, and managed and
  // restricted gives 0x00.
  const uint8_t mode = static_cast<uint8_t>((s.managed ? 0x00 : 0x02) | (s.restricted ? 0x00 : 0x20));
  append(out, tlv::encode(0x25, Bytes{0x00, mode}));
  append(out, tlv::encode(0x27, Bytes{static_cast<uint8_t>(s.contactless ? 0x80 : 0x00)}));
  // Without tables, the applet list is the single byte 01.
  append(out, tlv::encode(0x01, tables_ ? tables_->applets : Bytes{0x01}));
  return out;
}

// Precedence: the fixture's literal FCI, then the template built from the generation-4 state, then
// a fixed minimal template.
ResponseApdu AcaApplet::select(const CommandApdu&) {
  if (family_->secrets.fci) return ResponseApdu::ok(*family_->secrets.fci);
  if (family_->t6200()) return ResponseApdu::ok(t6200_fci());
  return ResponseApdu::ok(tlv::encode(0x6F, tlv::encode(0xA5, tlv::encode(0x01, Bytes{0x10, 0x03}))));
}

ResponseApdu AcaApplet::process(const CommandApdu& cmd) {
  const bool t6200 = family_->t6200();
  switch (cmd.ins) {
    case INS_VERIFY: return verify(cmd);
    case INS_LOGOUT: return logout(cmd);
    // P1 80 sets the PUK; any other P1 is a PIN change, which checks P1P2 itself.
    case INS_CHANGE: return cmd.p1 == 0x80 ? set_puk(cmd) : change(cmd);
    case INS_RESET_RETRY: return reset_retry(cmd);
    case INS_GET_CHALLENGE: return get_challenge(cmd);
    case INS_EXTERNAL_AUTH: return external_authenticate(cmd);
    case INS_PUT_KEY: return t6200 ? put_key(cmd) : put_key_t4100(cmd);
    case INS_RESET_CARD: return reset_card(cmd);
    case INS_GET_PROPERTIES:
      // The generation-3-only instructions fall through to INS not supported on generation 4.
      if (t6200) break;
      if (cmd.p1p2() != 0x4000) return status(sw::WRONG_P1P2);
      // value_or evaluates its argument, so the properties are built even when the fixture
      // supplies its own.
      return ResponseApdu::ok(family_->secrets.properties.value_or(t4100_properties()));
    case INS_GET_ACR:
      if (t6200) break;
      return get_acr(cmd);
    default: break;
  }
  return status(sw::INS_NOT_SUPPORTED);
}

bool AcaApplet::pin_form_ok(ByteView pin) const {
  // Generation 4 accepts 1 to 16 bytes; generation 3 accepts exactly 8 bytes.
  return family_->t6200() ? !pin.empty() && pin.size() <= 16 : pin.size() == 8;
}

ResponseApdu AcaApplet::verify(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0000) return status(sw::REF_NOT_FOUND);
  // With no data, the answer comes from family_->pin_status(true) and no PIN is compared.
  if (cmd.data.empty()) return status(family_->pin_status(true));
  if (!pin_form_ok(cmd.data)) return status(sw::WRONG_DATA);
  return status(family_->verify_pin(cmd.data));
}

ResponseApdu AcaApplet::logout(const CommandApdu& cmd) {
  Security& sec = family_->security;
  if (family_->t6200()) {
    // Generation 4 clears XAUTH status with FD00 and PIN status with FE00. Generation 3 clears all
    // three flags with 0000. Neither touches admin_9b or the session key.
    if (cmd.p1p2() == 0xFD00) sec.xauth = false;
    else if (cmd.p1p2() == 0xFE00) sec.pin_verified = sec.pin_unused = false;
    else return status(sw::WRONG_P1P2);
  } else {
    if (cmd.p1p2() != 0x0000) return status(sw::WRONG_P1P2);
    sec.xauth = sec.pin_verified = sec.pin_unused = false;
  }
  return status(sw::OK);
}

ResponseApdu AcaApplet::change(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0100) return status(sw::WRONG_P1P2);
  ByteView old_pin, new_pin;
  if (family_->t6200()) {
    auto fields = two_fields(cmd.data);
    if (!fields || !pin_form_ok(fields->first) || !pin_form_ok(fields->second)) return status(sw::WRONG_DATA);
    std::tie(old_pin, new_pin) = *fields;
    // The new PIN is checked against the policy before the old one is verified, so a refused new
    // PIN never reaches verify_pin.
    if (!family_->pin_fits_policy(new_pin)) return status(sw::WRONG_DATA);
  } else {
    // Generation 3 expects the old and new 8-byte PINs back to back.
    if (cmd.data.size() != 16) return status(sw::WRONG_DATA);
    old_pin = ByteView(cmd.data).first(8);
    new_pin = ByteView(cmd.data).subspan(8);
  }
  const uint16_t word = family_->verify_pin(old_pin);
  // A failed verification returns its own status word and leaves the PIN unchanged.
  if (word != sw::OK) return status(word);
  family_->set_pin(new_pin);
  return status(sw::OK);
}

ResponseApdu AcaApplet::set_puk(const CommandApdu& cmd) {
  if (cmd.p2 != 0x81) return status(sw::WRONG_P1P2);
  // Needs a verified PIN or XAUTH status. The new PUK is stored as given, and its try counter is
  // refilled.
  if (!family_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  if (cmd.data.size() != 8) return status(sw::WRONG_DATA);
  family_->secrets.puk = cmd.data;
  family_->secrets.puk_counter.refill();
  family_->changed();
  return status(sw::OK);
}

ResponseApdu AcaApplet::reset_retry(const CommandApdu& cmd) {
  if (cmd.p2 != 0x00) return status(sw::WRONG_P1P2);
  ByteView credential, new_pin;
  // Generation 4: with P1 00 the first field is the PUK; with P1 01 it is an XAUTH response. In
  // both cases the new PIN is the second field.
  if (family_->t6200()) {
    if (cmd.p1 != 0x00 && cmd.p1 != 0x01) return status(sw::WRONG_P1P2);
    auto fields = two_fields(cmd.data);
    if (!fields || !pin_form_ok(fields->second)) return status(sw::WRONG_DATA);
    std::tie(credential, new_pin) = *fields;
    if (!family_->pin_fits_policy(new_pin)) return status(sw::WRONG_DATA);
    const uint16_t word = cmd.p1 == 0x00 ? family_->check_puk(credential) : family_->check_xauth_response(credential);
    if (word != sw::OK) return status(word);
  } else if (cmd.p1 == 0x00) {
    if (cmd.data.size() != 16) return status(sw::WRONG_DATA);
    const uint16_t word = family_->check_puk(ByteView(cmd.data).first(8));
    if (word != sw::OK) return status(word);
    new_pin = ByteView(cmd.data).subspan(8);
  } else if (cmd.p1 == 0x02) {
    if (cmd.data.size() != 8) return status(sw::WRONG_DATA);
    // On generation 3, P1 02 carries no credential. It relies on XAUTH status gained earlier
    // through EXTERNAL AUTHENTICATE.
    if (!family_->security.xauth) return status(sw::SECURITY_STATUS);
    new_pin = cmd.data;
  } else {
    return status(sw::WRONG_P1P2);
  }
  // Reached only after one of the credential checks above succeeded.
  family_->set_pin(new_pin);
  return status(sw::OK);
}

ResponseApdu AcaApplet::get_challenge(const CommandApdu& cmd) {
  // Data in the command is also answered with the wrong-P1P2 status.
  if (cmd.p1p2() != 0x0001 || !cmd.data.empty()) return status(sw::WRONG_P1P2);
  // With no XAUTH key, there is nothing to answer a challenge with.
  if (!family_->secrets.xauth) return status(sw::REF_NOT_FOUND);
  return ResponseApdu::ok(family_->new_challenge());
}

ResponseApdu AcaApplet::external_authenticate(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0001) return status(sw::WRONG_P1P2);
  if (cmd.data.empty()) return status(sw::WRONG_DATA);
  return status(family_->check_xauth_response(cmd.data));
}

// Generation 4: 80 D8 <08|03> 01 <record>; the key in clear or wrapped under the session key.
ResponseApdu AcaApplet::put_key(const CommandApdu& cmd) {
  if (cmd.p2 != 0x01 || (cmd.p1 != KEY_AES128 && cmd.p1 != KEY_3DES)) return status(sw::WRONG_P1P2);
  if (!family_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  const auto record = parse_xauth_key_record(cmd.data);
  const size_t length = symmetric_key_size(cmd.p1);
  if (!record || record->key_length != length) return status(sw::WRONG_DATA);
  const Secrets& s = family_->secrets;
  // In FIPS mode, a 3DES key is refused, and so is a key in plain format.
  if (s.fips && cmd.p1 == KEY_3DES) return status(sw::WRONG_DATA);
  Bytes key;
  if (record->format == FORMAT_PLAIN) {
    if (s.fips) return status(sw::CONDITIONS_NOT_SATISFIED);
    key = record->blob;
  } else if (record->format == FORMAT_WRAPPED) {
    if (!family_->security.session_key) return status(sw::CONDITIONS_NOT_SATISFIED);
    // A wrapped key is unwrapped with AES key wrap with padding under the current session key; a
    // failed unwrap gives wrong data.
    auto unwrapped = aes_kwp_unwrap(*family_->security.session_key, record->blob);
    if (!unwrapped) return status(sw::WRONG_DATA);
    key = std::move(*unwrapped);
  } else {
    return status(sw::WRONG_DATA);
  }
  // Checked again after unwrapping, because key_length describes only the record.
  if (key.size() != length) return status(sw::WRONG_DATA);
  family_->secrets.xauth = XauthKey{cmd.p1, std::move(key)};
  family_->secrets.xauth_counter.refill();
  // Dropping XAUTH status and the pending challenge makes the next XAUTH authenticate against the
  // new key.
  family_->security.xauth = false;
  family_->security.challenge.clear();
  family_->changed();
  return status(sw::OK);
}

// Generation 3: 80 D8 <k> 00 00 <type> <len+1> <len> <key> 00; k 00 the XAUTH key, k the
// card's 9B key number the PIV administration key. Erasure: 00 08 00 00.
ResponseApdu AcaApplet::put_key_t4100(const CommandApdu& cmd) {
  if (cmd.p2 != 0x00) return status(sw::WRONG_P1P2);
  Secrets& s = family_->secrets;
  const bool xauth_key = cmd.p1 == 0x00;
  if (!xauth_key && cmd.p1 != s.admin_9b_number) return status(sw::WRONG_P1P2);
  if (!family_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  // The erasure pattern is matched before any parsing. Erasing either key clears admin_9b status.
  const Bytes erase{0x00, KEY_AES128, 0x00, 0x00};
  if (cmd.data == erase) {
    if (xauth_key) s.xauth.reset();
    else s.admin_9b.reset();
    family_->security.admin_9b = false;
    family_->changed();
    return status(sw::OK);
  }
  if (cmd.data.size() < 5 || cmd.data[0] != 0x00) return status(sw::WRONG_DATA);
  const uint8_t type = cmd.data[1];
  const size_t field = cmd.data[2];
  // The field byte counts the length byte plus the key. A 16-byte key has field 0x11 and length
  // 0x10, and the data is 3+17+1 = 21 bytes; the key is bytes 4 to 19.
  if (cmd.data.size() != 3 + field + 1 || field < 2 || cmd.data.back() != 0x00) return status(sw::WRONG_DATA);
  const size_t length = cmd.data[3];
  Bytes key(cmd.data.begin() + 4, cmd.data.end() - 1);
  if (key.size() != length) return status(sw::WRONG_DATA);
  if (xauth_key) {
    if (type != KEY_AES128 && type != KEY_3DES) return status(sw::WRONG_DATA);
    if (key.size() != symmetric_key_size(type) || (s.fips && type == KEY_3DES)) return status(sw::WRONG_DATA);
    s.xauth = XauthKey{type, std::move(key)};
    s.xauth_counter.refill();
    family_->security.xauth = false;
  } else {
    // The 9B key must be given as type KEY_AES128 with exactly 16 bytes.
    if (type != KEY_AES128 || key.size() != 16) return status(sw::WRONG_DATA);
    s.admin_9b = std::move(key);
    family_->security.admin_9b = false;
  }
  family_->changed();
  return status(sw::OK);
}

ResponseApdu AcaApplet::reset_card(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x0000) return status(sw::WRONG_P1P2);
  if (!family_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  // Family's factory_reset also runs the hooks other applets register, such as the one that
  // empties the extension objects.
  family_->factory_reset();
  return status(sw::OK);
}

ResponseApdu AcaApplet::get_acr(const CommandApdu& cmd) {
  // A card without tables answers every GET ACR with the wrong-P1P2 status. P1 selects which table
  // is returned.
  if (!tables_ || cmd.p2 != 0x00) return status(sw::WRONG_P1P2);
  switch (cmd.p1) {
    case 0x61: return ResponseApdu::ok(tables_->registry);
    case 0x40: return ResponseApdu::ok(tables_->rule_table);
    case 0x50: return ResponseApdu::ok(tables_->lists);
    default: return status(sw::WRONG_P1P2);
  }
}

}  // namespace og::cardsim::tessarine
