/*
 * Holds the behaviour and fixture form of a 2.7-generation card: credential checks with retry
 * counters, the session's security flags, the generated properties and ACR tables the applets
 * answer, and loading and saving the whole card as JSON. The applets call check_pin, verify_pin,
 * check_puk, external_authenticate and set_pin. These compare secrets through one shared check
 * routine and call changed() when a counter or credential moves, so state is saved as it changes.
 * load_card27 reads the credentials before the applets because unlock-code elements need the XAUTH
 * key. save_card27 writes the same keys back so that a saved card loads to the same state.
 */
#include "tools/cardsim/gscis/card27.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/state.hpp"
#include "tools/cardsim/tessarine/family_piv.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::gscis {

using nlohmann::json;
namespace fs = std::filesystem;

// Clear-text factory PIN, used when a fixture gives no factory_pin_hex; it is encoded to
// pin_length before use.
const Bytes FACTORY_PIN{'3', '1', '4', '1', '5', '9', '2', '6'};
// Fixed block enciphered under the XAUTH key when challenge_type is 00, and for a fixture's unlock
// code.
const Bytes UNLOCK_BLOCK{0xA3, 0x5C, 0x0E, 0x71, 0xD2, 0x49, 0xB8, 0x16};
// Key handed to encode_pin whenever a clear-text PIN is encoded.
const Bytes LONG_PIN_DES_KEY{0x2F, 0x8A, 0x61, 0xD4, 0x0B, 0x97, 0xE5, 0x3C};

namespace {

// Equality also requires equal lengths, so a shorter secret never matches a prefix of the stored
// one.
bool equal(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The counter never goes below zero, and the returned word reports the tries left after this
// failure.
uint16_t count_down(Counter& c) {
  if (c.tries > 0) --c.tries;
  return retries_sw(c.tries);
}

// A right attempt refills the counter; the state is saved only when it changed.
uint16_t check(Counter& c, ByteView given, ByteView stored, const Card27& card) {
  // A blocked counter refuses even the right secret and changes no state.
  if (c.tries == 0) return sw::AUTH_BLOCKED;
  if (equal(given, stored)) {
    // With max 3 and tries 1, a right secret refills the counter to 3 and saves. At tries 3
    // nothing is written.
    if (c.tries != c.max) {
      c.refill();
      card.changed();
    }
    return sw::OK;
  }
  const uint16_t word = count_down(c);
  // Every wrong attempt is saved, so a restart cannot restore spent tries.
  card.changed();
  return word;
}

// Two-byte little-endian length, so 0x0123 gives 23 01.
Bytes le16(size_t n) { return Bytes{static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8 & 0xFF)}; }

// A container's size record is a zero byte followed by the T and V capacities, each little-endian.
// Capacities 0x10 and 0x200 give 00 10 00 00 02.
Bytes sizes(const Container& c) {
  Bytes out{0x00};
  append(out, le16(c.t.capacity()));
  append(out, le16(c.v.capacity()));
  return out;
}

}  // namespace

// A properties value from the fixture replaces the whole generated list. Otherwise the element
// order is fixed and element 21 appears only with an XAUTH key. Element 25 reports 01 for managed
// or Dadi27 cards and 03 for all others.
Bytes Card27::aca_properties() const {
  if (cred.properties) return *cred.properties;
  const bool dadi = family == Family27::Dadi27;
  Bytes v = cred.version;
  Bytes out = tlv::encode(0x01, v);
  append(out, tlv::encode(0x20, Bytes{0x01, cred.challenge_type}));
  if (cred.xauth) append(out, tlv::encode(0x21, Bytes{0x01}));
  append(out, tlv::encode(0x24, Bytes{static_cast<uint8_t>(cred.fips ? 0x01 : 0x00)}));
  append(out, tlv::encode(0x25, Bytes{0x01, static_cast<uint8_t>(cred.managed || dadi ? 0x01 : 0x03)}));
  append(out, tlv::encode(0x26, Bytes{cred.interface_byte}));
  // pin_length, pin_min and pin_max are each cut to one byte.
  append(out, tlv::encode(0x30, Bytes{static_cast<uint8_t>(cred.pin_length)}));
  append(out, tlv::encode(0x31, Bytes{static_cast<uint8_t>(cred.pin_min), static_cast<uint8_t>(cred.pin_max), 0x00, 0x00}));
  return out;
}

// Builds one record per applet in order, each being its id, 00, the AID length and the AID. The
// PIV end-point, if present, comes last. A stored applet_list replaces all of it.
Bytes Card27::built_applet_list() const {
  if (applet_list) return *applet_list;
  Bytes out;
  auto record = [&out](uint8_t id, const Bytes& aid) {
    append(out, Bytes{id, 0x00, static_cast<uint8_t>(aid.size())});
    append(out, aid);
  };
  for (const auto& a : applets) record(a.id, a.aid);
  if (piv_ep) record(piv_ep->id, PIV_EP_AID);
  return out;
}

// For each applet the table holds 00, its id and its container count. Each container then adds a
// length byte that counts the 2-byte oid plus its rules, followed by the oid and the rules; 3
// bytes of rules give a length of 05.
Bytes Card27::object_acr_table() const {
  Bytes out;
  for (const auto& a : applets) {
    append(out, Bytes{0x00, a.id, static_cast<uint8_t>(a.containers.size())});
    for (const auto& c : a.containers) {
      out.push_back(static_cast<uint8_t>(2 + c.rules.size()));
      append(out, c.oid);
      append(out, c.rules);
    }
  }
  return out;
}

uint16_t Card27::check_pin(ByteView reference) {
  // Until a PIN has been set, the factory PIN is the one checked.
  return check(cred.pin_counter, reference, cred.pin_set ? cred.pin : cred.factory_pin, *this);
}

uint16_t Card27::verify_pin(ByteView reference) {
  const uint16_t word = check_pin(reference);
  // Both flags follow the outcome, so a failed attempt also drops an earlier verification.
  security.pin_verified = security.pin_unused = word == sw::OK;
  return word;
}

// Reports the state without spending a try. The order is REF_NOT_FOUND while no PIN has been set,
// blocked at zero tries, OK once verified, and otherwise the remaining tries.
uint16_t Card27::pin_status() const {
  if (!cred.pin_set) return sw::REF_NOT_FOUND;
  if (cred.pin_counter.tries == 0) return sw::AUTH_BLOCKED;
  if (security.pin_verified) return sw::OK;
  return retries_sw(cred.pin_counter.tries);
}

uint16_t Card27::check_puk(ByteView puk) {
  if (!cred.puk) return sw::REF_NOT_FOUND;
  return check(cred.puk_counter, puk, *cred.puk, *this);
}

// Challenge type 00 checks against the fixed block, so no GET CHALLENGE is needed. Any other type
// consumes the stored challenge, which is cleared whether the answer is right or wrong, so each
// challenge allows one attempt.
uint16_t Card27::external_authenticate(ByteView response) {
  if (!cred.xauth) return sw::REF_NOT_FOUND;
  if (cred.xauth_counter.tries == 0) return sw::AUTH_BLOCKED;
  Bytes block;
  if (cred.challenge_type == 0x00) {
    block = UNLOCK_BLOCK;
  } else {
    if (security.challenge.empty()) return sw::CONDITIONS_NOT_SATISFIED;
    block = std::move(security.challenge);
    security.challenge.clear();
  }
  // When enciphering yields no value, the expected bytes are empty. Because lengths must match, no
  // eight-byte response then passes, and the try is still counted.
  const auto expected = des_family_ecb(*cred.xauth, block);
  const uint16_t word = check(cred.xauth_counter, response, expected.value_or(Bytes{}), *this);
  // A failed attempt also ends an earlier XAUTH session.
  security.xauth = word == sw::OK;
  return word;
}

// Marks the PIN as set and refills its counter; this is what lets the PUK and XAUTH resets in the
// ACA unblock a PIN.
void Card27::set_pin(ByteView reference) {
  cred.pin.assign(reference.begin(), reference.end());
  cred.pin_set = true;
  cred.pin_counter.refill();
  changed();
}

// PinAlways also needs pin_unused, which verify_pin sets. Any access value not listed is denied.
bool Card27::allows(Access access) const {
  switch (access) {
    case Access::Everybody: return true;
    case Access::Pin: return security.pin_verified;
    case Access::PinAlways: return security.pin_verified && security.pin_unused;
    case Access::Xauth: return security.xauth;
    case Access::PinOrXauth: return security.pin_verified || security.xauth;
    default: return false;
  }
}

// Searches every applet's containers in order and returns the first with that oid, or nullptr. The
// pointer stays valid only while the applet and container vectors are not resized.
Container* Card27::find_container(ByteView oid) {
  for (auto& a : applets)
    for (auto& c : a.containers)
      if (equal(c.oid, oid)) return &c;
  return nullptr;
}

// Returns the credentials to factory state. The PIN reference becomes the factory one but pin_set
// is cleared, the XAUTH key becomes the factory key (absent if there is none) and all counters
// refill. Buffers are zeroed in place and keep their capacities. The session flags and the
// challenge are dropped.
void Card27::reset_card() {
  cred.pin = cred.factory_pin;
  cred.pin_set = false;
  cred.pin_counter.refill();
  cred.puk_counter.refill();
  cred.xauth = cred.factory_xauth;
  cred.xauth_counter.refill();
  for (auto& a : applets)
    for (auto& c : a.containers) {
      std::fill(c.t.image.begin(), c.t.image.end(), uint8_t{0});
      std::fill(c.v.image.begin(), c.v.image.end(), uint8_t{0});
      c.private_key.reset();
      c.public_key = false;
    }
  security = Security{};
  changed();
}

// A stored properties value replaces the generated one. Otherwise 01 carries the applet info, then
// each container gets a 50 element, or 51 for a key container, holding 41 with the oid and 42 with
// the sizes when published. Key containers also get 43: the key info padded or cut to two bytes,
// then the private-key and public-key presence flags.
Bytes applet_properties(const GscisApplet& applet) {
  if (applet.properties) return *applet.properties;
  Bytes out = tlv::encode(0x01, applet.info);
  for (const auto& c : applet.containers) {
    Bytes body = tlv::encode(0x41, c.oid);
    if (c.sizes_published) append(body, tlv::encode(0x42, sizes(c)));
    if (c.key) {
      Bytes info = c.keyinfo;
      info.resize(2, 0x00);
      info.push_back(c.private_key ? 0x01 : 0x00);
      info.push_back(c.public_key ? 0x01 : 0x00);
      append(body, tlv::encode(0x43, info));
    }
    append(out, tlv::encode(c.key ? 0x51 : 0x50, body));
  }
  return out;
}

// RSA public key as a 7F49 template holding 81 with the modulus and 82 with the exponent.
Bytes public_key_template(const PrivateKey& key) {
  Bytes body = tlv::encode(0x81, key.rsa_modulus());
  append(body, tlv::encode(0x82, key.rsa_public_exponent()));
  return tlv::encode(0x7F49, body);
}

// ---- fixture form ----

namespace {

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A missing key gives the fallback; a present value must be exactly one byte.
uint8_t hex_byte(const json& j, const char* key, uint8_t fallback) {
  if (!j.contains(key)) return fallback;
  const Bytes b = hex_or_throw(j.at(key).get<std::string>(), key);
  if (b.size() != 1) throw std::runtime_error(std::string("one byte expected for ") + key);
  return b[0];
}

Bytes hex(const json& j, const char* key) { return hex_or_throw(j.at(key).get<std::string>(), key); }

std::string byte_text(uint8_t b) { return fmt::format("{:02X}", b); }

// A trailing run of zeros is left out of the saved image; the capacity restores it.
std::string trimmed_hex(const Bytes& image) {
  // 01 02 00 00 is saved as "0102", and an all-zero image is saved with no bytes. make_buffer pads
  // the image back to its capacity on load.
  auto end = image.end();
  while (end != image.begin() && *(end - 1) == 0) --end;
  return to_hex(ByteView(image.data(), static_cast<size_t>(end - image.begin())));
}

// Encodes a clear PIN into a reference of the given length; an encoding failure throws instead of
// storing a PIN of the wrong length.
Bytes encoded_pin(const std::string& clear, size_t length) {
  auto ref = encode_pin(text_bytes(clear), length, LONG_PIN_DES_KEY);
  if (!ref) throw std::runtime_error("a PIN longer than 8 needs a PIN length of at most 8");
  return *ref;
}

// pin_length is read before the factory PIN and the PIN, because both are encoded to that length.
void load_credentials(Credentials& c, const json& j, Family27 family) {
  // Dadi27 cards get a default version when none is given; T52 cards keep the struct's default.
  if (j.contains("version")) c.version = hex(j, "version");
  else if (family == Family27::Dadi27) c.version = {0x10, 0x02, 0x07, 0x00};
  c.managed = j.value("managed", family == Family27::Dadi27);
  c.fips = j.value("fips", false);
  c.interface_byte = hex_byte(j, "interface", 0x00);
  c.pin_length = j.value("pin_length", size_t{8});
  if (j.contains("policy")) {
    c.pin_min = j.at("policy").value("min", c.pin_min);
    c.pin_max = j.at("policy").value("max", c.pin_max);
  }
  c.factory_pin = j.contains("factory_pin_hex") ? hex(j, "factory_pin_hex")
                                                : encoded_pin(std::string(FACTORY_PIN.begin(), FACTORY_PIN.end()), c.pin_length);
  // A null pin or pin_hex counts as not given. pin_hex wins over pin, and with neither the factory
  // PIN is used and pin_set defaults to false.
  const bool given = (j.contains("pin") && !j.at("pin").is_null()) || (j.contains("pin_hex") && !j.at("pin_hex").is_null());
  if (j.contains("pin_hex") && !j.at("pin_hex").is_null()) c.pin = hex(j, "pin_hex");
  else if (j.contains("pin") && !j.at("pin").is_null()) c.pin = encoded_pin(j.at("pin").get<std::string>(), c.pin_length);
  else c.pin = c.factory_pin;
  // This catches a pin_hex of the wrong length, and also a factory PIN of the wrong length when it
  // is used as the PIN.
  if (c.pin.size() != c.pin_length) throw std::runtime_error("aca: the PIN reference must be pin_length bytes");
  c.pin_set = j.value("pin_set", given);
  c.pin_counter.max = j.value("pin_max_tries", 3u);
  // Tries default to the maximum, so a fresh fixture starts unblocked.
  c.pin_counter.tries = j.value("pin_tries", c.pin_counter.max);
  if (j.contains("puk") && !j.at("puk").is_null()) c.puk = text_bytes(j.at("puk").get<std::string>());
  // puk_hex is read second, so it overrides a clear-text puk.
  if (j.contains("puk_hex") && !j.at("puk_hex").is_null()) c.puk = hex(j, "puk_hex");
  if (c.puk && c.puk->size() != 8) throw std::runtime_error("aca: the PUK has 8 bytes");
  c.puk_counter.max = j.value("puk_max_tries", 3u);
  c.puk_counter.tries = j.value("puk_tries", c.puk_counter.max);
  // An XAUTH key is a DES, 2-key or 3-key block cipher key.
  auto xauth_key = [&](const char* key, const char* what) -> std::optional<Bytes> {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    Bytes k = hex(j, key);
    if (k.size() != 8 && k.size() != 16 && k.size() != 24)
      throw std::runtime_error(std::string("aca: the ") + what + " has 8, 16 or 24 bytes");
    return k;
  };
  if (auto k = xauth_key("xauth", "XAUTH key")) c.xauth = std::move(*k);
  if (auto k = xauth_key("factory_xauth", "factory XAUTH key")) c.factory_xauth = std::move(*k);
  c.xauth_counter.max = j.value("xauth_max_tries", 5u);
  c.xauth_counter.tries = j.value("xauth_tries", c.xauth_counter.max);
  // The default challenge type 1 requires GET CHALLENGE before external authentication.
  c.challenge_type = static_cast<uint8_t>(j.value("challenge_type", 1u));
  if (j.contains("update_properties")) c.update_properties = hex(j, "update_properties");
  if (j.contains("update_xauth_properties")) c.update_xauth_properties = hex(j, "update_xauth_properties");
  if (j.contains("properties") && !j.at("properties").is_null()) c.properties = hex(j, "properties");
}

// Writes each credential under the key load_credentials reads. The PIN is always written as
// pin_hex, so it is not re-encoded on load. Optional values are written only when present.
json save_credentials(const Credentials& c) {
  json j{{"version", to_hex(c.version)},
         {"managed", c.managed},
         {"fips", c.fips},
         {"interface", byte_text(c.interface_byte)},
         {"pin_length", c.pin_length},
         {"policy", {{"min", c.pin_min}, {"max", c.pin_max}}},
         {"pin_hex", to_hex(c.pin)},
         {"factory_pin_hex", to_hex(c.factory_pin)},
         {"pin_set", c.pin_set},
         {"pin_tries", c.pin_counter.tries},
         {"pin_max_tries", c.pin_counter.max},
         {"puk_tries", c.puk_counter.tries},
         {"puk_max_tries", c.puk_counter.max},
         {"xauth_tries", c.xauth_counter.tries},
         {"xauth_max_tries", c.xauth_counter.max},
         {"challenge_type", c.challenge_type},
         {"update_properties", to_hex(c.update_properties)},
         {"update_xauth_properties", to_hex(c.update_xauth_properties)}};
  if (c.puk) j["puk_hex"] = to_hex(*c.puk);
  if (c.xauth) j["xauth"] = to_hex(*c.xauth);
  if (c.factory_xauth) j["factory_xauth"] = to_hex(*c.factory_xauth);
  if (c.properties) j["properties"] = to_hex(*c.properties);
  return j;
}

// A MARKER properties bundle holding only a label (item 3).
Bytes label_bundle(const std::string& label) { return tessarine::certificate_bundle({}, label, true); }

// One element of a fixture's tag map, or two for a gzip certificate (70 and 71 01).
void add_tag(TagMap& out, const json& e, const fs::path& base, const Container& c, const Credentials& cred) {
  const uint8_t tag = hex_byte(e, "tag", 0x00);
  if (!e.contains("tag")) throw std::runtime_error("a container element needs a tag");
  // The first matching form wins: hex, then tags C0 to CF as a certificate bundle (with empty DER
  // when no cert_file is named), then cert_file as gzip-compressed DER followed by a 71 01
  // element, then label, modulus and unlock_code.
  if (e.contains("hex")) {
    out.emplace_back(tag, hex(e, "hex"));
  } else if (tag >= 0xC0 && tag <= 0xCF) {
    Bytes der;
    if (e.contains("cert_file")) der = certificate_der(fixture::read_file(base / e.at("cert_file").get<std::string>()));
    out.emplace_back(tag, tessarine::certificate_bundle(der, e.value("label", std::string{}), true));
  } else if (e.contains("cert_file")) {
    const Bytes der = certificate_der(fixture::read_file(base / e.at("cert_file").get<std::string>()));
    out.emplace_back(tag, gzip(der));
    out.emplace_back(0x71, Bytes{0x01});
  } else if (e.contains("label")) {
    out.emplace_back(tag, label_bundle(e.at("label").get<std::string>()));
  } else if (e.value("modulus", false)) {
    if (!c.private_key) throw std::runtime_error("a modulus element needs the container's key");
    Bytes n = c.private_key->rsa_modulus();
    // The modulus is stored byte-reversed, least significant byte first.
    std::reverse(n.begin(), n.end());
    out.emplace_back(tag, n);
  } else if (e.value("unlock_code", false)) {
    if (!cred.xauth) throw std::runtime_error("an unlock code needs the XAUTH key");
    // The unlock code is a zero byte followed by the unlock block enciphered under the XAUTH key;
    // value() throws if enciphering gives no result.
    Bytes v{0x00};
    append(v, des_family_ecb(*cred.xauth, UNLOCK_BLOCK).value());
    out.emplace_back(tag, v);
  } else {
    throw std::runtime_error("a container element needs hex, cert_file, label, modulus or unlock_code");
  }
}

// An explicit image must fit the capacity and is zero-padded up to it. Otherwise buffer_image lays
// out the tag-map content, and content too large for the capacity throws.
Buffer make_buffer(const json& c, const char* size_key, const char* image_key, ByteView content) {
  const size_t capacity = c.at(size_key).get<size_t>();
  Buffer b;
  if (c.contains(image_key)) {
    b.image = hex(c, image_key);
    if (b.image.size() > capacity) throw std::runtime_error(std::string(image_key) + " exceeds the capacity");
    b.image.resize(capacity, 0x00);
    return b;
  }
  auto image = buffer_image(content, capacity);
  if (!image) throw std::runtime_error(fmt::format("container content of {} bytes does not fit {} {}", content.size(), size_key, capacity));
  b.image = std::move(*image);
  return b;
}

Container load_container(const std::string& oid, const json& j, const fs::path& base, const Bytes& default_rules,
                         const Credentials& cred) {
  Container c;
  c.oid = hex_or_throw(oid, "container oid");
  if (c.oid.size() != 2) throw std::runtime_error("a container oid has 2 bytes");
  // A container without its own rules takes the applet's rules.
  c.rules = j.contains("rules") ? hex(j, "rules") : default_rules;
  c.sizes_published = j.value("sizes_published", true);
  if (j.contains("key")) {
    const json& k = j.at("key");
    c.key = true;
    if (k.contains("info")) c.keyinfo = hex(k, "info");
    // pem wins over pem_file; a key container given neither has no private key.
    if (k.contains("pem")) c.private_key = PrivateKey::from_pem(k.at("pem").get<std::string>());
    else if (k.contains("pem_file")) c.private_key = PrivateKey::from_pem(fixture::read_file(base / k.at("pem_file").get<std::string>()));
    c.public_key = k.value("public", false);
  }
  TagMap tags;
  // Tags are read after the key so that modulus elements can use it. The encoded tag map then
  // supplies the T and V contents.
  for (const auto& e : j.value("tags", json::array())) add_tag(tags, e, base, c, cred);
  const auto [t, v] = encode_tag_map(tags);
  c.t = make_buffer(j, "t", "t_image", t);
  c.v = make_buffer(j, "v", "v_image", v);
  return c;
}

// Buffers are saved as images rather than tags, so updates made while running are kept. The saved
// capacities restore the trimmed zeros.
json save_container(const Container& c) {
  json j{{"t", c.t.capacity()},
         {"v", c.v.capacity()},
         {"t_image", trimmed_hex(c.t.image)},
         {"v_image", trimmed_hex(c.v.image)},
         {"rules", to_hex(c.rules)},
         {"sizes_published", c.sizes_published}};
  if (c.key) {
    json k{{"info", to_hex(c.keyinfo)}, {"public", c.public_key}};
    if (c.private_key) k["pem"] = c.private_key->to_pem();
    j["key"] = k;
  }
  return j;
}

// A null reference becomes an empty oid.
Bytes optional_oid(const json& j) { return j.is_null() ? Bytes{} : hex_or_throw(j.get<std::string>(), "reference oid"); }

PivEndpoint load_piv_ep(const json& j) {
  PivEndpoint ep;
  ep.id = hex_byte(j, "id", 0x10);
  ep.layout.bm1 = hex_byte(j, "bm1", 0x00);
  ep.layout.bm2 = hex_byte(j, "bm2", 0x00);
  if (j.contains("bm3")) ep.layout.bm3 = hex_byte(j, "bm3", 0x00);
  ep.layout.aca_aid = j.contains("aca_aid") ? hex(j, "aca_aid") : ACA_AID;
  const json refs = j.value("refs", json::array());
  // At most four refs and five retired references are read; extra entries are ignored and missing
  // ones keep their defaults.
  for (size_t i = 0; i < 4 && i < refs.size(); ++i) ep.layout.refs[i] = optional_oid(refs[i]);
  const json retired = j.value("retired", json::array());
  for (size_t i = 0; i < 5 && i < retired.size(); ++i) ep.layout.retired[i] = optional_oid(retired[i]);
  return ep;
}

json save_piv_ep(const PivEndpoint& ep) {
  json j{{"id", byte_text(ep.id)},
         {"bm1", byte_text(ep.layout.bm1)},
         {"bm2", byte_text(ep.layout.bm2)},
         {"aca_aid", to_hex(ep.layout.aca_aid)},
         {"refs", json::array()},
         {"retired", json::array()}};
  if (ep.layout.bm3) j["bm3"] = byte_text(*ep.layout.bm3);
  for (const auto& r : ep.layout.refs) j["refs"].push_back(to_hex(r));
  for (const auto& r : ep.layout.retired) j["retired"].push_back(to_hex(r));
  return j;
}

}  // namespace

// The family is mandatory and must be t52 or dadi27. Credentials load before the applets because
// unlock-code elements need the XAUTH key. The ACR table is parsed only to check that no entry
// overruns it.
std::shared_ptr<Card27> load_card27(const json& j, const std::string& base_dir) {
  const fs::path base(base_dir);
  auto card = std::make_shared<Card27>();
  const std::string family = j.at("family").get<std::string>();
  if (family == "t52") card->family = Family27::T52;
  else if (family == "dadi27") card->family = Family27::Dadi27;
  else throw std::runtime_error("unknown 2.7 card family: " + family + " (t52 or dadi27)");
  load_credentials(card->cred, j.value("aca", json::object()), card->family);
  if (j.contains("acr_table")) card->acr_table = hex(j, "acr_table");
  if (!parse_acr_table(card->acr_table)) throw std::runtime_error("acr_table: an entry overruns the table");
  if (j.contains("applet_list") && !j.at("applet_list").is_null()) card->applet_list = hex(j, "applet_list");
  // Applets by id and containers by oid, so that a fixture built on a base changes one of them.
  const json applets = j.value("applets", json::object());
  // Applets and containers follow the key order of the JSON objects, which nlohmann::json keeps
  // sorted by default. A null entry leaves that applet or container out.
  for (const auto& [id_text, a] : applets.items()) {
    if (a.is_null()) continue;
    GscisApplet applet;
    applet.id = static_cast<uint8_t>(fixture::hex_key(id_text));
    applet.aid = hex(a, "aid");
    if (a.contains("info")) applet.info = hex(a, "info");
    if (a.contains("properties") && !a.at("properties").is_null()) applet.properties = hex(a, "properties");
    const Bytes rules = a.contains("rules") ? hex(a, "rules") : Bytes{};
    const json containers = a.value("containers", json::object());
    for (const auto& [oid_text, c] : containers.items()) {
      if (c.is_null()) continue;
      applet.containers.push_back(load_container(oid_text, c, base, rules, card->cred));
    }
    card->applets.push_back(std::move(applet));
  }
  if (j.contains("piv_ep") && !j.at("piv_ep").is_null()) card->piv_ep = load_piv_ep(j.at("piv_ep"));
  return card;
}

json save_card27(const Card27& card) {
  // The keys mirror load_card27, so a saved card reloads to the same state. Applet ids are written
  // as two hex digits and containers are keyed by their oid.
  json j{{"family", card.family == Family27::T52 ? "t52" : "dadi27"},
         {"aca", save_credentials(card.cred)},
         {"acr_table", to_hex(card.acr_table)},
         {"applets", json::object()}};
  if (card.applet_list) j["applet_list"] = to_hex(*card.applet_list);
  for (const auto& a : card.applets) {
    json aj{{"aid", to_hex(a.aid)}, {"info", to_hex(a.info)}, {"containers", json::object()}};
    if (a.properties) aj["properties"] = to_hex(*a.properties);
    for (const auto& c : a.containers) aj["containers"][to_hex(c.oid)] = save_container(c);
    j["applets"][byte_text(a.id)] = aj;
  }
  if (card.piv_ep) j["piv_ep"] = save_piv_ep(*card.piv_ep);
  return j;
}

}  // namespace og::cardsim::gscis
