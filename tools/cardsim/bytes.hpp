// Byte strings and their hex text, as the simulator's fixtures and journal write them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace og::cardsim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Upper-case hex without separators.
std::string to_hex(ByteView bytes);
// Accepts upper or lower case, ignores spaces and colons; nullopt on any other character or an odd digit count.
std::optional<Bytes> from_hex(std::string_view text);
// Like from_hex, throws std::invalid_argument naming `what` on bad text.
Bytes hex_or_throw(std::string_view text, std::string_view what);

inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace og::cardsim
