#pragma once
// Command APDUs (ISO/IEC 7816-4 short and extended length encoding, command chaining,
// GET RESPONSE) and card status words with their mapping to errors.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/logtext.h"

namespace og {

class APDU {
public:
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    Bytes lc;   // encoded Lc: empty, 1 byte, or 00 hi lo
    Bytes data; // command data
    Bytes le;   // encoded Le: empty, 1 byte, hi lo, or 00 hi lo

    APDU() = default;
    // le: expected length, 0 = no Le field, 256 = up to 256 bytes.
    // More than 65535 data bytes throw std::bad_cast.
    APDU(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, uint16_t le);
    APDU(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, std::span<const uint8_t> data, uint16_t le);
    APDU(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint16_t le = 0)
        : APDU(cla, ins, p1, p2, std::span<const uint8_t>(), le) {}

    // Reads a command in wire form back into its fields.
    static APDU parse(std::span<const uint8_t> raw);
    // The wire form: header, lc, data (when lc is present), le.
    Bytes serialize() const;

    bool operator==(const APDU&) const = default;
};

uint8_t set_chaining_bit(uint8_t cla);
uint8_t clear_chaining_bit(uint8_t cla);
// Expected length of an encoded Le field: empty 0, one byte (00 = 256), else the last two bytes.
uint16_t decode_le(Bytes le);
// GET RESPONSE 00 C0 00 00 asking for sw2 bytes (256 when sw2 is 0).
APDU get_response_apdu(uint8_t sw2);
// A command whose encoding exceeds 255 bytes, cut into pieces of 250 data bytes with the
// chaining bit set on all but the last.
std::vector<APDU> split_for_chaining(const APDU& apdu);

// Named status values; the one-byte values stand for a whole SW1 family.
enum class ECardStatus : uint32_t {
    ISO_MORE_DATA = 0x61,
    MORE_DATA = 0x63,
    EMV_MORE_DATA = 0x6C,
    CM_LOCKED = 0x6283,
    PIN_REJECTED = 0x6300,
    WRONG_LEN = 0x6700,
    PIN_UNINITIALIZED = 0x6981,
    ERROR_ACCESS_SECDOM = 0x6982,
    PIN_LOCKED = 0x6983,
    ERROR_ACCESS = 0x6985,
    WRAP_UNWRAP_FAILED = 0x6987,
    SM_OBJECTS_INCORRECT = 0x6988,
    INC_DATA = 0x6A80,
    FUNCTION_NOT_SUPPORTED = 0x6A81,
    OBJECT_NOT_FOUND = 0x6A82,
    INSUFFICIENT_RESOURCE = 0x6A84,
    INC_P1P2 = 0x6A86,
    REFERENCE_NOT_FOUND = 0x6A88,
    UNKNOWN_APDU = 0x6D00,
    INCORRECT_CLA = 0x6E00,
    UNKNOWN_ERROR = 0x6F00,
    OK = 0x9000,
};
std::string_view ecard_status_name(ECardStatus s);
inline std::string_view enum_name(ECardStatus s) { return ecard_status_name(s); }

// The status word of a card answer: SW1 * 256 + SW2.
struct CardStatus {
    uint32_t sw = 0x9000;
    constexpr CardStatus() = default;
    constexpr explicit CardStatus(uint32_t word) : sw(word) {}
    constexpr CardStatus(uint8_t sw1, uint8_t sw2) : sw(uint32_t(sw1) << 8 | sw2) {}
    constexpr uint8_t sw1() const { return uint8_t(sw >> 8); }
    constexpr uint8_t sw2() const { return uint8_t(sw); }
    constexpr bool ok() const { return sw == 0x9000; }
    bool operator==(const CardStatus&) const = default;
};

// Folds 61xx to 0x61, 63xx to 0x6300 and 6Cxx to 0x6C; every other word is kept.
ECardStatus ecard_status(CardStatus s);
Error::Code error_code_from_status(ECardStatus folded);

// The error of card-level operations: an Error plus the status word of the card's answer
// (9000 when no answer applies). The reader class names it SCReader::Error.
struct CardError : Error {
    CardStatus status;
    CardError() = default;
    explicit CardError(Error::Code c) : Error(c) {}
    CardError(Error::Code c, std::string msg, CardStatus st = CardStatus()) : Error(c, std::move(msg)), status(st) {}
    explicit CardError(const Error& e) : Error(e) {}
};

// "Got an Error Response from the card: {name}", code by table, the word as received.
CardError error_from_status(CardStatus s);

} // namespace og

template <>
struct fmt::formatter<og::APDU> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::APDU& a, Ctx& ctx) const {
        auto s = fmt::format("APDU(cla=0x{:x}, ins=0x{:x}, p1=0x{:x}, p2=0x{:x}, lc={}, data={}, le={})", a.cla, a.ins,
                             a.p1, a.p2, a.lc, a.data, a.le);
        return fmt::formatter<std::string_view>::format(s, ctx);
    }
};

template <>
struct fmt::formatter<og::CardStatus> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(og::CardStatus s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::ecard_status_name(og::ecard_status(s)), ctx);
    }
};
