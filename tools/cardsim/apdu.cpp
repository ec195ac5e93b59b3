/*
 * Reads a raw command APDU by its length and fifth byte into a CommandApdu, or the status word
 * 6700 when malformed, and writes a response as its data followed by the two status-word bytes.
 */
#include "tools/cardsim/apdu.hpp"

namespace og::cardsim {

namespace {
// A short Le of 00 stands for 256 bytes.
uint32_t short_ne(uint8_t b) { return b == 0 ? 256 : b; }
// An extended Le of 0000 stands for 65536 bytes.
uint32_t extended_ne(uint8_t hi, uint8_t lo) {
  uint32_t v = static_cast<uint32_t>(hi << 8 | lo);
  return v == 0 ? 65536 : v;
}
}  // namespace

ParsedCommand parse_command(ByteView raw) {
  const size_t len = raw.size();
  if (len < 4) return sw::WRONG_LENGTH;
  CommandApdu cmd{raw[0], raw[1], raw[2], raw[3], {}, 0, false};
  if (len == 4) return cmd;  // case 1
  if (len == 5) {            // case 2 short
    cmd.ne = short_ne(raw[4]);
    return cmd;
  }
  // Example: Lc 03 allows 8 bytes (no Le) or 9 bytes (the last byte is Le).
  if (raw[4] != 0) {  // short Lc: case 3 or 4 short
    const size_t lc = raw[4];
    if (len != 5 + lc && len != 6 + lc) return sw::WRONG_LENGTH;
    cmd.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (len == 6 + lc) cmd.ne = short_ne(raw[len - 1]);
    return cmd;
  }
  cmd.extended = true;
  // A zero fifth byte opens extended fields, so six bytes hold neither a two-byte Le nor a
  // two-byte Lc.
  if (len == 6) return sw::WRONG_LENGTH;
  if (len == 7) {  // case 2 extended: lone 3-byte Le
    cmd.ne = extended_ne(raw[5], raw[6]);
    return cmd;
  }
  const size_t lc = static_cast<size_t>(raw[5] << 8 | raw[6]);
  if (lc == 0) return sw::WRONG_LENGTH;
  if (len != 7 + lc && len != 9 + lc) return sw::WRONG_LENGTH;
  cmd.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
  if (len == 9 + lc) cmd.ne = extended_ne(raw[len - 2], raw[len - 1]);
  return cmd;
}

Bytes ResponseApdu::serialize() const {
  Bytes out = data;
  out.push_back(static_cast<uint8_t>(sw >> 8));
  out.push_back(static_cast<uint8_t>(sw & 0xFF));
  return out;
}

}  // namespace og::cardsim
