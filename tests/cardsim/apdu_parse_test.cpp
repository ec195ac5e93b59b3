// How the simulated card reads the length fields of command APDUs.
#include <gtest/gtest.h>

#include "tools/cardsim/apdu.hpp"

namespace og::cardsim {
namespace {

// One expected parse result. data_size is the length of the command body, ne is the number of
// bytes the command asks for back, and extended tells whether the lengths used the three-byte form
// with a leading 00 marker.
struct ParseCase {
  const char* name;
  const char* hex;
  size_t data_size;
  uint32_t ne;
  bool extended;
};

TEST(CardsimApduParse, WellFormedCases) {
  // The cases follow the ISO 7816-4 length forms. A short Le of 00 means 256, and an extended Le
  // of 0000 means 65536. For example, "00CA9F7F00012C" is a header, a 00 marker, then 012C = 300
  // as Le with no body. In the last case, 000A gives an extended Lc of 10, ten data bytes follow,
  // and 012C gives Le 300.
  const ParseCase cases[] = {
      {"case 1", "00A40400", 0, 0, false},
      {"case 2 short", "00CA9F7F10", 0, 16, false},
      {"case 2 short Le 00 = 256", "00CA9F7F00", 0, 256, false},
      {"case 3 short", "002000800831323334353637FF", 8, 0, false},
      {"case 4 short", "00A4040007A000000003000000", 7, 256, false},
      {"case 2 extended", "00CA9F7F00012C", 0, 300, true},
      {"case 2 extended 0000 = 65536", "00CA9F7F000000", 0, 65536, true},
      {"case 3 extended", "00DB3FFF000003AABBCC", 3, 0, true},
      {"case 4 extended Le 01 00", "0087079A000003AABBCC0100", 3, 256, true},
      {"case 4 extended, short data and Le 300", "0087079A00000AAABBCCDDEEFF00112233012C", 10, 300, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // parse_command returns a variant: either the parsed CommandApdu or a uint16_t status word.
    auto parsed = parse_command(*from_hex(c.hex));
    ASSERT_TRUE(std::holds_alternative<CommandApdu>(parsed));
    const auto& cmd = std::get<CommandApdu>(parsed);
    EXPECT_EQ(cmd.data.size(), c.data_size);
    EXPECT_EQ(cmd.ne, c.ne);
    EXPECT_EQ(cmd.extended, c.extended);
  }
}

// Each input's declared lengths disagree with the bytes present. An extended Le needs two bytes,
// so the single byte left after an extended Lc of 2 cannot be read as Le.
TEST(CardsimApduParse, MalformedLengthsAnswer6700) {
  for (const char* hex : {"", "00A404", "00A404000000" /* extended marker without length */,
                          "00A4040005A0000000" /* Lc 5, 4 bytes follow */,
                          "00A4040002A0000000AA" /* Lc 2, 2 bytes too many */,
                          "00DB3FFF000000AABB" /* extended Lc 0 */, "00DB3FFF000005AABBCC" /* short body */,
                          "00DB3FFF000002AABBCC" /* extended Lc with a 1-byte tail */}) {
    SCOPED_TRACE(hex);
    auto parsed = parse_command(*from_hex(hex));
    // A malformed command comes back as the status-word alternative rather than a CommandApdu, so
    // the card can answer 6700 instead of failing.
    ASSERT_TRUE(std::holds_alternative<uint16_t>(parsed));
    EXPECT_EQ(std::get<uint16_t>(parsed), sw::WRONG_LENGTH);
  }
}

}  // namespace
}  // namespace og::cardsim
