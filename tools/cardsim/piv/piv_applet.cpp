/*
 * Implements the PIV applet over a PivState it does not own. Each command is routed by INS, reads
 * and writes the objects, PINs and key slots of that state, and calls the changed callback after
 * each persistent change. Session state lives in the applet and is cleared by reset: the verified
 * PIN references, the PIN-always arm, admin authentication and the pending admin challenge. When a
 * SharedPin is set, VERIFY of reference 80 goes to its owner and this applet refuses to change or
 * unblock PINs. Admin rights for PUT DATA and GENERATE follow the state's AdminPolicy.
 */
#include "tools/cardsim/piv/piv_applet.hpp"

#include <numeric>

#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {

namespace {

constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_CHANGE_REFERENCE = 0x24;
constexpr uint8_t INS_RESET_RETRY = 0x2C;
constexpr uint8_t INS_GENERATE = 0x47;
constexpr uint8_t INS_GENERAL_AUTH = 0x87;
constexpr uint8_t INS_GET_DATA = 0xCB;
constexpr uint8_t INS_PUT_DATA = 0xDB;
constexpr uint8_t PUK_REF = 0x81;
constexpr uint8_t APP_PIN_REF = 0x80;

// A PIN field: 1 to 8 characters, then FF padding up to 8 bytes; nullopt when malformed.
std::optional<std::string> unpad_pin(ByteView field) {
  // E.g. 31 32 33 34 FF FF FF FF gives "1234"; an all-FF field, a field of another size, or a
  // non-FF byte after the first FF is rejected.
  if (field.size() != 8) return std::nullopt;
  size_t len = 0;
  while (len < 8 && field[len] != 0xFF) ++len;
  if (len == 0) return std::nullopt;
  for (size_t i = len; i < 8; ++i)
    if (field[i] != 0xFF) return std::nullopt;
  return std::string(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(len));
}

// E.g. 2 tries left gives 63C2; counts above 15 are reported as 63CF, since only the low nibble
// holds the count.
uint16_t retries_sw(unsigned tries) { return static_cast<uint16_t>(0x63C0 | (tries > 15 ? 15 : tries)); }

Bytes outer_element(uint32_t tag, ByteView content) {
  // Contents come back wrapped in 53, except 7E and 7F61, which are returned under their own tag.
  return tlv::encode(tag == 0x7E || tag == 0x7F61 ? tag : 0x53, content);
}


}  // namespace

std::optional<DynamicAuth> parse_dynamic_auth(ByteView data) {
  auto outer = tlv::parse(data);
  // Exactly one top-level element, tagged 7C, is accepted; a second element or another tag gives
  // nullopt.
  if (!outer || outer->size() != 1 || outer->front().tag != 0x7C) return std::nullopt;
  auto inner = tlv::parse(outer->front().value);
  if (!inner) return std::nullopt;
  DynamicAuth d;
  // Inner tags other than 81, 82 and 85 are ignored.
  for (const auto& e : *inner) {
    if (e.tag == 0x81) d.challenge = e.value;
    else if (e.tag == 0x85) d.exponent = e.value;
    else if (e.tag == 0x82) d.response = e.value;
  }
  return d;
}

std::optional<uint32_t> PivApplet::object_tag(ByteView data) {
  auto elements = tlv::parse(data);
  if (!elements || elements->empty()) return std::nullopt;
  const auto& first = elements->front();
  if (first.tag == 0x5C) {
    // A 5C value of 1 to 3 bytes is read big-endian, e.g. 5F C1 05 gives 0x5FC105; an empty value
    // or one of 4 or more bytes gives nullopt.
    if (first.value.empty() || first.value.size() > 3) return std::nullopt;
    return std::accumulate(first.value.begin(), first.value.end(), uint32_t{0},
                           [](uint32_t v, uint8_t b) { return v << 8 | b; });
  }
  // 7E and 7F61 name themselves, because PUT DATA sends those objects without a 5C element.
  if (first.tag == 0x7E || first.tag == 0x7F61) return first.tag;
  return std::nullopt;
}

ResponseApdu PivApplet::select(const CommandApdu&) {
  // A configured select_sw wins over select_answer, and both replace the built template.
  if (piv_.select_sw) return ResponseApdu::status(*piv_.select_sw);
  if (piv_.select_answer) return ResponseApdu::ok(*piv_.select_answer);
  // 61 { 4F PIX, 79 { 4F RID }, 50 label, AC { 80 alg..., 06 01 00 } }
  Bytes body = tlv::encode(0x4F, Bytes{0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
  append(body, tlv::encode(0x79, tlv::encode(0x4F, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08})));
  if (!piv_.label.empty()) append(body, tlv::encode(0x50, Bytes(piv_.label.begin(), piv_.label.end())));
  Bytes algs;
  for (uint8_t a : {alg::RSA_1024, alg::RSA_2048, alg::RSA_3072, alg::RSA_4096, alg::EC_P256, alg::EC_P384})
    append(algs, tlv::encode(0x80, Bytes{a}));
  append(algs, tlv::encode(0x06, Bytes{0x00}));
  append(body, tlv::encode(0xAC, algs));
  return ResponseApdu::ok(tlv::encode(0x61, body));
}

void PivApplet::reset() {
  // Only session state is cleared; PIN counters, objects and keys live in PivState and survive a
  // reset.
  verified_.clear();
  pin_always_armed_ = false;
  admin_authenticated_ = false;
  admin_challenge_.clear();
}

ResponseApdu PivApplet::process(const CommandApdu& cmd) {
  // Masking with 0xEF accepts CLA 00 and 10 only.
  if ((cmd.cla & 0xEF) != 0x00) return ResponseApdu::status(sw::CLA_NOT_SUPPORTED);
  switch (cmd.ins) {
    case INS_GET_DATA: return get_data(cmd);
    case INS_PUT_DATA: return put_data(cmd);
    case INS_VERIFY: return verify(cmd);
    case INS_CHANGE_REFERENCE: return change_reference(cmd);
    case INS_RESET_RETRY: return reset_retry_counter(cmd);
    case INS_GENERAL_AUTH: return general_authenticate(cmd);
    case INS_GENERATE: return generate(cmd);
    default: return ResponseApdu::status(sw::INS_NOT_SUPPORTED);
  }
}

ResponseApdu PivApplet::get_data(const CommandApdu& cmd) const {
  if (cmd.p1p2() != 0x3FFF) return ResponseApdu::status(sw::WRONG_P1P2);
  auto elements = tlv::parse(cmd.data);
  // GET DATA needs exactly one 5C element, so 7E and 7F61 are requested through it as well, e.g.
  // 5C 02 7F 61.
  if (!elements || elements->size() != 1 || elements->front().tag != 0x5C) return ResponseApdu::status(sw::WRONG_DATA);
  const auto tag = object_tag(cmd.data);
  if (!tag) return ResponseApdu::status(sw::WRONG_DATA);
  auto it = piv_.objects.find(*tag);
  if (it == piv_.objects.end()) return ResponseApdu::status(sw::NOT_FOUND);
  const DataObject& obj = it->second;
  // An object configured with a status word answers with it whatever the PIN state.
  if (obj.sw) return ResponseApdu::status(*obj.sw);
  if (obj.pin_to_read && !pin_verified()) return ResponseApdu::status(sw::SECURITY_STATUS);
  return ResponseApdu::ok(outer_element(*tag, obj.content));
}

ResponseApdu PivApplet::put_data(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x3FFF) return ResponseApdu::status(sw::WRONG_P1P2);
  auto elements = tlv::parse(cmd.data);
  const auto tag = object_tag(cmd.data);
  // The tag is checked before admin rights, so a malformed body or a non-PIV tag gets WRONG_DATA
  // even without authorization.
  if (!elements || !tag || !is_piv_object_tag(*tag)) return ResponseApdu::status(sw::WRONG_DATA);
  // Body: 5C tag, 53 content; or for 7E and 7F61 the element itself.
  std::optional<ByteView> content;
  if (elements->front().tag == 0x5C) {
    if (elements->size() == 2 && elements->at(1).tag == 0x53) content = elements->at(1).value;
  } else if (elements->size() == 1) {
    content = elements->front().value;
  }
  if (!content) return ResponseApdu::status(sw::WRONG_DATA);
  if (!admin_allowed()) return ResponseApdu::status(sw::SECURITY_STATUS);
  // Capacity counts content bytes only, the new content plus every other object's, with the object
  // being replaced left out; e.g. capacity 1000 with 900 bytes elsewhere accepts 100 bytes and
  // refuses 101.
  size_t used = content->size();
  for (const auto& [t, obj] : piv_.objects)
    if (t != *tag) used += obj.content.size();
  if (used > piv_.capacity) return ResponseApdu::status(sw::NOT_ENOUGH_MEMORY);
  // Empty content deletes the object; storing content clears any configured status word so that
  // the object can be read again.
  if (content->empty()) {
    piv_.objects.erase(*tag);
  } else {
    DataObject& obj = piv_.objects[*tag];
    obj.content.assign(content->begin(), content->end());
    obj.sw.reset();
  }
  changed_();
  return ResponseApdu::status(sw::OK);
}

uint16_t PivApplet::try_pin(PinState& pin, ByteView padded) {
  // A blocked PIN is refused without a decrement, so tries_left never drops below zero.
  if (pin.tries_left == 0) return sw::AUTH_BLOCKED;
  const auto given = unpad_pin(padded);
  if (given && *given == pin.value) {
    // Success restores the full counter and calls changed only when the counter moves, so a good
    // PIN at full count does not trigger a save.
    if (pin.tries_left != pin.max_tries) {
      pin.tries_left = pin.max_tries;
      changed_();
    }
    return sw::OK;
  }
  // Bad padding counts as a wrong PIN here; callers that must not spend a try check unpad_pin
  // first.
  --pin.tries_left;
  changed_();
  return retries_sw(pin.tries_left);
}

ResponseApdu PivApplet::verify(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  // With a shared application PIN, the status and the check belong to the owner, and the result
  // here only sets or clears the PIN-always arm; verified_ stays untouched because pin_verified
  // asks the owner.
  if (shared_pin_ && ref == APP_PIN_REF && cmd.p1 == 0x00) {
    if (cmd.data.empty()) return ResponseApdu::status(shared_pin_->status());
    const uint16_t result = shared_pin_->verify(cmd.data);
    pin_always_armed_ = result == sw::OK;
    return ResponseApdu::status(result);
  }
  auto it = piv_.pins.find(ref);
  // The PUK cannot be verified directly; it is used only by RESET RETRY COUNTER.
  if (ref == PUK_REF || it == piv_.pins.end()) return ResponseApdu::status(sw::REF_NOT_FOUND);
  PinState& pin = it->second;
  // Dropping the verified state leaves the retry counter as it is.
  if (cmd.p1 == 0xFF) {  // reset the security status
    if (!cmd.data.empty()) return ResponseApdu::status(sw::WRONG_DATA);
    verified_.erase(ref);
    pin_always_armed_ = false;
    return ResponseApdu::status(sw::OK);
  }
  if (cmd.p1 != 0x00) return ResponseApdu::status(sw::WRONG_P1P2);
  if (cmd.data.empty()) {  // status query
    // A status query never spends a try: a blocked PIN gives AUTH_BLOCKED, a verified one 9000,
    // otherwise 63Cx with the remaining count.
    if (pin.tries_left == 0) return ResponseApdu::status(sw::AUTH_BLOCKED);
    if (verified_.count(ref)) return ResponseApdu::status(sw::OK);
    return ResponseApdu::status(retries_sw(pin.tries_left));
  }
  if (pin.tries_left == 0) return ResponseApdu::status(sw::AUTH_BLOCKED);
  // A wrong length or bad padding returns WRONG_DATA before try_pin, so a malformed field costs no
  // try.
  if (cmd.data.size() != 8 || !unpad_pin(cmd.data)) return ResponseApdu::status(sw::WRONG_DATA);
  const uint16_t result = try_pin(pin, cmd.data);
  if (result == sw::OK) {
    verified_.insert(ref);
    // Each successful VERIFY arms one use of a PIN-always key, and a failed one also drops any
    // earlier verification.
    pin_always_armed_ = true;
  } else {
    verified_.erase(ref);
  }
  return ResponseApdu::status(result);
}

ResponseApdu PivApplet::change_reference(const CommandApdu& cmd) {
  // The owner of a shared PIN changes it, so this applet refuses.
  if (shared_pin_) return ResponseApdu::status(sw::CONDITIONS_NOT_SATISFIED);
  if (cmd.p1 != 0x00) return ResponseApdu::status(sw::WRONG_P1P2);
  auto it = piv_.pins.find(cmd.p2);
  if (it == piv_.pins.end()) return ResponseApdu::status(sw::REF_NOT_FOUND);
  PinState& pin = it->second;
  if (pin.tries_left == 0) return ResponseApdu::status(sw::AUTH_BLOCKED);
  // The data is the old PIN field followed by the new one, 8 bytes each, padded with FF; both are
  // checked before the old one is tried, so bad formatting costs no try.
  if (cmd.data.size() != 16) return ResponseApdu::status(sw::WRONG_DATA);
  const ByteView data(cmd.data);
  const auto new_value = unpad_pin(data.subspan(8, 8));
  if (!unpad_pin(data.subspan(0, 8)) || !new_value) return ResponseApdu::status(sw::WRONG_DATA);
  // A wrong old PIN spends a try and returns 63Cx or AUTH_BLOCKED, leaving the stored value
  // unchanged.
  const uint16_t result = try_pin(pin, data.subspan(0, 8));
  if (result != sw::OK) return ResponseApdu::status(result);
  pin.value = *new_value;
  changed_();
  return ResponseApdu::status(sw::OK);
}

ResponseApdu PivApplet::reset_retry_counter(const CommandApdu& cmd) {
  if (shared_pin_) return ResponseApdu::status(sw::CONDITIONS_NOT_SATISFIED);
  if (cmd.p1 != 0x00) return ResponseApdu::status(sw::WRONG_P1P2);
  auto pin_it = piv_.pins.find(cmd.p2);
  auto puk_it = piv_.pins.find(PUK_REF);
  // Only the application PIN (80) can be unblocked, and both it and the PUK must exist in the
  // state.
  if (cmd.p2 != APP_PIN_REF || pin_it == piv_.pins.end() || puk_it == piv_.pins.end())
    return ResponseApdu::status(sw::REF_NOT_FOUND);
  PinState& puk = puk_it->second;
  if (puk.tries_left == 0) return ResponseApdu::status(sw::AUTH_BLOCKED);
  if (cmd.data.size() != 16) return ResponseApdu::status(sw::WRONG_DATA);
  const ByteView data(cmd.data);
  const auto new_value = unpad_pin(data.subspan(8, 8));
  if (!unpad_pin(data.subspan(0, 8)) || !new_value) return ResponseApdu::status(sw::WRONG_DATA);
  // The PUK attempt is counted like a PIN attempt; only a match replaces the PIN and restores its
  // counter to max.
  const uint16_t result = try_pin(puk, data.subspan(0, 8));
  if (result != sw::OK) return ResponseApdu::status(result);
  PinState& pin = pin_it->second;
  pin.value = *new_value;
  pin.tries_left = pin.max_tries;
  // Unblocking also drops any earlier verification, so the new PIN must be verified before it is
  // used.
  verified_.erase(cmd.p2);
  changed_();
  return ResponseApdu::status(sw::OK);
}

ResponseApdu PivApplet::general_authenticate(const CommandApdu& cmd) {
  const uint8_t alg_id = cmd.p1;
  const uint8_t ref = cmd.p2;
  // Reference 9B is the administration key and takes the challenge-response path instead of a key
  // slot.
  if (ref == 0x9B) return admin_authenticate(cmd);
  if (!is_key_ref(ref)) return ResponseApdu::status(sw::WRONG_P1P2);
  KeySlot& slot = piv_.keys[ref];
  if (!slot.key) return ResponseApdu::status(sw::REF_NOT_FOUND);
  // P1 must equal the stored key's algorithm id; a slot without a key is reported as not found
  // first.
  if (slot.key->alg_id() != alg_id) return ResponseApdu::status(sw::WRONG_P1P2);

  // A "PIN always" key is used up by every attempt, as on a real card.
  switch (slot.policy) {
    case KeyPolicy::Never: break;
    case KeyPolicy::Once:
      if (!pin_verified()) return ResponseApdu::status(sw::SECURITY_STATUS);
      break;
    case KeyPolicy::Always:
      // An Always key needs a verified PIN plus an arm from a VERIFY since its last use, and the
      // arm is cleared before the data is checked.
      if (!pin_verified() || !pin_always_armed_) return ResponseApdu::status(sw::SECURITY_STATUS);
      pin_always_armed_ = false;
      break;
  }

  const auto dyn = parse_dynamic_auth(cmd.data);
  if (!dyn) return ResponseApdu::status(sw::WRONG_DATA);
  const auto& [challenge, response, exponent] = *dyn;
  // The host asks for the result with an empty 82 and gives exactly one input.
  if (!response || !response->empty() || challenge.has_value() == exponent.has_value())
    return ResponseApdu::status(sw::WRONG_DATA);

  std::optional<Bytes> result;
  if (is_rsa_alg(alg_id)) {
    // RSA accepts only a non-empty 81; an RSA request carrying 85 leaves result empty and ends in
    // WRONG_DATA.
    if (challenge && !challenge->empty()) result = slot.key->rsa_private(*challenge);
  } else if (challenge) {
    // For EC keys, 81 is signed and 85 is taken as the peer input for key agreement.
    result = slot.key->ecdsa_sign(*challenge);
  } else {
    result = slot.key->ecdh(*exponent);
  }
  if (!result) return ResponseApdu::status(sw::WRONG_DATA);
  return ResponseApdu::ok(tlv::encode(0x7C, tlv::encode(0x82, *result)));
}

// The host asks for a challenge (7C { 81 00 [82 00] }), encrypts it with the administration key and
// sends it back (7C { 82 <cryptogram> }); a match authenticates the administrator.
ResponseApdu PivApplet::admin_authenticate(const CommandApdu& cmd) {
  // Without a configured admin key, 9B is reported as not found.
  if (!piv_.admin_key) return ResponseApdu::status(sw::REF_NOT_FOUND);
  const AdminKey& key = *piv_.admin_key;
  if (cmd.p1 != key.alg) return ResponseApdu::status(sw::WRONG_P1P2);
  const auto dyn = parse_dynamic_auth(cmd.data);
  if (!dyn) return ResponseApdu::status(sw::WRONG_DATA);
  const auto& witness = dyn->challenge;
  const auto& response = dyn->response;
  // Step one: an empty 81 starts a new round, drops any earlier admin authentication and issues a
  // random challenge one block long for the key's algorithm.
  if (witness && witness->empty()) {
    admin_authenticated_ = false;
    admin_challenge_ = random_bytes(symmetric_block_size(key.alg));
    return ResponseApdu::ok(tlv::encode(0x7C, tlv::encode(0x81, admin_challenge_)));
  }
  // Step two: a non-empty 82 without 81 answers the last challenge; the challenge is cleared
  // whatever the outcome, so each one can be answered only once.
  if (!witness && response && !response->empty()) {
    if (admin_challenge_.empty()) return ResponseApdu::status(sw::CONDITIONS_NOT_SATISFIED);
    const auto expected = symmetric_encrypt_block(key.alg, key.key, admin_challenge_);
    admin_challenge_.clear();
    // The four-iterator std::equal also compares lengths, so a response of the wrong size fails.
    admin_authenticated_ = expected && std::equal(expected->begin(), expected->end(), response->begin(), response->end());
    return ResponseApdu::status(admin_authenticated_ ? sw::OK : sw::SECURITY_STATUS);
  }
  return ResponseApdu::status(sw::WRONG_DATA);
}

ResponseApdu PivApplet::generate(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  if (cmd.p1 != 0x00 || !is_key_ref(ref)) return ResponseApdu::status(sw::WRONG_P1P2);
  auto outer = tlv::parse(cmd.data);
  // The body must be a single AC template, and inside it 80 must hold exactly one algorithm byte.
  if (!outer || outer->size() != 1 || outer->front().tag != 0xAC) return ResponseApdu::status(sw::WRONG_DATA);
  const auto alg_field = tlv::find(outer->front().value, 0x80);
  if (!alg_field || alg_field->size() != 1) return ResponseApdu::status(sw::WRONG_DATA);
  const uint8_t alg_id = alg_field->front();
  if (!is_supported_alg(alg_id)) return ResponseApdu::status(sw::WRONG_P1P2);
  // Admin rights are checked after the request is validated, so a malformed request reports its
  // format error first.
  if (!admin_allowed()) return ResponseApdu::status(sw::SECURITY_STATUS);

  // The new key replaces any earlier key in the slot and keeps the slot's policy; RSA keys use the
  // state's configured public exponent.
  PrivateKey key = PrivateKey::generate(alg_id, piv_.rsa_exponent);
  Bytes body;
  if (is_rsa_alg(alg_id)) {
    body = tlv::encode(0x81, key.rsa_modulus());
    append(body, tlv::encode(0x82, key.rsa_public_exponent()));
  } else {
    body = tlv::encode(0x86, key.ec_point());
  }
  piv_.keys[ref].key = std::move(key);
  changed_();
  // The public key is returned in 7F49: 81 modulus and 82 exponent for RSA, or 86 point for EC.
  return ResponseApdu::ok(tlv::encode(0x7F49, body));
}

}  // namespace og::cardsim
