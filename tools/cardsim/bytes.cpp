/*
 * Converts between byte vectors and hex text. to_hex writes two upper-case digits per byte.
 * from_hex reads digits in pairs and skips separators. hex_or_throw turns from_hex's nullopt into
 * an exception.
 */
#include "tools/cardsim/bytes.hpp"

#include <stdexcept>

namespace og::cardsim {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Bytes> from_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Spaces, colons, newlines and tabs are skipped anywhere, even between the two digits of one
    // byte, so "A B" reads as 0xAB.
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
    int v = nibble(c);
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A leftover high digit means the digit count was odd, as in "ABC".
  if (high >= 0) return std::nullopt;
  return out;
}

Bytes hex_or_throw(std::string_view text, std::string_view what) {
  auto bytes = from_hex(text);
  if (!bytes) throw std::invalid_argument("bad hex in " + std::string(what));
  return *bytes;
}

}  // namespace og::cardsim
