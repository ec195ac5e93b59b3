#pragma once
// Byte strings written in tests: as hex text, as a list of values, or as the characters of
// a string; and hex text back for messages and comparisons.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/stringutil.h"

namespace og::test {

// The text is a constant of the test: bad text throws, failing the test that wrote it.
inline Bytes unhex(std::string_view text) { return hex_decode(text).value(); }
// Lower case, two digits a byte.
inline std::string hex(const Bytes& bytes) { return hex_encode(bytes); }
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// B({0x5C, 0x01}): the values as bytes, without a cast at every element.
inline Bytes B(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
    return b;
}

} // namespace og::test
