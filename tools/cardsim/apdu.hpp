// Card-side reading of command APDUs (ISO/IEC 7816-3/-4 cases 1 to 4, short and extended)
// and the status words the simulated card answers with.
#pragma once

#include <cstdint>
#include <variant>

#include "tools/cardsim/bytes.hpp"

namespace og::cardsim {

namespace sw {
inline constexpr uint16_t OK = 0x9000;
inline constexpr uint16_t WRONG_LENGTH = 0x6700;
inline constexpr uint16_t LAST_COMMAND_EXPECTED = 0x6883;
inline constexpr uint16_t SECURITY_STATUS = 0x6982;
inline constexpr uint16_t AUTH_BLOCKED = 0x6983;
inline constexpr uint16_t CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr uint16_t WRONG_DATA = 0x6A80;
inline constexpr uint16_t FUNC_NOT_SUPPORTED = 0x6A81;
inline constexpr uint16_t NOT_FOUND = 0x6A82;
inline constexpr uint16_t NOT_ENOUGH_MEMORY = 0x6A84;
inline constexpr uint16_t WRONG_P1P2 = 0x6A86;
inline constexpr uint16_t REF_NOT_FOUND = 0x6A88;
inline constexpr uint16_t INS_NOT_SUPPORTED = 0x6D00;
inline constexpr uint16_t CLA_NOT_SUPPORTED = 0x6E00;
inline constexpr uint16_t UNKNOWN = 0x6F00;
}  // namespace sw

struct CommandApdu {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  Bytes data;
  // Expected response length Ne: 0 when the command has no Le field, else 1..65536.
  uint32_t ne = 0;
  bool extended = false;  // the command used extended length fields

  bool chained() const { return (cla & 0x10) != 0; }
  uint16_t p1p2() const { return static_cast<uint16_t>(p1 << 8 | p2); }
};

// A well-formed command, or the status word that refuses a malformed one (always 6700).
using ParsedCommand = std::variant<CommandApdu, uint16_t>;
ParsedCommand parse_command(ByteView raw);

struct ResponseApdu {
  Bytes data;
  uint16_t sw = sw::OK;

  static ResponseApdu status(uint16_t word) { return ResponseApdu{{}, word}; }
  static ResponseApdu ok(Bytes body) { return ResponseApdu{std::move(body), sw::OK}; }
  Bytes serialize() const;
};

}  // namespace og::cardsim
