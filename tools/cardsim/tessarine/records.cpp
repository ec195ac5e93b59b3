/*
 * Parses the byte records that the family's write commands carry, checking each record's length
 * fields and framing bytes exactly and returning nullopt for anything else. The component and EC
 * parsers share read_der_length, which accepts only one- to two-byte lengths in their shortest
 * form. The ACR and XAUTH parsers read fixed offsets. The CREATE parser delegates framing to the
 * TLV parser and then checks the two elements it expects.
 */
#include "tools/cardsim/tessarine/records.hpp"

#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tessarine {

// On nullopt, `pos` may already have moved past the bytes read, so callers give up on the whole
// record. Worked example: 81 90 gives count 1 and n = 0x90, with `pos` advanced by 2. 82 01 00
// gives 0x100. The largest value accepted is 0xFFFF.
std::optional<size_t> read_der_length(ByteView data, size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const uint8_t first = data[pos++];
  if (first < 0x80) return first;
  const size_t count = first & 0x7F;
  if (count == 0 || count > 2 || data.size() - pos < count) return std::nullopt;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n = n << 8 | data[pos++];
  // The shortest form only: a card reads what the host's encoder writes.
  if ((count == 1 && n < 0x80) || (count == 2 && n < 0x100)) return std::nullopt;
  return n;
}

Bytes der_length(size_t n) { return tlv::encode_length(n); }

// Example: 00 B1 11 10 followed by 16 value bytes and then 00. The outer length is 0x11 with
// outer_start 3. The inner length is 0x10, read at `pos` 4, and (4 - 3) + 16 = 17 matches the
// outer length. 16 is a multiple of 8. The size must be 4 + 16 + 1 = 21. The value is the 16 bytes
// before the final 00.
std::optional<ComponentRecord> parse_component_record(ByteView data) {
  if (data.size() < 2) return std::nullopt;
  ComponentRecord r{data[0], data[1], {}};
  size_t pos = 2;
  const auto outer = read_der_length(data, pos);
  if (!outer) return std::nullopt;
  const size_t outer_start = pos;
  const auto inner = read_der_length(data, pos);
  // The outer length must count exactly the inner length's own bytes plus the value, so no padding
  // can sit between the two lengths.
  if (!inner || *outer != (pos - outer_start) + *inner) return std::nullopt;
  if (*inner == 0 || *inner % 8 != 0) return std::nullopt;
  if (data.size() != pos + *inner + 1 || data.back() != 0x00) return std::nullopt;
  r.value.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end() - 1);
  return r;
}

// The length counts a leading 00 plus the key. Example: 01 00 03 00 AA BB 00 has length 3 at `pos`
// 3, size 3 + 3 + 1 = 7, and key AA BB. A length below 2 would leave an empty key and is refused.
std::optional<EcRecord> parse_ec_record(ByteView data) {
  if (data.size() < 2 || data[1] != 0x00) return std::nullopt;
  EcRecord r{data[0], {}};
  size_t pos = 2;
  const auto length = read_der_length(data, pos);
  if (!length || *length < 2 || data.size() != pos + *length + 1) return std::nullopt;
  if (data[pos] != 0x00 || data.back() != 0x00) return std::nullopt;
  r.key.assign(data.begin() + static_cast<std::ptrdiff_t>(pos + 1), data.end() - 1);
  return r;
}

std::optional<Rules> rules_from_hex(std::string_view text) {
  auto bytes = from_hex(text);
  // Exactly six bytes are accepted, so twelve hex digits. A failed from_hex passes through as
  // nullopt.
  if (!bytes || bytes->size() != 6) return std::nullopt;
  Rules r{};
  std::copy(bytes->begin(), bytes->end(), r.begin());
  return r;
}

std::optional<AcrRecord> parse_acr_record(ByteView data) {
  // 00 00 08 07 <tag> <6>: the two lengths count the rule (7) and the rule with its length (8).
  if (data.size() != 11 || data[0] != 0x00 || data[1] != 0x00 || data[2] != 0x08 || data[3] != 0x07) return std::nullopt;
  AcrRecord r;
  r.rule_tag = data[4];
  std::copy(data.begin() + 5, data.end(), r.rules.begin());
  return r;
}

// data[2] counts the key-length byte plus the blob. Example: 02 00 03 10 AA BB 00 gives
// blob_length 3, size 3 + 3 + 1 = 7, key_length 0x10 and blob AA BB. blob_length < 2 is refused,
// which rules out an empty blob.
std::optional<XauthKeyRecord> parse_xauth_key_record(ByteView data) {
  if (data.size() < 5 || data[1] != 0x00) return std::nullopt;
  const size_t blob_length = data[2];
  if (blob_length < 2 || data.size() != 3 + blob_length + 1 || data.back() != 0x00) return std::nullopt;
  XauthKeyRecord r;
  r.format = data[0];
  r.key_length = data[3];
  r.blob.assign(data.begin() + 4, data.end() - 1);
  return r;
}

std::optional<CreateRecord> parse_create_record(ByteView data) {
  // Exactly two top-level elements are allowed, so trailing data or a third element is refused.
  auto elements = tlv::parse(data);
  if (!elements || elements->size() != 2) return std::nullopt;
  const auto& name = elements->at(0);
  const auto& rules = elements->at(1);
  if (name.tag != 0x5C || name.value.empty() || name.value.size() > 3) return std::nullopt;
  if (rules.tag != 0xA1 || rules.value.size() != 6) return std::nullopt;
  CreateRecord r;
  // The name's bytes fold big-endian into the tag, e.g. 5C 03 5F C1 05 gives 0x5FC105. The
  // one-to-three-byte limit above keeps this within 32 bits.
  for (uint8_t b : name.value) r.tag = r.tag << 8 | b;
  std::copy(rules.value.begin(), rules.value.end(), r.rules.begin());
  return r;
}

}  // namespace og::cardsim::tessarine
