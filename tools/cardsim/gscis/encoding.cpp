/*
 * Builds and checks the byte layouts of 2.7-generation cards: T-buffer entries and length-prefixed
 * buffer images, PIN references, DES-family block encryption, ACR table parsing with a lookup per
 * instruction, and the properties buffer of the PIV end-point applet.
 */
#include "tools/cardsim/gscis/encoding.hpp"

#include <algorithm>

#include "tools/cardsim/tessarine/family_crypto.hpp"
#include "tools/cardsim/tessarine/family.hpp"

namespace og::cardsim::gscis {

namespace {

void put_le16(Bytes& out, size_t n) {
  out.push_back(static_cast<uint8_t>(n & 0xFF));
  out.push_back(static_cast<uint8_t>(n >> 8 & 0xFF));
}

bool equal(ByteView a, std::initializer_list<uint8_t> b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// An 11-byte container reference: the oid, then bytes the host stores but never reads.
Bytes reference(ByteView oid) {
  // Oids longer than two bytes are cut to two, and shorter ones leave zeros; for example, oid A0
  // 01 gives A0 01 followed by nine zero bytes.
  Bytes r(11, 0x00);
  std::copy_n(oid.begin(), std::min<size_t>(oid.size(), 2), r.begin());
  return r;
}

}  // namespace

Bytes tbuffer_entry(uint8_t tag, size_t length) {
  Bytes out{tag};
  // For example, a 254-byte value gives tag FE, and a 300-byte value gives tag FF 2C 01.
  if (length <= 0xFE) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0xFF);
    put_le16(out, length);
  }
  return out;
}

std::pair<Bytes, Bytes> encode_tag_map(const TagMap& tags) {
  Bytes t, v;
  for (const auto& [tag, value] : tags) {
    append(t, tbuffer_entry(tag, value.size()));
    append(v, value);
  }
  return {t, v};
}

std::optional<Bytes> buffer_image(ByteView content, size_t capacity) {
  // The two-byte prefix counts against the capacity, so 15 bytes of content do not fit in a
  // 16-byte buffer.
  if (content.size() > 0xFFFF || content.size() + 2 > capacity) return std::nullopt;
  Bytes out;
  put_le16(out, content.size());
  append(out, content);
  out.resize(capacity, 0x00);
  return out;
}

std::optional<Bytes> encode_pin(ByteView pin, size_t length, ByteView des_key) {
  if (pin.size() <= length) {
    Bytes out(pin.begin(), pin.end());
    out.resize(length, 0xFF);
    return out;
  }
  if (length > 8) return std::nullopt;
  Bytes padded(pin.begin(), pin.end());
  // For example, a 10-byte PIN is padded to 16 bytes, and with length 8 the reference is the last
  // cipher block.
  padded.resize((padded.size() + 7) / 8 * 8, 0x00);
  auto cipher = tessarine::des_cbc_encrypt(des_key, des_key, padded);
  if (!cipher) return std::nullopt;
  return Bytes(cipher->end() - static_cast<std::ptrdiff_t>(length), cipher->end());
}

std::optional<Bytes> des_family_ecb(ByteView key, ByteView block) {
  Bytes k3;
  switch (key.size()) {
    // An 8-byte key is repeated as K K K, which makes 3DES act as single DES; a 16-byte key
    // becomes K1 K2 K1.
    case 8: k3 = Bytes(key.begin(), key.end()); append(k3, key); append(k3, key); break;
    case 16: k3 = Bytes(key.begin(), key.end()); append(k3, key.first(8)); break;
    case 24: k3 = Bytes(key.begin(), key.end()); break;
    default: return std::nullopt;
  }
  if (block.size() != 8) return std::nullopt;
  return tessarine::ecb_encrypt(tessarine::KEY_3DES, k3, block);
}

std::optional<AcrCodes> parse_acr_table(ByteView table) {
  AcrCodes codes;
  size_t p = 0;
  while (p < table.size()) {
    const size_t l = table[p];
    // An entry holds its id and one more byte, which is skipped unread, before the code, so L = 2
    // gives an empty code.
    if (l < 2 || p + 1 + l > table.size()) return std::nullopt;
    codes[table[p + 1]] = Bytes(table.begin() + static_cast<std::ptrdiff_t>(p + 3),
                                table.begin() + static_cast<std::ptrdiff_t>(p + 1 + l));
    p += 1 + l;
  }
  return codes;
}

Access object_access(ByteView rules, uint8_t ins, const AcrCodes& codes) {
  size_t p = 0;
  while (p + 2 < rules.size()) {
    const uint8_t flags = rules[p + 1];
    // k counts how many of the low three flag bits are set, which is the number of parameter
    // bytes. Each entry is INS, flags, k bytes, then id; for example, 52 00 00 has k 0 and id 00.
    const size_t k = static_cast<size_t>((flags & 1) + (flags >> 1 & 1) + (flags >> 2 & 1));
    // A missing id byte refuses the whole lookup, not only this entry.
    if (p + k + 2 >= rules.size()) return Access::Refused;
    const uint8_t id = rules[p + k + 2];
    if (rules[p] == ins) {
      if (k != 0) return Access::Refused;
      if (id == 0x00) return Access::Everybody;
      if (id == 0x01) return Access::Nobody;
      auto it = codes.find(id);
      if (it == codes.end()) return Access::Refused;
      const ByteView code(it->second);
      if (equal(code, {0x00, 0x1E, 0x01, 0x00})) return Access::Pin;
      if (equal(code, {0x00, 0x3E, 0x01, 0x01, 0x00})) return Access::PinAlways;
      if (equal(code, {0x00, 0x1D, 0x01, 0x00})) return Access::Xauth;
      if (equal(code, {0x00, 0x9D, 0x01, 0x1E, 0x01, 0x00})) return Access::PinOrXauth;
      return Access::Refused;
    }
    p += k + 3;
  }
  return Access::Refused;
}

Bytes piv_ep_properties(const PivEpLayout& l) {
  // The top bit of bm2 tells whether bm3 follows; bm3 itself keeps only its low seven bits.
  Bytes out{l.bm1, static_cast<uint8_t>(l.bm3 ? l.bm2 | 0x80 : l.bm2 & 0x7F)};
  if (l.bm3) out.push_back(static_cast<uint8_t>(*l.bm3 & 0x7F));
  Bytes aid{static_cast<uint8_t>(l.aca_aid.size())};
  append(aid, l.aca_aid);
  aid.resize(18, 0x00);
  append(out, aid);
  for (const auto& r : l.refs) append(out, reference(r));
  if (l.bm3)
    for (size_t i = 0; i < 5; ++i)
      if (*l.bm3 >> i & 1) append(out, reference(l.retired[i]));
  return out;
}

}  // namespace og::cardsim::gscis
