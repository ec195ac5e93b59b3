// BER-TLV as the card applications read and write it: tags of up to three bytes,
// definite lengths of up to three length bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim::tlv {

struct Element {
  uint32_t tag = 0;  // the tag bytes read as a big-endian number, e.g. 0x5FC105
  ByteView value;
};

// Every top-level element of `data`; nullopt when a tag or length runs past the end.
std::optional<std::vector<Element>> parse(ByteView data);
// The first top-level element with `tag`, if `data` parses.
std::optional<ByteView> find(ByteView data, uint32_t tag);

Bytes encode_tag(uint32_t tag);
Bytes encode_length(size_t length);
Bytes encode(uint32_t tag, ByteView value);

}  // namespace og::cardsim::tlv
