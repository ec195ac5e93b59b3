/*
 * Loads a PIV applet state from fixture JSON, writes it back in the same shape so a saved card can
 * be reloaded, and creates the applet that runs over that state. Loading fills identity and admin
 * settings first, then PINs, key slots and objects. That order matters, because a container object
 * can embed the public key of a slot loaded before it. The file also fixes which key references
 * and object tags count as PIV ones and which PIN policy each key gets by default.
 */
#include "tools/cardsim/piv/piv_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/piv/piv_applet.hpp"
#include "tools/cardsim/state.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace fixture;

namespace {

KeyPolicy policy_from(const std::string& name) {
  if (name == "never") return KeyPolicy::Never;
  if (name == "once") return KeyPolicy::Once;
  if (name == "always") return KeyPolicy::Always;
  throw std::runtime_error("unknown key policy: " + name);
}

const char* policy_name(KeyPolicy p) {
  switch (p) {
    case KeyPolicy::Never: return "never";
    case KeyPolicy::Once: return "once";
    case KeyPolicy::Always: return "always";
  }
  return "once";
}

// A certificate container built from its parts: 70 certificate (gzip when asked, then 71 01 01),
// 68 public key of the slot's key, 72 MSCUID, FE 00.
Bytes build_container(const json& c, const fs::path& base, const std::map<uint8_t, KeySlot>& keys) {
  Bytes out;
  if (c.contains("cert_file")) {
    const Bytes der = certificate_der(read_file(base / c.at("cert_file").get<std::string>()));
    // "compress": true or "gzip" for gzip, "zlib" for zlib; "info" writes 71 with that value
    // over any of them (71 01 00 over a plain certificate, 71 01 03 over compressed data).
    const json& how = c.contains("compress") ? c.at("compress") : json(false);
    // zlib wins; "compress" true or "gzip" gives gzip, and any other value leaves the certificate
    // plain.
    const bool zlib = how.is_string() && how.get<std::string>() == "zlib";
    const bool compress = zlib || (how.is_boolean() && how.get<bool>()) || (how.is_string() && how.get<std::string>() == "gzip");
    append(out, tlv::encode(0x70, zlib ? zlib_compress(der) : compress ? gzip(der) : der));
    // An explicit info value replaces the 71 01 01 written for compressed data; a plain
    // certificate without info gets no 71.
    if (auto info = optional_hex(c, "info")) append(out, tlv::encode(0x71, *info));
    else if (compress) append(out, tlv::encode(0x71, Bytes{0x01}));
  }
  if (c.contains("pubkey_of")) {
    // The reference is hex, e.g. "9A", and the slot must already hold a key, which is why keys
    // load before objects.
    const auto ref = static_cast<uint8_t>(hex_key(c.at("pubkey_of").get<std::string>()));
    auto it = keys.find(ref);
    if (it == keys.end() || !it->second.key) throw std::runtime_error("pubkey_of names an empty key slot");
    const PrivateKey& key = *it->second.key;
    // An RSA key contributes its bare modulus, any other key its SubjectPublicKeyInfo.
    append(out, tlv::encode(0x68, is_rsa_alg(key.alg_id()) ? key.rsa_modulus() : key.subject_public_key_info()));
  }
  if (auto mscuid = optional_hex(c, "mscuid")) append(out, tlv::encode(0x72, *mscuid));
  append(out, Bytes{0xFE, 0x00});
  return out;
}

Bytes object_content(const json& o, const fs::path& base, const std::map<uint8_t, KeySlot>& keys) {
  // The first present of hex, container and pattern is used; with none of them the content is
  // empty.
  if (o.contains("hex")) return hex_or_throw(o.at("hex").get<std::string>(), "object hex");
  if (o.contains("container")) return build_container(o.at("container"), base, keys);
  if (o.contains("pattern")) {  // a large opaque object: n bytes counting up
    // E.g. pattern 5 gives 00 01 02 03 04; bytes wrap after FF, so byte 256 is 00 again.
    Bytes b(o.at("pattern").get<size_t>());
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  }
  return {};
}

std::unique_ptr<AppletState> piv_from_json(const json& p, const fs::path& base) {
  auto state = std::make_unique<PivState>();
  PivState& piv = *state;
  piv.aid = optional_hex(p, "aid").value_or(hex_or_throw("A000000308000010000100", "aid"));
  piv.label = p.value("label", std::string{});
  piv.select_sw = optional_sw(p, "select_sw");
  piv.select_answer = optional_hex(p, "select_answer");
  // An omitted rsa_exponent or capacity keeps the PivState member's own initial value.
  piv.rsa_exponent = p.value("rsa_exponent", piv.rsa_exponent);
  const std::string admin = p.value("admin", std::string("always"));
  if (admin == "always") piv.admin = AdminPolicy::Always;
  else if (admin == "pin") piv.admin = AdminPolicy::Pin;
  else if (admin == "9b") piv.admin = AdminPolicy::AdminKey;
  else throw std::runtime_error("unknown admin policy: " + admin);
  piv.capacity = p.value("capacity", piv.capacity);
  if (p.contains("admin_key")) {
    const json& k = p.at("admin_key");
    // alg defaults to "08"; an algorithm with no known key size, or a key of another length, is
    // rejected.
    AdminKey key{static_cast<uint8_t>(hex_key(k.value("alg", std::string("08")))), hex_or_throw(k.at("hex").get<std::string>(), "admin_key")};
    if (!symmetric_key_size(key.alg) || key.key.size() != symmetric_key_size(key.alg))
      throw std::runtime_error("admin_key: unsupported algorithm or wrong key length");
    piv.admin_key = key;
  }
  const json pins = p.value("pins", json::object());
  const json keys = p.value("keys", json::object());
  const json objects = p.value("objects", json::object());
  for (const auto& [ref, pin] : pins.items()) {
    PinState s;
    s.value = pin.at("value").get<std::string>();
    // max defaults to 3 and tries to max, so a fixture can start a PIN partly used, or blocked
    // with tries 0.
    s.max_tries = pin.value("max", 3u);
    s.tries_left = pin.value("tries", s.max_tries);
    piv.pins[static_cast<uint8_t>(hex_key(ref))] = s;
  }
  // Every key reference first gets a slot with its default policy, so fixtures list only the slots
  // they fill or change, and to_json writes all of them.
  for (unsigned ref = 0; ref <= 0xFF; ++ref)
    if (is_key_ref(static_cast<uint8_t>(ref))) piv.keys[static_cast<uint8_t>(ref)].policy = default_key_policy(static_cast<uint8_t>(ref));
  for (const auto& [ref, k] : keys.items()) {
    const auto r = static_cast<uint8_t>(hex_key(ref));
    if (!is_key_ref(r)) throw std::runtime_error("not a key reference: " + ref);
    KeySlot& slot = piv.keys[r];
    // pem takes precedence over pem_file; a slot with neither keeps no key, only its policy.
    if (k.contains("pem")) slot.key = PrivateKey::from_pem(k.at("pem").get<std::string>());
    else if (k.contains("pem_file")) slot.key = PrivateKey::from_pem(read_file(base / k.at("pem_file").get<std::string>()));
    if (k.contains("policy")) slot.policy = policy_from(k.at("policy").get<std::string>());
  }
  for (const auto& [tag, o] : objects.items()) {
    const uint32_t t = hex_key(tag);
    // Tags are hex, e.g. "5FC105"; a tag outside the PIV set stops the load.
    if (!is_piv_object_tag(t)) throw std::runtime_error("not a PIV data object tag: " + tag);
    DataObject obj;
    // piv.keys is complete by now, so a container can take pubkey_of any slot loaded above.
    obj.content = object_content(o, base, piv.keys);
    obj.pin_to_read = o.value("pin", false);
    obj.sw = optional_sw(o, "sw");
    piv.objects[t] = std::move(obj);
  }
  return state;
}

}  // namespace

AppletKind piv_kind() { return {std::string(PivState::KIND), piv_from_json}; }

json PivState::to_json() const {
  const PivState& p = *this;
  const char* admin = p.admin == AdminPolicy::Pin ? "pin" : p.admin == AdminPolicy::AdminKey ? "9b" : "always";
  json piv{{"aid", to_hex(p.aid)}, {"label", p.label}, {"admin", admin}, {"capacity", p.capacity}};
  if (p.admin_key) piv["admin_key"] = {{"alg", fmt::format("{:02X}", p.admin_key->alg)}, {"hex", to_hex(p.admin_key->key)}};
  if (p.select_sw) piv["select_sw"] = sw_text(*p.select_sw);
  if (p.select_answer) piv["select_answer"] = to_hex(*p.select_answer);
  // The exponent is written only when it is not 65537.
  if (p.rsa_exponent != 65537) piv["rsa_exponent"] = p.rsa_exponent;
  for (const auto& [ref, pin] : p.pins)
    piv["pins"][fmt::format("{:02X}", ref)] = {{"value", pin.value}, {"tries", pin.tries_left}, {"max", pin.max_tries}};
  for (const auto& [ref, slot] : p.keys) {
    json k{{"policy", policy_name(slot.policy)}};
    // Keys are saved as inline PEM, so a reloaded state needs no pem_file.
    if (slot.key) k["pem"] = slot.key->to_pem();
    piv["keys"][fmt::format("{:02X}", ref)] = k;
  }
  piv["objects"] = json::object();
  for (const auto& [tag, obj] : p.objects) {
    // Objects are saved as raw hex, so containers and patterns reload as the bytes they were built
    // into.
    json o{{"hex", to_hex(obj.content)}};
    if (obj.pin_to_read) o["pin"] = true;
    if (obj.sw) o["sw"] = sw_text(*obj.sw);
    // Object tags are written in hex without leading zeros, e.g. 7E, 7F61 or 5FC105.
    piv["objects"][fmt::format("{:X}", tag)] = o;
  }
  return piv;
}

std::unique_ptr<Applet> PivState::make_applet(std::function<void()> changed) {
  return std::make_unique<PivApplet>(*this, std::move(changed));
}

KeyPolicy default_key_policy(uint8_t key_ref) {
  // By default 9C needs a fresh VERIFY for each use, 9E needs no PIN, and every other key
  // reference needs the PIN once.
  if (key_ref == 0x9C) return KeyPolicy::Always;
  if (key_ref == 0x9E) return KeyPolicy::Never;
  return KeyPolicy::Once;
}

bool is_key_ref(uint8_t ref) {
  // 9A, 9C, 9D and 9E plus the retired range 82 to 95 (20 references), 24 in all.
  return ref == 0x9A || ref == 0x9C || ref == 0x9D || ref == 0x9E || (ref >= 0x82 && ref <= 0x95);
}

bool is_piv_object_tag(uint32_t tag) {
  // Any other tag is refused by PUT DATA and by piv_from_json.
  return tag == 0x7E || tag == 0x7F61 || (tag >= 0x5FC101 && tag <= 0x5FC123);
}

}  // namespace og::cardsim
