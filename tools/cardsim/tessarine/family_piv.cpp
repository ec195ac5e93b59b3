/*
 * Handles the PIV applet's commands for both card generations. process routes each APDU by class
 * and instruction to a handler, which parses the TLV body, checks access with slot_allows or
 * object_allows, changes the FamilyPivState it was given and then calls changed(). Generation 4
 * decides access from the six-byte rules kept on each slot and object; generation 3 asks the T4100
 * tables by container or object identifier. A key import can span several APDUs, so partial key
 * data is held per key reference in staging_, which reset, factory reset, generation and deletion
 * clear. PIN, session-key and admin-challenge state live in the shared Family, not here.
 */
#include "tools/cardsim/tessarine/family_piv.hpp"

#include <algorithm>

#include "tools/cardsim/piv/piv_applet.hpp"
#include "tools/cardsim/tessarine/family_crypto.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tessarine {

namespace {

// Instruction bytes. Class-80 commands (GET PROPERTIES, PUT KEY) are routed separately from the
// others in process.
constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_GENERATE = 0x47;
constexpr uint8_t INS_GET_PROPERTIES = 0x56;
constexpr uint8_t INS_GENERAL_AUTH = 0x87;
constexpr uint8_t INS_GET_DATA = 0xCB;
constexpr uint8_t INS_PUT_KEY = 0xD8;
constexpr uint8_t INS_PUT_DATA = 0xDB;
constexpr uint8_t APP_PIN_REF = 0x80;
constexpr uint8_t ADMIN_REF = 0x9B;
constexpr uint8_t P1_PUT_ACR = 0x7F;
constexpr uint8_t P1_SESSION_KEY = 0x35;
// On generation 3, a GET DATA for this tag returns the properties object instead of looking up a
// stored object.
constexpr uint32_t PIVEXT_TAG = 0xFFFF7F;
// A PUT KEY body of exactly these four zero bytes with P1 00 deletes the key rather than importing
// one.
const Bytes EMPTY_KEY_DATA{0x00, 0x00, 0x00, 0x00};

ResponseApdu status(uint16_t word) { return ResponseApdu::status(word); }

bool is_piv_tag(uint32_t tag) { return tag == 0x7E || tag == 0x7F61 || (tag >= 0x5FC101 && tag <= 0x5FC123); }
bool is_t6200_extension_tag(uint32_t tag) {
  return tag == 0x5FC150 || tag == 0x5FC151 || tag == 0x5FC15F || (tag >= 0x5FC160 && tag <= 0x5FC16F);
}
bool is_piv_key_ref(uint8_t ref) { return ref == 0x9A || ref == 0x9C || ref == 0x9D || ref == 0x9E || (ref >= 0x82 && ref <= 0x95); }
bool is_ca_ref(uint8_t ref) { return ref >= 0xC0 && ref <= 0xCF; }

// Reads a big-endian tag of one to three bytes; for example 5F C1 05 gives 0x5FC105. An empty or
// longer name yields nullopt.
std::optional<uint32_t> tag_of(ByteView name) {
  if (name.empty() || name.size() > 3) return std::nullopt;
  uint32_t tag = 0;
  for (uint8_t b : name) tag = tag << 8 | b;
  return tag;
}

// 7E and 7F61 answer under their own tag; every other object is wrapped in 53.
Bytes outer_element(uint32_t tag, ByteView content) { return tlv::encode(tag == 0x7E || tag == 0x7F61 ? tag : 0x53, content); }

// The certificate container of a PIV key reference, as the generation-3 lists name it (C1 xx).
Bytes container_oid(uint8_t ref) {
  // Other PIV retired slots count up from C1 0D; for example 0x85 gives C1 10 (0x0D + 3). A
  // reference outside these gives an empty identifier.
  static const std::map<uint8_t, uint8_t> fixed{{0x9A, 0x05}, {0x9C, 0x0A}, {0x9D, 0x0B}, {0x9E, 0x01}};
  if (auto it = fixed.find(ref); it != fixed.end()) return {0xC1, it->second};
  if (ref >= 0x82 && ref <= 0x95) return {0xC1, static_cast<uint8_t>(0x0D + (ref - 0x82))};
  return {};
}
// Keeps the low two bytes of the tag and pads a one-byte tag with 00; for example 5FC102 gives C1
// 02 and 7E gives 00 7E.
Bytes object_oid(uint32_t tag) {
  if (tag > 0xFFFF) return {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
  if (tag <= 0xFF) return {0x00, static_cast<uint8_t>(tag)};
  return {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag)};
}

Bytes public_key_template(const PrivateKey& key) {
  Bytes body;
  if (is_rsa_alg(key.alg_id())) {
    body = tlv::encode(0x81, key.rsa_modulus());
    append(body, tlv::encode(0x82, key.rsa_public_exponent()));
  } else {
    body = tlv::encode(0x86, key.ec_point());
  }
  return tlv::encode(0x7F49, body);
}

// An all-zero input becomes empty.
Bytes trim_leading_zeros(Bytes b) {
  auto first = std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; });
  b.erase(b.begin(), first);
  return b;
}

// An unknown algorithm gives 0, and that 0 is passed straight to rsa_from_components.
unsigned rsa_bits(uint8_t alg_id) {
  switch (alg_id) {
    case alg::RSA_1024: return 1024;
    case alg::RSA_2048: return 2048;
    case alg::RSA_3072: return 3072;
    case alg::RSA_4096: return 4096;
    default: return 0;
  }
}

}  // namespace

// Only the first element counts, and later elements are ignored: a 5C element names the tag, while
// a leading 7E or 7F61 is itself the tag.
std::optional<uint32_t> named_object(ByteView data) {
  auto elements = tlv::parse(data);
  if (!elements || elements->empty()) return std::nullopt;
  const auto& first = elements->front();
  if (first.tag == 0x5C) return tag_of(first.value);
  if (first.tag == 0x7E || first.tag == 0x7F61) return first.tag;
  return std::nullopt;
}

uint8_t size_id(uint8_t alg_id) {
  switch (alg_id) {
    case alg::RSA_4096: return 0x40;
    case alg::RSA_3072: return 0x30;
    case alg::RSA_2048: return 0x20;
    case alg::RSA_1024: return 0x10;
    case alg::EC_P256: return 0x04;
    case alg::EC_P384: return 0x06;
    default: return 0x00;
  }
}

// The reset callback wipes objects, keys and pending imports. It keeps each slot entry and its
// readable override, but puts the slot rules back to defaults. The callback holds `this`, so it is
// valid only while this applet exists.
FamilyPivApplet::FamilyPivApplet(std::shared_ptr<Family> family, FamilyPivState& state, std::shared_ptr<T4100Tables> tables)
    : family_(std::move(family)), state_(state), tables_(std::move(tables)) {
  family_->on_factory_reset([this] {
    state_.objects.clear();
    for (auto& [ref, s] : state_.slots) {
      s.key.reset();
      s.access = DEFAULT_SLOT_RULES;
    }
    staging_.clear();
  });
}

// Any partly imported key is dropped together with the volatile security state.
void FamilyPivApplet::reset() {
  family_->clear_volatile();
  staging_.clear();
}

bool FamilyPivApplet::is_key_ref(uint8_t ref) const {
  if (is_piv_key_ref(ref)) return true;
  // The generic slots B0-BF and the SKI pair count as keys only on generation 4.
  return t6200() && ((ref >= 0xB0 && ref <= 0xBF) || ref == SKI_REF);
}

bool FamilyPivApplet::is_object_tag(uint32_t tag) const { return is_piv_tag(tag) || (t6200() && is_t6200_extension_tag(tag)); }

ResponseApdu FamilyPivApplet::select(const CommandApdu&) {
  // 61 { 4F PIX, 79 { 4F RID }, 50 label, AC { 80 alg..., 06 01 00 } }
  Bytes body = tlv::encode(0x4F, Bytes{0x00, 0x00, 0x10, 0x00, 0x01, 0x00});
  append(body, tlv::encode(0x79, tlv::encode(0x4F, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08})));
  if (!state_.label.empty()) append(body, tlv::encode(0x50, Bytes(state_.label.begin(), state_.label.end())));
  Bytes algs;
  // These are the same algorithm lists that generate accepts.
  const std::vector<uint8_t> offered = t6200() ? std::vector<uint8_t>{alg::RSA_2048, alg::RSA_3072, alg::RSA_4096, alg::EC_P256, alg::EC_P384}
                                               : std::vector<uint8_t>{alg::RSA_2048, alg::EC_P256, alg::EC_P384};
  for (uint8_t a : offered) append(algs, tlv::encode(0x80, Bytes{a}));
  append(algs, tlv::encode(0x06, Bytes{0x00}));
  append(body, tlv::encode(0xAC, algs));
  return ResponseApdu::ok(tlv::encode(0x61, body));
}

ResponseApdu FamilyPivApplet::process(const CommandApdu& cmd) {
  // Clearing bit 10 (command chaining) makes a chained 90 command route like 80.
  const uint8_t cla = cmd.cla & 0xEF;
  if (cla == 0x80) {
    if (t6200() && cmd.ins == INS_GET_PROPERTIES) {
      if (cmd.p1p2() != 0x0000) return status(sw::WRONG_P1P2);
      // A properties answer set by the fixture takes precedence over the built one.
      return ResponseApdu::ok(state_.properties.value_or(t6200_properties()));
    }
    if (cmd.ins == INS_PUT_KEY) return put_key(cmd);
    return status(sw::INS_NOT_SUPPORTED);
  }
  switch (cmd.ins) {
    case INS_VERIFY: return verify(cmd);
    case INS_GET_DATA: return get_data(cmd);
    case INS_PUT_DATA:
      // On generation 4, P1P2 3F00 turns PUT DATA into CREATE DATA OBJECT; put_data itself only
      // accepts 3FFF.
      if (t6200() && cmd.p1p2() == 0x3F00) return create_object(cmd);
      return put_data(cmd);
    // generate rejects every P1 other than 00, so only P1 01 reads a public key without
    // generating.
    case INS_GENERATE: return cmd.p1 == 0x01 ? read_public_key(cmd) : generate(cmd);
    case INS_GENERAL_AUTH: return general_authenticate(cmd);
    default: return status(sw::INS_NOT_SUPPORTED);
  }
}

// ---- PIN -------------------------------------------------------------------------------

ResponseApdu FamilyPivApplet::verify(const CommandApdu& cmd) {
  if (cmd.p2 != APP_PIN_REF) return status(sw::REF_NOT_FOUND);
  Security& sec = family_->security;
  // P1 FF with an empty body resets the verification state: both pin_verified and pin_unused are
  // cleared.
  if (cmd.p1 == 0xFF) {
    if (!cmd.data.empty()) return status(sw::WRONG_DATA);
    sec.pin_verified = sec.pin_unused = false;
    return status(sw::OK);
  }
  if (cmd.p1 != 0x00) return status(sw::WRONG_P1P2);
  // P1 00 with an empty body only asks for the PIN status. Any PIN field must be exactly 8 bytes.
  if (cmd.data.empty()) return status(family_->pin_status(false));
  if (cmd.data.size() != 8) return status(sw::WRONG_DATA);
  // Generation 3 hands the full padded field to verify_pin.
  if (!t6200()) return status(family_->verify_pin(cmd.data));
  // The generation-4 card keeps the PIN itself: the padded field stands for the bytes before the FF padding.
  Bytes pin(cmd.data.begin(), std::find(cmd.data.begin(), cmd.data.end(), uint8_t{0xFF}));
  // Every byte after the first FF must also be FF. For example, 31 32 33 34 FF FF FF FF verifies
  // 31 32 33 34, while 31 FF 32 FF FF FF FF FF is rejected. An all-FF field passes an empty PIN.
  if (!std::all_of(cmd.data.begin() + static_cast<std::ptrdiff_t>(pin.size()), cmd.data.end(), [](uint8_t b) { return b == 0xFF; }))
    return status(sw::WRONG_DATA);
  return status(family_->verify_pin(pin));
}

// ---- access rules ----------------------------------------------------------------------

bool FamilyPivApplet::slot_allows(uint8_t ins, uint8_t ref, bool personalise) {
  if (t6200()) {
    const Rules& r = slot(ref).access;
    // Rules byte 0 governs personalisation (generate, import, delete, PUT ACR). Byte 4 governs use
    // over contactless and byte 2 over contact.
    const uint8_t condition = personalise ? r[0] : family_->secrets.contactless ? r[4] : r[2];
    if (!family_->condition_met(condition)) return false;
  } else if (tables_ && !tables_->allows(*family_, tables_->piv_applet_id, ins, container_oid(ref))) {
    return false;
  }
  // A pin-always verification is consumed only once the check has passed, and only for GENERAL
  // AUTHENTICATE.
  if (ins == INS_GENERAL_AUTH) family_->use_pin_always();
  return true;
}

bool FamilyPivApplet::object_allows(uint8_t ins, uint32_t tag, const FamilyObject& obj, bool write) {
  if (t6200()) {
    // Uses the same byte layout as the slot rules. The tag matters only for the generation-3 table
    // lookup.
    const uint8_t condition = write ? obj.rules[0] : family_->secrets.contactless ? obj.rules[4] : obj.rules[2];
    return family_->condition_met(condition);
  }
  return !tables_ || tables_->allows(*family_, tables_->piv_applet_id, ins, object_oid(tag));
}

// ---- data objects ----------------------------------------------------------------------

ResponseApdu FamilyPivApplet::get_data(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x3FFF) return status(sw::WRONG_P1P2);
  auto elements = tlv::parse(cmd.data);
  // The body must be exactly one 5C element.
  if (!elements || elements->size() != 1 || elements->front().tag != 0x5C) return status(sw::WRONG_DATA);
  const auto tag = tag_of(elements->front().value);
  if (!tag) return status(sw::WRONG_DATA);
  if (!t6200() && *tag == PIVEXT_TAG) return ResponseApdu::ok(state_.properties.value_or(t4100_pivext()));
  auto it = state_.objects.find(*tag);
  // A stored object is still NOT_FOUND when its tag does not apply to this generation, for example
  // an extension tag loaded from a fixture onto generation 3.
  if (it == state_.objects.end() || !is_object_tag(*tag)) return status(sw::NOT_FOUND);
  if (!object_allows(INS_GET_DATA, *tag, it->second, false)) return status(sw::SECURITY_STATUS);
  return ResponseApdu::ok(outer_element(*tag, it->second.content));
}

ResponseApdu FamilyPivApplet::put_data(const CommandApdu& cmd) {
  if (cmd.p1p2() != 0x3FFF) return status(sw::WRONG_P1P2);
  auto elements = tlv::parse(cmd.data);
  if (!elements || elements->empty()) return status(sw::WRONG_DATA);
  std::optional<uint32_t> tag;
  std::optional<ByteView> content;
  // Two body forms are accepted: a 5C name followed by exactly one 53 element, or a single 7E/7F61
  // element whose value is the content. A 5C name with no 53 element or with extra elements leaves
  // content empty, which gives WRONG_DATA.
  if (elements->front().tag == 0x5C) {
    tag = tag_of(elements->front().value);
    if (elements->size() == 2 && elements->at(1).tag == 0x53) content = elements->at(1).value;
  } else if (elements->size() == 1 && (elements->front().tag == 0x7E || elements->front().tag == 0x7F61)) {
    tag = elements->front().tag;
    content = elements->front().value;
  }
  if (!tag || !content) return status(sw::WRONG_DATA);
  if (!is_object_tag(*tag)) return status(sw::NOT_FOUND);
  auto it = state_.objects.find(*tag);
  if (it == state_.objects.end()) {
    // Standard objects come into being with their first write; extension objects need CREATE.
    if (!is_piv_tag(*tag)) return status(sw::NOT_FOUND);
    FamilyObject fresh;
    // A new object is checked against the default rules before it is inserted, so a refused write
    // leaves no empty object behind.
    if (!object_allows(INS_PUT_DATA, *tag, fresh, true)) return status(sw::SECURITY_STATUS);
    it = state_.objects.emplace(*tag, std::move(fresh)).first;
  } else if (!object_allows(INS_PUT_DATA, *tag, it->second, true)) {
    return status(sw::SECURITY_STATUS);
  }
  // The whole content is replaced. There is no partial update.
  it->second.content.assign(content->begin(), content->end());
  changed();
  return status(sw::OK);
}

ResponseApdu FamilyPivApplet::create_object(const CommandApdu& cmd) {
  const auto record = parse_create_record(cmd.data);
  if (!record) return status(sw::WRONG_DATA);
  if (!is_object_tag(record->tag)) return status(sw::WRONG_DATA);
  // Creating an object needs the PIN or external authentication, not the object's own rules. The
  // new object starts empty and takes the rules from the record.
  if (!family_->pin_or_xauth()) return status(sw::SECURITY_STATUS);
  // Re-creating would wipe a container that a host re-creates after a passing read error.
  if (state_.objects.count(record->tag)) return status(SW_EXISTS);
  state_.objects[record->tag] = FamilyObject{{}, record->rules};
  changed();
  return status(sw::OK);
}

// ---- keys ------------------------------------------------------------------------------

ResponseApdu FamilyPivApplet::generate(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  if (cmd.p1 != 0x00) return status(sw::WRONG_P1P2);
  // CA references are refused on generation 4 before the key-reference check.
  if (is_ca_ref(ref) && t6200()) return status(sw::WRONG_P1P2);
  if (!is_key_ref(ref)) return status(sw::WRONG_P1P2);
  auto outer = tlv::parse(cmd.data);
  if (!outer || outer->size() != 1 || outer->front().tag != 0xAC) return status(sw::WRONG_DATA);
  const auto alg_field = tlv::find(outer->front().value, 0x80);
  if (!alg_field || alg_field->size() != 1) return status(sw::WRONG_DATA);
  const uint8_t alg_id = alg_field->front();
  const bool offered = t6200() ? (alg_id == alg::RSA_2048 || alg_id == alg::RSA_3072 || alg_id == alg::RSA_4096 ||
                                  alg_id == alg::EC_P256 || alg_id == alg::EC_P384)
                               : (alg_id == alg::RSA_2048 || alg_id == alg::EC_P256 || alg_id == alg::EC_P384);
  // The SKI slot accepts only RSA 3072.
  if (!offered || (ref == SKI_REF && alg_id != alg::RSA_3072)) return status(sw::WRONG_P1P2);
  if (!slot_allows(INS_GENERATE, ref, true)) return status(sw::SECURITY_STATUS);
  PrivateKey key = PrivateKey::generate(alg_id);
  Bytes answer = public_key_template(key);
  slot(ref).key = std::move(key);
  // Key material left staged from an earlier import is discarded so that it cannot complete over
  // the new key.
  staging_.erase(ref);
  changed();
  return ResponseApdu::ok(std::move(answer));
}

// 00 47 01 <ref> 80 01 <alg>: the public key of the pair the slot holds, without generating.
ResponseApdu FamilyPivApplet::read_public_key(const CommandApdu& cmd) {
  // Needs no access rule: the key's algorithm must match the 80 byte, and the slot's readable
  // override, or else the card setting, must allow reading.
  const uint8_t ref = cmd.p2;
  auto elements = tlv::parse(cmd.data);
  if (!elements || elements->size() != 1 || elements->front().tag != 0x80 || elements->front().value.size() != 1)
    return status(sw::WRONG_DATA);
  auto it = state_.slots.find(ref);
  if (!is_key_ref(ref) || it == state_.slots.end() || !it->second.key) return status(sw::REF_NOT_FOUND);
  if (it->second.key->alg_id() != elements->front().value[0]) return status(sw::WRONG_P1P2);
  if (!it->second.readable.value_or(state_.keys_readable)) return status(sw::SECURITY_STATUS);
  return ResponseApdu::ok(public_key_template(*it->second.key));
}

ResponseApdu FamilyPivApplet::general_authenticate(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  // On generation 4, the SKI reference only accepts session-key import with P1 35. On generation
  // 3, 9B is the admin key.
  if (ref == SKI_REF && t6200()) return cmd.p1 == P1_SESSION_KEY ? import_session_key(cmd) : status(sw::WRONG_P1P2);
  if (ref == ADMIN_REF && !t6200()) return admin_authenticate(cmd);
  if (!is_key_ref(ref)) return status(sw::WRONG_P1P2);
  auto it = state_.slots.find(ref);
  if (it == state_.slots.end() || !it->second.key) return status(sw::REF_NOT_FOUND);
  const PrivateKey& key = *it->second.key;
  if (key.alg_id() != cmd.p1) return status(sw::WRONG_P1P2);
  const auto dyn = parse_dynamic_auth(cmd.data);
  if (!dyn) return status(sw::WRONG_DATA);
  const auto& [challenge, response, exponent] = *dyn;
  // The request must ask for the response with an empty response element and carry exactly one of
  // challenge or exponent.
  if (!response || !response->empty() || challenge.has_value() == exponent.has_value()) return status(sw::WRONG_DATA);
  // slot_allows has already consumed a pin-always verification even when the crypto below then
  // fails with WRONG_DATA.
  if (!slot_allows(INS_GENERAL_AUTH, ref, false)) return status(sw::SECURITY_STATUS);
  std::optional<Bytes> result;
  if (is_rsa_alg(key.alg_id())) {
    // RSA needs a non-empty challenge. An exponent, or an empty challenge, leaves result empty and
    // gives WRONG_DATA. EC signs a challenge and runs ECDH on an exponent.
    if (challenge && !challenge->empty()) result = key.rsa_private(*challenge);
  } else if (challenge) {
    result = key.ecdsa_sign(*challenge);
  } else {
    result = key.ecdh(*exponent);
  }
  if (!result) return status(sw::WRONG_DATA);
  return ResponseApdu::ok(tlv::encode(0x7C, tlv::encode(0x82, *result)));
}

// 00 87 35 F0 { 7C { 81 <RSA-OAEP of a 16-byte AES key under the SKI key> } }
ResponseApdu FamilyPivApplet::import_session_key(const CommandApdu& cmd) {
  auto it = state_.slots.find(SKI_REF);
  if (it == state_.slots.end() || !it->second.key) return status(sw::REF_NOT_FOUND);
  const auto outer = tlv::find(cmd.data, 0x7C);
  const auto cipher = outer ? tlv::find(*outer, 0x81) : std::nullopt;
  if (!cipher) return status(sw::WRONG_DATA);
  auto key = rsa_oaep_sha1_decrypt(*it->second.key, *cipher);
  // Only a 16-byte result becomes the session key. It replaces any earlier one and is what wrapped
  // PUT KEY records are unwrapped with.
  if (!key || key->size() != 16) return status(sw::WRONG_DATA);
  family_->security.session_key = std::move(*key);
  return status(sw::OK);
}

// Generation 3, the 9B key that the ACA installs: 7C { 81 00 82 00 } asks for a challenge,
// 7C { 82 <AES-128-ECB of it> } answers it.
ResponseApdu FamilyPivApplet::admin_authenticate(const CommandApdu& cmd) {
  Security& sec = family_->security;
  if (!family_->secrets.admin_9b) return status(sw::REF_NOT_FOUND);
  if (cmd.p1 != KEY_AES128) return status(sw::WRONG_P1P2);
  const auto dyn = parse_dynamic_auth(cmd.data);
  if (!dyn) return status(sw::WRONG_DATA);
  const auto& witness = dyn->challenge;
  const auto& response = dyn->response;
  // An empty challenge element starts a round: admin authentication is cleared and 16 fresh random
  // bytes are stored.
  if (witness && witness->empty()) {
    sec.admin_9b = false;
    sec.admin_challenge = random_bytes(16);
    return ResponseApdu::ok(tlv::encode(0x7C, tlv::encode(0x81, sec.admin_challenge)));
  }
  if (witness || !response || response->empty()) return status(sw::WRONG_DATA);
  if (sec.admin_challenge.empty()) return status(sw::CONDITIONS_NOT_SATISFIED);
  const auto expected = ecb_encrypt(KEY_AES128, *family_->secrets.admin_9b, sec.admin_challenge);
  // The challenge is used once, pass or fail, so each new answer needs a new challenge request.
  sec.admin_challenge.clear();
  sec.admin_9b = expected && std::equal(expected->begin(), expected->end(), response->begin(), response->end());
  return status(sec.admin_9b ? sw::OK : sw::SECURITY_STATUS);
}

ResponseApdu FamilyPivApplet::put_key(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  if (t6200() && cmd.p1 == P1_PUT_ACR) return put_acr(cmd);
  // CA references give WRONG_P1P2; the SKI pair and unknown references give REF_NOT_FOUND.
  if (!is_key_ref(ref) || ref == SKI_REF) return status(is_ca_ref(ref) ? sw::WRONG_P1P2 : sw::REF_NOT_FOUND);
  if (cmd.p1 == 0x00 && cmd.data == EMPTY_KEY_DATA) {
    if (!slot_allows(INS_PUT_KEY, ref, true)) return status(sw::SECURITY_STATUS);
    return delete_key(ref);
  }
  return t6200() ? put_key_t6200(cmd) : put_key_t4100(cmd);
}

ResponseApdu FamilyPivApplet::delete_key(uint8_t ref) {
  // The slot entry and its access rules stay after deletion; only the key goes.
  slot(ref).key.reset();
  staging_.erase(ref);
  changed();
  return status(sw::OK);
}

ResponseApdu FamilyPivApplet::put_acr(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  if (!is_key_ref(ref)) return status(sw::REF_NOT_FOUND);
  const auto record = parse_acr_record(cmd.data);
  // The rules are checked against the slot's current personalise condition before being replaced,
  // so a slot can lock out later changes to itself.
  if (!record || record->rule_tag != 0x33) return status(sw::WRONG_DATA);
  if (!slot_allows(INS_PUT_KEY, ref, true)) return status(sw::SECURITY_STATUS);
  slot(ref).access = record->rules;
  changed();
  return status(sw::OK);
}

// Generation 4: P1 the algorithm, bit 80 on every chunk but a component's last.
ResponseApdu FamilyPivApplet::put_key_t6200(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  // P1 carries the algorithm with bit 80 meaning more chunks follow. A chunk for a different
  // algorithm restarts the staging for that reference.
  const uint8_t alg_id = cmd.p1 & 0x7F;
  const bool more = (cmd.p1 & 0x80) != 0;
  const bool rsa = alg_id == alg::RSA_2048 || alg_id == alg::RSA_3072 || alg_id == alg::RSA_4096;
  const bool ec = alg_id == alg::EC_P256 || alg_id == alg::EC_P384;
  if (!rsa && !ec) return status(sw::WRONG_P1P2);
  if (!slot_allows(INS_PUT_KEY, ref, true)) return status(sw::SECURITY_STATUS);
  Staging& st = staging_[ref];
  if (st.alg_id != alg_id) st = Staging{alg_id, {}, {}};
  append(st.chunks, cmd.data);
  if (more) return status(sw::OK);
  // The buffer is cleared explicitly after the move. The Staging entry remains, because RSA
  // components gather in it across records.
  const Bytes record = std::move(st.chunks);
  st.chunks.clear();
  const bool fips = family_->secrets.fips;
  const auto& session = family_->security.session_key;

  if (ec) {
    const auto r = parse_ec_record(record);
    if (!r) return status(sw::WRONG_DATA);
    Bytes scalar;
    // In FIPS mode, plain private keys are refused. Wrapped keys need a session key and a
    // successful AES-KWP unwrap.
    if (r->format == FORMAT_PLAIN) {
      if (fips) return status(sw::CONDITIONS_NOT_SATISFIED);
      scalar = r->key;
    } else if (r->format == FORMAT_WRAPPED) {
      if (!session) return status(sw::CONDITIONS_NOT_SATISFIED);
      auto plain = aes_kwp_unwrap(*session, r->key);
      if (!plain) return status(sw::WRONG_DATA);
      scalar = std::move(*plain);
    } else {
      return status(sw::WRONG_DATA);
    }
    auto key = ec_from_scalar(alg_id, scalar);
    if (!key) return status(sw::WRONG_DATA);
    slot(ref).key = std::move(*key);
    staging_.erase(ref);
    changed();
    return status(sw::OK);
  }

  const auto r = parse_component_record(record);
  // Only A1 and A4-A8 are accepted; A2, A3 and any other tag are WRONG_DATA.
  if (!r || r->tag < 0xA1 || (r->tag > 0xA1 && r->tag < 0xA4) || r->tag > 0xA8) return status(sw::WRONG_DATA);
  Bytes value;
  if (r->tag == 0xA1) {
    // The modulus A1 is public, so it must be plain and is allowed even in FIPS mode.
    if (r->format != FORMAT_PLAIN) return status(sw::WRONG_DATA);
    value = r->value;
  } else if (r->format == FORMAT_PLAIN) {
    if (fips) return status(sw::CONDITIONS_NOT_SATISFIED);
    value = r->value;
  } else if (r->format == FORMAT_WRAPPED) {
    if (!session) return status(sw::CONDITIONS_NOT_SATISFIED);
    auto plain = aes_kwp_unwrap(*session, r->value);
    if (!plain) return status(sw::WRONG_DATA);
    value = std::move(*plain);
  } else {
    return status(sw::WRONG_DATA);
  }
  // Passing last=false means generation 4 never fails for missing parts. The key is built once all
  // six components have arrived, in any order.
  return store_rsa_component(ref, alg_id, r->tag, trim_leading_zeros(std::move(value)), false);
}

// Generation 3: one record per APDU, P1 80 while more follow and 00 on the last; P1 83 an EC key.
ResponseApdu FamilyPivApplet::put_key_t4100(const CommandApdu& cmd) {
  const uint8_t ref = cmd.p2;
  // 80 and 00 carry RSA components (00 marks the last one); 83 carries an EC private scalar.
  if (cmd.p1 != 0x80 && cmd.p1 != 0x00 && cmd.p1 != 0x83) return status(sw::WRONG_P1P2);
  if (!slot_allows(INS_PUT_KEY, ref, true)) return status(sw::SECURITY_STATUS);
  const auto r = parse_component_record(cmd.data);
  if (!r || r->format != FORMAT_PLAIN) return status(sw::WRONG_DATA);
  if (cmd.p1 == 0x83) {
    if (r->tag != 0xB1) return status(sw::WRONG_DATA);
    // The curve follows from the scalar length: 32 bytes gives P-256 and 48 gives P-384. Any other
    // length is WRONG_DATA.
    const uint8_t alg_id = r->value.size() == 32 ? alg::EC_P256 : r->value.size() == 48 ? alg::EC_P384 : 0;
    auto key = alg_id ? ec_from_scalar(alg_id, r->value) : std::nullopt;
    if (!key) return status(sw::WRONG_DATA);
    slot(ref).key = std::move(*key);
    staging_.erase(ref);
    changed();
    return status(sw::OK);
  }
  if (r->tag < 0xA4 || r->tag > 0xA8) return status(sw::WRONG_DATA);
  // Layout 1 orders A6 dP, A7 dQ, A8 qInv; kept under the layout-0 tags below.
  static const std::map<uint8_t, uint8_t> to_layout0{{0xA4, 0xA4}, {0xA5, 0xA5}, {0xA6, 0xA7}, {0xA7, 0xA8}, {0xA8, 0xA6}};
  Staging& st = staging_[ref];
  // Generation-3 RSA imports are always 2048-bit, so staging left by a generation-4 import for
  // another algorithm is restarted.
  if (st.alg_id != alg::RSA_2048) st = Staging{alg::RSA_2048, {}, {}};
  return store_rsa_component(ref, alg::RSA_2048, to_layout0.at(r->tag), trim_leading_zeros(r->value), cmd.p1 == 0x00);
}

ResponseApdu FamilyPivApplet::store_rsa_component(uint8_t ref, uint8_t alg_id, uint8_t tag, Bytes value, bool last) {
  Staging& st = staging_[ref];
  st.alg_id = alg_id;
  st.components[tag] = std::move(value);
  // Generation 4 also needs the modulus A1; generation 3 lets rsa_from_components work without it.
  const std::vector<uint8_t> needed = t6200() ? std::vector<uint8_t>{0xA1, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}
                                              : std::vector<uint8_t>{0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  const bool complete = std::all_of(needed.begin(), needed.end(), [&](uint8_t t) { return st.components.count(t) != 0; });
  // An incomplete set is only an error on the record flagged last, which also discards the
  // staging. Otherwise the import waits for more records.
  if (!complete) {
    if (last) {
      staging_.erase(ref);
      return status(sw::WRONG_DATA);
    }
    return status(sw::OK);
  }
  const auto& c = st.components;
  // Reads the stored components in the order A4, A5, A7, A8, A6.
  RsaComponents parts{c.at(0xA4), c.at(0xA5), c.at(0xA7), c.at(0xA8), c.at(0xA6)};
  std::optional<ByteView> modulus;
  if (c.count(0xA1)) modulus = ByteView(c.at(0xA1));
  auto key = rsa_from_components(parts, rsa_bits(alg_id), modulus);
  // Staging is dropped whether or not the key builds, so a failed import must be sent again in
  // full.
  staging_.erase(ref);
  if (!key) return status(sw::WRONG_DATA);
  slot(ref).key = std::move(*key);
  changed();
  return status(sw::OK);
}

// ---- properties --------------------------------------------------------------------------

Bytes FamilyPivApplet::t6200_properties() const {
  // The answer is built as: 39 profile, 01 version, 40 00 10, then 50{47 tag} for each stored
  // object in tag order, then for each slot holding a key 51{43 info, 48 ref, 4D rules}. The
  // readable byte applies the slot override before the card default.
  Bytes out = tlv::encode(0x39, Bytes{state_.profile});
  append(out, tlv::encode(0x01, state_.version));
  append(out, tlv::encode(0x40, Bytes{0x00, 0x10}));
  for (const auto& [tag, obj] : state_.objects) append(out, tlv::encode(0x50, tlv::encode(0x47, tlv::encode_tag(tag))));
  for (const auto& [ref, s] : state_.slots) {
    if (!s.key) continue;
    const uint8_t alg_id = s.key->alg_id();
    Bytes body = tlv::encode(0x43, Bytes{alg_id, size_id(alg_id), 0x00, static_cast<uint8_t>(s.readable.value_or(state_.keys_readable) ? 1 : 0), 0x00});
    append(body, tlv::encode(0x48, Bytes{ref}));
    append(body, tlv::encode(0x4D, ByteView(s.access.data(), s.access.size())));
    append(out, tlv::encode(0x51, body));
  }
  return out;
}

Bytes FamilyPivApplet::t4100_pivext() const {
  Bytes body = tlv::encode(0x39, Bytes{state_.profile});
  append(body, tlv::encode(0x01, state_.version));
  for (const auto& [tag, obj] : state_.objects) append(body, tlv::encode(0x50, tlv::encode(0x47, tlv::encode_tag(tag))));
  for (const auto& [ref, s] : state_.slots) {
    if (!s.key) continue;
    const uint8_t alg_id = s.key->alg_id();
    // Unlike the generation-4 answer, the info is four bytes with its third byte 01, slot rules
    // are left out, and there is no 40 element.
    Bytes info = tlv::encode(0x43, Bytes{alg_id, size_id(alg_id), 0x01, static_cast<uint8_t>(s.readable.value_or(state_.keys_readable) ? 1 : 0)});
    append(info, tlv::encode(0x48, Bytes{ref}));
    append(body, tlv::encode(0x51, info));
  }
  const Secrets& sec = family_->secrets;
  // The 54 entry, naming reference 9B and its number, appears only when the admin key is managed.
  if (sec.admin_9b_managed)
    append(body, tlv::encode(0x54, Bytes{0x48, 0x01, ADMIN_REF, 0x49, 0x01, sec.admin_9b_number, 0x4A, 0x01, 0x00}));
  return tlv::encode(0x53, body);
}

}  // namespace og::cardsim::tessarine
