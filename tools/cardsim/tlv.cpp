/*
 * Reads and writes BER-TLV: parse walks the top-level elements, find picks one by tag, and the
 * encoders build tag, length and whole elements. The elements parse returns are views into `data`,
 * so they must not outlive it.
 */
#include "tools/cardsim/tlv.hpp"

namespace og::cardsim::tlv {

std::optional<std::vector<Element>> parse(ByteView data) {
  std::vector<Element> out;
  size_t pos = 0;
  while (pos < data.size()) {
    uint32_t tag = data[pos++];
    // Low five bits all set mark a multi-byte tag, and each following byte with bit 80 set
    // announces one more. Example: 5F C1 05 gives 0x5FC105. `more` caps a tag at three bytes.
    if ((tag & 0x1F) == 0x1F) {
      int more = 0;
      do {
        if (pos >= data.size() || ++more > 2) return std::nullopt;
        tag = tag << 8 | data[pos];
      } while (data[pos++] & 0x80);
    }
    if (pos >= data.size()) return std::nullopt;
    size_t length = data[pos++];
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      // Long-form lengths of one to three bytes are accepted, including non-minimal ones such as
      // 81 05.
      if (count == 0 || count > 3 || data.size() - pos < count) return std::nullopt;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | data[pos++];
    }
    // The remaining size is compared by subtraction, so a huge length cannot overflow `pos +
    // length`.
    if (data.size() - pos < length) return std::nullopt;
    out.push_back(Element{tag, data.subspan(pos, length)});
    pos += length;
  }
  return out;
}

// A parse failure anywhere in `data` gives nullopt, even when the tag appears before the bad
// bytes.
std::optional<ByteView> find(ByteView data, uint32_t tag) {
  auto elements = parse(data);
  if (!elements) return std::nullopt;
  for (const auto& e : *elements)
    if (e.tag == tag) return e.value;
  return std::nullopt;
}

Bytes encode_tag(uint32_t tag) {
  Bytes out;
  // Leading zero bytes are dropped, so 0x5C encodes as one byte and 0x5FC105 as three.
  if (tag > 0xFFFF) out.push_back(static_cast<uint8_t>(tag >> 16));
  if (tag > 0xFF) out.push_back(static_cast<uint8_t>(tag >> 8));
  out.push_back(static_cast<uint8_t>(tag));
  return out;
}

Bytes encode_length(size_t length) {
  // Worked examples: 200 encodes as 81 C8 and 300 as 82 01 2C.
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  if (length <= 0xFF) return {0x81, static_cast<uint8_t>(length)};
  if (length <= 0xFFFF) return {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  return {0x83, static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

Bytes encode(uint32_t tag, ByteView value) {
  Bytes out = encode_tag(tag);
  append(out, encode_length(value.size()));
  append(out, value);
  return out;
}

}  // namespace og::cardsim::tlv
