// The byte records that the Tessarine family's write commands carry: key components of an
// import, the access-rule record, the XAUTH key record and the CREATE DATA OBJECT body.
// Every parser checks its record exactly and answers nullopt for anything else.
#pragma once

#include <array>
#include <optional>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim::tessarine {

// Encodings of an imported value: plain, or RFC 5649-wrapped under the session key.
inline constexpr uint8_t FORMAT_PLAIN = 0x00;
inline constexpr uint8_t FORMAT_WRAPPED = 0x03;

// <format> <tag> <DER length of the rest> <DER length of value> <value> 00, the value a whole
// number of 8-byte blocks (RSA components of either generation, the generation-3 EC record B1).
struct ComponentRecord {
  uint8_t format = 0;
  uint8_t tag = 0;
  Bytes value;
};
std::optional<ComponentRecord> parse_component_record(ByteView data);

// <format> 00 <DER length of 1 + key> 00 <key> 00: the generation-4 EC private value.
struct EcRecord {
  uint8_t format = 0;
  Bytes key;
};
std::optional<EcRecord> parse_ec_record(ByteView data);

// Six access-rule bytes: personalisation, usage and contactless usage, each a condition and
// an authentication byte.
using Rules = std::array<uint8_t, 6>;
std::optional<Rules> rules_from_hex(std::string_view text);

// PUT ACR body: 00 00 <DER length> <DER length> <rule tag> <6 rule bytes>.
struct AcrRecord {
  uint8_t rule_tag = 0;
  Rules rules{};
};
std::optional<AcrRecord> parse_acr_record(ByteView data);

// XAUTH key installation body: <format> 00 <blob length + 1> <key length> <blob> 00.
struct XauthKeyRecord {
  uint8_t format = 0;
  uint8_t key_length = 0;
  Bytes blob;
};
std::optional<XauthKeyRecord> parse_xauth_key_record(ByteView data);

// CREATE DATA OBJECT body: 5C <tag> A1 06 <6 rule bytes>.
struct CreateRecord {
  uint32_t tag = 0;
  Rules rules{};
};
std::optional<CreateRecord> parse_create_record(ByteView data);

// DER length at `pos`; advances `pos`. nullopt when it runs past the end or uses more than two bytes.
std::optional<size_t> read_der_length(ByteView data, size_t& pos);
Bytes der_length(size_t n);

}  // namespace og::cardsim::tessarine
