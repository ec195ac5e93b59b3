// Byte layouts of the 2.7-generation cards that the simulator builds or checks: container
// buffers (tag list and value list), PIN references, the object access rules and the
// properties buffer of the PIV end-point applet. Pure functions, no card state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim::gscis {

// One element of a container as the host stores it: a one-byte tag and its value.
using TagMap = std::vector<std::pair<uint8_t, Bytes>>;

// The T-buffer entry of a value of `length` bytes: tag, length (up to FE), or tag FF length LE16.
Bytes tbuffer_entry(uint8_t tag, size_t length);
// T-buffer content and V-buffer content of a tag map (values concatenated in entry order).
std::pair<Bytes, Bytes> encode_tag_map(const TagMap& tags);
// A buffer as the card keeps it: content length LE16, content, zeros up to `capacity`.
// nullopt when the content and its prefix do not fit.
std::optional<Bytes> buffer_image(ByteView content, size_t capacity);

// The reference the card compares for a PIN given in clear: the PIN itself at length L,
// FF-padded when shorter, and when longer (L <= 8) the last L bytes of its DES-CBC encryption
// (zero padding) under `des_key`, which is also the IV.
std::optional<Bytes> encode_pin(ByteView pin, size_t length, ByteView des_key);

// ECB encryption of one 8-byte block under a DES key of 8 bytes, a two-key 3DES key of 16 or
// a three-key 3DES key of 24; nullopt for any other key length.
std::optional<Bytes> des_family_ecb(ByteView key, ByteView block);

// What an access rule of the object ACR table demands for one instruction.
enum class Access { Everybody, Nobody, Pin, PinAlways, Xauth, PinOrXauth, Refused };
// The ACR codes by id, as the ACR table lists them.
using AcrCodes = std::map<uint8_t, Bytes>;
// Entries <L> <id> 00 <code>; nullopt when an entry overruns or is too short.
std::optional<AcrCodes> parse_acr_table(ByteView table);
// The first entry for `ins` in an object's rule bytes (INS flags [params] id) decides; an entry
// with parameter bytes, an id without a known code, an unknown code or no entry: Refused.
Access object_access(ByteView rules, uint8_t ins, const AcrCodes& codes);

// The properties buffer of the PIV end-point applet: bm1, bm2 [, bm3], the ACA AID (length
// byte, AID, zeros to 18 bytes), four 11-byte container references (oid and nine zero bytes)
// and, when bm3 is given, the retired references its low five bits announce.
struct PivEpLayout {
  uint8_t bm1 = 0;
  uint8_t bm2 = 0;
  std::optional<uint8_t> bm3;
  Bytes aca_aid;
  std::array<Bytes, 4> refs;  // PIV authentication, signature, key management, card authentication
  std::array<Bytes, 5> retired;
};
Bytes piv_ep_properties(const PivEpLayout& layout);

}  // namespace og::cardsim::gscis
