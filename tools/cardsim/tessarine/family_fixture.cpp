// Fixture reading and state writing of a Tessarine card's PIV and extension applets.
#include <fmt/format.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tools/cardsim/state.hpp"
#include "tools/cardsim/tessarine/extension_applet.hpp"
#include "tools/cardsim/tessarine/family_piv.hpp"
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tessarine {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Writes v least significant byte first, always four bytes; for example 17 becomes 11 00 00 00.
void put_u32le(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes zlib_compress(ByteView data) {
  // compressBound gives the worst-case size for this input; the buffer is then shrunk to the
  // length compress2 reports. Any zlib error throws.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

}  // namespace

// Items (key u32 LE, length u32 LE, value): the certificate (17) when there is one, then the
// label (3). With the marker framing a leading 01 announces a zlib stream, 00 plain items.
Bytes certificate_bundle(ByteView der, const std::string& label, bool marker) {
  Bytes items;
  if (!der.empty()) {
    put_u32le(items, 17);
    put_u32le(items, static_cast<uint32_t>(der.size()));
    append(items, der);
  }
  put_u32le(items, 3);
  put_u32le(items, static_cast<uint32_t>(label.size()));
  append(items, Bytes(label.begin(), label.end()));
  // Without the marker, the items come back bare and are never compressed.
  if (!marker) return items;
  const Bytes packed = zlib_compress(items);
  // The zlib stream is kept only when strictly shorter. For example, label "A" with no certificate
  // gives the nine bytes 03 00 00 00 01 00 00 00 41; zlib output is longer than that, so the
  // result is 00 followed by those nine bytes.
  Bytes out{static_cast<uint8_t>(packed.size() < items.size() ? 0x01 : 0x00)};
  append(out, packed.size() < items.size() ? packed : items);
  return out;
}

namespace {

// The parts go in a fixed order: 70 certificate (gzipped when "compress" is set, with 71 01
// flagging it), 68 public key of another slot, 72 MSCUID, then an empty FE. pubkey_of reads slots
// that are already loaded, which is why load_family_piv loads keys before objects.
Bytes build_container(const json& c, const fs::path& base, const std::map<uint8_t, FamilySlot>& slots) {
  Bytes out;
  if (c.contains("cert_file")) {
    const Bytes der = certificate_der(fixture::read_file(base / c.at("cert_file").get<std::string>()));
    const bool compress = c.value("compress", false);
    append(out, tlv::encode(0x70, compress ? gzip(der) : der));
    if (compress) append(out, tlv::encode(0x71, Bytes{0x01}));
  }
  if (c.contains("pubkey_of")) {
    const auto ref = static_cast<uint8_t>(fixture::hex_key(c.at("pubkey_of").get<std::string>()));
    auto it = slots.find(ref);
    if (it == slots.end() || !it->second.key) throw std::runtime_error("pubkey_of names an empty key slot");
    const PrivateKey& key = *it->second.key;
    // An RSA key contributes its bare modulus; any other key contributes its SubjectPublicKeyInfo.
    append(out, tlv::encode(0x68, is_rsa_alg(key.alg_id()) ? key.rsa_modulus() : key.subject_public_key_info()));
  }
  if (c.contains("mscuid")) append(out, tlv::encode(0x72, hex_or_throw(c.at("mscuid").get<std::string>(), "mscuid")));
  append(out, Bytes{0xFE, 0x00});
  return out;
}

// C0..CF -> certificate bundle of that CA slot.
Bytes build_ca_bundle(const json& b, const fs::path& base, bool marker) {
  Bytes out;
  // Each member name is parsed as hex to give the outer tag. nlohmann::json objects iterate in
  // sorted key order, so the bundles come out ordered by slot name. An entry without cert_file
  // yields a bundle holding only the label item.
  for (const auto& [slot, entry] : b.items()) {
    const uint32_t tag = fixture::hex_key(slot);
    Bytes der;
    if (entry.contains("cert_file")) der = certificate_der(fixture::read_file(base / entry.at("cert_file").get<std::string>()));
    append(out, tlv::encode(tag, certificate_bundle(der, entry.value("label", std::string{}), marker)));
  }
  return out;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // Counts up and wraps after FF; for example n = 300 gives 00..FF followed by 00..2B.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

}  // namespace

Bytes object_content(const json& o, const fs::path& base, const std::map<uint8_t, FamilySlot>& slots, bool marker) {
  // The first of "hex", "container" or "pattern" present wins. Otherwise "fields" and "ca_bundle"
  // are concatenated, and an object with none of these gets empty content.
  if (o.contains("hex")) return hex_or_throw(o.at("hex").get<std::string>(), "object hex");
  if (o.contains("container")) return build_container(o.at("container"), base, slots);
  if (o.contains("pattern")) return pattern(o.at("pattern").get<size_t>());
  Bytes out;
  // Fields in order, {"fields": [["44", "0102..."], ...]}, then the CA certificate bundles.
  if (o.contains("fields"))
    for (const auto& f : o.at("fields"))
      append(out, tlv::encode(fixture::hex_key(f.at(0).get<std::string>()), hex_or_throw(f.at(1).get<std::string>(), "field")));
  if (o.contains("ca_bundle")) append(out, build_ca_bundle(o.at("ca_bundle"), base, marker));
  return out;
}

void load_family_piv(FamilyPivState& state, const json& j, const std::string& base_dir, bool marker) {
  const fs::path base(base_dir);
  if (j.contains("aid")) state.aid = hex_or_throw(j.at("aid").get<std::string>(), "aid");
  // Other absent members leave the current state unchanged, but a missing label resets it to
  // empty.
  state.label = j.value("label", std::string{});
  if (j.contains("profile")) state.profile = static_cast<uint8_t>(fixture::hex_key(j.at("profile").get<std::string>()));
  if (j.contains("version")) state.version = hex_or_throw(j.at("version").get<std::string>(), "version");
  state.keys_readable = j.value("keys_readable", state.keys_readable);
  if (j.contains("properties")) state.properties = hex_or_throw(j.at("properties").get<std::string>(), "properties");
  const json keys = j.value("keys", json::object());
  const json objects = j.value("objects", json::object());
  for (const auto& [ref_text, k] : keys.items()) {
    const auto ref = static_cast<uint8_t>(fixture::hex_key(ref_text));
    // Entries merge into existing slots: operator[] creates a slot with default rules if needed,
    // and an inline "pem" takes precedence over "pem_file".
    FamilySlot& slot = state.slots[ref];
    if (k.contains("pem")) slot.key = PrivateKey::from_pem(k.at("pem").get<std::string>());
    else if (k.contains("pem_file")) slot.key = PrivateKey::from_pem(fixture::read_file(base / k.at("pem_file").get<std::string>()));
    if (k.contains("access")) {
      auto rules = rules_from_hex(k.at("access").get<std::string>());
      if (!rules) throw std::runtime_error("access of key " + ref_text + ": six hex bytes expected");
      slot.access = *rules;
    }
    if (k.contains("readable")) slot.readable = k.at("readable").get<bool>();
  }
  for (const auto& [tag_text, o] : objects.items()) {
    const uint32_t tag = fixture::hex_key(tag_text);
    FamilyObject obj;
    obj.content = object_content(o, base, state.slots, marker);
    // The PUK container starts from its own default rules, which an explicit "rules" still
    // overrides.
    if (tag == PUK_CONTAINER_TAG) obj.rules = PUK_CONTAINER_RULES;
    if (o.contains("rules")) {
      auto rules = rules_from_hex(o.at("rules").get<std::string>());
      if (!rules) throw std::runtime_error("rules of object " + tag_text + ": six hex bytes expected");
      obj.rules = *rules;
    }
    // An object with the same tag is replaced, not merged.
    state.objects[tag] = std::move(obj);
  }
}

json save_family_piv(const FamilyPivState& state) {
  // Every object is written back as "hex" plus "rules", and every key as an inline "pem", so
  // reloading gives the same state. A slot without a key still keeps its access rules.
  json j{{"aid", to_hex(state.aid)},
         {"label", state.label},
         {"profile", fmt::format("{:02X}", state.profile)},
         {"version", to_hex(state.version)},
         {"keys_readable", state.keys_readable},
         {"keys", json::object()},
         {"objects", json::object()}};
  if (state.properties) j["properties"] = to_hex(*state.properties);
  for (const auto& [ref, s] : state.slots) {
    json k{{"access", to_hex(ByteView(s.access.data(), s.access.size()))}};
    if (s.readable) k["readable"] = *s.readable;
    if (s.key) k["pem"] = s.key->to_pem();
    j["keys"][fmt::format("{:02X}", ref)] = k;
  }
  for (const auto& [tag, o] : state.objects)
    j["objects"][fmt::format("{:X}", tag)] = {{"hex", to_hex(o.content)}, {"rules", to_hex(ByteView(o.rules.data(), o.rules.size()))}};
  return j;
}

}  // namespace og::cardsim::tessarine
