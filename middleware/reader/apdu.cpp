/*
 * Builds, parses and re-encodes ISO/IEC 7816-4 command APDUs and interprets card status words. The
 * constructors copy the data and call encode_lengths, which chooses short or extended Lc and Le
 * from the data size and expected length. serialize concatenates the stored fields, and parse
 * splits a wire form back into them. split_for_chaining serializes a command and, when it is
 * longer than 255 bytes, cuts its data into chained pieces. Status words go through ecard_status,
 * which folds SW1 families, then through error_code_from_status; error_from_status joins both into
 * a CardError.
 */
#include "middleware/reader/apdu.h"

#include <typeinfo>

namespace og {

namespace {

// Data over 255 bytes or Le over 256 forces extended Lc (00 hi lo), and Le then follows Lc's form.
// Example: 300 data bytes with le 256 give lc 00 01 2C and le 01 00.
void encode_lengths(APDU& a, uint16_t le) {
    size_t n = a.data.size();
    if (n > 0) {
        if (n > 255 || le > 256)
            a.lc = {0x00, uint8_t(n >> 8), uint8_t(n & 0xFF)};
        else
            a.lc = {uint8_t(n)};
    }
    if (le > 0) {
        // Le is short only when Lc is short or absent; 256 is written as 00.
        if (le <= 256 && a.lc.size() <= 1) {
            a.le = {uint8_t(le == 256 ? 0 : le)};
        } else {
            // Without Lc, an extended Le carries its own 00 marker: le 0x1000 alone gives 00 10
            // 00.
            if (a.lc.empty()) a.le.push_back(0x00);
            a.le.push_back(uint8_t(le >> 8));
            a.le.push_back(uint8_t(le & 0xFF));
        }
    }
}

} // namespace

APDU::APDU(uint8_t cla_, uint8_t ins_, uint8_t p1_, uint8_t p2_, std::span<const uint8_t> data_, uint16_t le_)
    : cla(cla_), ins(ins_), p1(p1_), p2(p2_), data(data_.begin(), data_.end()) {
    // Extended Lc has two length bytes, so 65535 data bytes is the limit.
    if (data.size() > 65535) throw std::bad_cast();
    encode_lengths(*this, le_);
}

APDU::APDU(uint8_t cla_, uint8_t ins_, uint8_t p1_, uint8_t p2_, const Bytes& data_, uint16_t le_)
    : APDU(cla_, ins_, p1_, p2_, std::span<const uint8_t>(data_), le_) {}

APDU APDU::parse(std::span<const uint8_t> raw) {
    APDU a;
    const size_t L = raw.size();
    // Fewer than four bytes give a default APDU: header zero, all fields empty.
    if (L < 4) return a;
    a.cla = raw[0];
    a.ins = raw[1];
    a.p1 = raw[2];
    a.p2 = raw[3];
    if (L == 4) return a;
    // Five bytes: the fifth is a short Le alone.
    if (L == 5) {
        a.le = {raw[4]};
        return a;
    }
    // Lengths are clamped to what is there: a short body never reads past the input.
    auto take = [&](size_t from, size_t n) {
        from = std::min(from, L);
        n = std::min(n, L - from);
        return Bytes(raw.begin() + from, raw.begin() + from + n);
    };
    // A nonzero fifth byte is a short Lc, and whatever follows the data, however long, becomes le.
    if (raw[4] != 0x00) {
        size_t n = raw[4];
        a.lc = {raw[4]};
        a.data = take(5, n);
        a.le = take(5 + n, L);
        return a;
    }
    // 00 followed by exactly two bytes is an extended Le alone.
    if (L == 7) {
        a.le = take(4, 3);
        return a;
    }
    // Extended Lc 00 hi lo; with a six-byte input only two of those bytes exist, so lc has size 2,
    // n is 0 and data and le stay empty.
    a.lc = take(4, 3);
    size_t n = a.lc.size() == 3 ? size_t(raw[5]) << 8 | raw[6] : 0;
    a.data = take(7, n);
    a.le = take(7 + n, L);
    return a;
}

Bytes APDU::serialize() const {
    Bytes out{cla, ins, p1, p2};
    out.insert(out.end(), lc.begin(), lc.end());
    // Data is written only after an Lc, so a wire form never carries data without its length.
    if (!lc.empty()) out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), le.begin(), le.end());
    return out;
}

// Bit 0x10 of CLA marks command chaining; clearing masks out that bit alone.
uint8_t set_chaining_bit(uint8_t cla) { return cla | 0x10; }
uint8_t clear_chaining_bit(uint8_t cla) { return cla & 0xEF; }

uint16_t decode_le(Bytes le) {
    if (le.empty()) return 0;
    if (le.size() == 1) return le[0] == 0 ? 256 : le[0];
    // The two- and three-byte Le forms both end in hi lo.
    return uint16_t(le[le.size() - 2] << 8 | le[le.size() - 1]);
}

// le 256 is encoded by the constructor as the single byte 00.
APDU get_response_apdu(uint8_t sw2) { return APDU(0x00, 0xC0, 0x00, 0x00, sw2 == 0 ? 256 : sw2); }

std::vector<APDU> split_for_chaining(const APDU& apdu) {
    Bytes wire = apdu.serialize();
    // Commands of at most 255 bytes come back as one command re-read from their own wire form.
    if (wire.size() <= 255) return {APDU::parse(wire)};
    std::vector<APDU> out;
    // Example: 600 data bytes give two pieces of 250 with the chaining bit, then a last one of
    // 100. With at most 250 data bytes the loop does not run, and the only result is the
    // constructor's encoding with the chaining bit cleared.
    constexpr size_t piece = 250;
    const size_t n = apdu.data.size();
    size_t pos = 0;
    // Every piece but the last goes with the chaining bit, Lc and Le 00.
    while (n - pos > piece) {
        APDU a;
        a.cla = set_chaining_bit(apdu.cla);
        a.ins = apdu.ins;
        a.p1 = apdu.p1;
        a.p2 = apdu.p2;
        a.lc = {uint8_t(piece)};
        a.data.assign(apdu.data.begin() + pos, apdu.data.begin() + pos + piece);
        a.le = {0x00};
        out.push_back(std::move(a));
        pos += piece;
    }
    // The last piece goes through the constructor, which picks short or extended lengths for the
    // remaining data and the original expected length.
    out.emplace_back(clear_chaining_bit(apdu.cla), apdu.ins, apdu.p1, apdu.p2,
                     std::span<const uint8_t>(apdu.data).subspan(pos), decode_le(apdu.le));
    return out;
}

std::string_view ecard_status_name(ECardStatus s) {
    switch (s) {
    case ECardStatus::ISO_MORE_DATA: return "ECardStatus::ISO_MORE_DATA";
    case ECardStatus::MORE_DATA: return "ECardStatus::MORE_DATA";
    case ECardStatus::EMV_MORE_DATA: return "ECardStatus::EMV_MORE_DATA";
    case ECardStatus::CM_LOCKED: return "ECardStatus::CM_LOCKED";
    case ECardStatus::PIN_REJECTED: return "ECardStatus::PIN_REJECTED";
    case ECardStatus::WRONG_LEN: return "ECardStatus::WRONG_LEN";
    case ECardStatus::PIN_UNINITIALIZED: return "ECardStatus::PIN_UNINITIALIZED";
    case ECardStatus::ERROR_ACCESS_SECDOM: return "ECardStatus::ERROR_ACCESS_SECDOM";
    case ECardStatus::PIN_LOCKED: return "ECardStatus::PIN_LOCKED";
    case ECardStatus::ERROR_ACCESS: return "ECardStatus::ERROR_ACCESS";
    case ECardStatus::WRAP_UNWRAP_FAILED: return "ECardStatus::WRAP_UNWRAP_FAILED";
    case ECardStatus::SM_OBJECTS_INCORRECT: return "ECardStatus::SM_OBJECTS_INCORRECT";
    case ECardStatus::INC_DATA: return "ECardStatus::INC_DATA";
    case ECardStatus::FUNCTION_NOT_SUPPORTED: return "ECardStatus::FUNCTION_NOT_SUPPORTED";
    case ECardStatus::OBJECT_NOT_FOUND: return "ECardStatus::OBJECT_NOT_FOUND";
    case ECardStatus::INSUFFICIENT_RESOURCE: return "ECardStatus::INSUFFICIENT_RESOURCE";
    case ECardStatus::INC_P1P2: return "ECardStatus::INC_P1P2";
    case ECardStatus::REFERENCE_NOT_FOUND: return "ECardStatus::REFERENCE_NOT_FOUND";
    case ECardStatus::UNKNOWN_APDU: return "ECardStatus::UNKNOWN_APDU";
    case ECardStatus::INCORRECT_CLA: return "ECardStatus::INCORRECT_CLA";
    case ECardStatus::UNKNOWN_ERROR: return "ECardStatus::UNKNOWN_ERROR";
    case ECardStatus::OK: return "ECardStatus::OK";
    }
    // Words with no named value give an empty name, so the CardStatus formatter prints nothing for
    // them.
    return {};
}

ECardStatus ecard_status(CardStatus s) {
    // An already folded one-byte value has SW1 0 and passes unchanged.
    switch (s.sw >> 8 & 0xFF) {
    case 0x61: return ECardStatus::ISO_MORE_DATA;
    case 0x63: return ECardStatus::PIN_REJECTED;
    case 0x6C: return ECardStatus::EMV_MORE_DATA;
    // Example: 0x63C2 folds to PIN_REJECTED, 0x6A82 stays OBJECT_NOT_FOUND, and an unnamed word
    // such as 0x6B00 is cast through as it is.
    default: return static_cast<ECardStatus>(s.sw);
    }
}

Error::Code error_code_from_status(ECardStatus folded) {
    using C = Error::Code;
    switch (folded) {
    case ECardStatus::OK: return C::OK;
    case ECardStatus::PIN_REJECTED:
    case ECardStatus::CM_LOCKED:
    case ECardStatus::ERROR_ACCESS_SECDOM:
    case ECardStatus::PIN_LOCKED:
    case ECardStatus::ERROR_ACCESS: return C::ACCESS_DENIED;
    case ECardStatus::WRAP_UNWRAP_FAILED:
    case ECardStatus::INC_DATA:
    case ECardStatus::INC_P1P2: return C::INVALID_DATA;
    case ECardStatus::PIN_UNINITIALIZED:
    case ECardStatus::OBJECT_NOT_FOUND:
    case ECardStatus::REFERENCE_NOT_FOUND: return C::NOT_FOUND;
    case ECardStatus::SM_OBJECTS_INCORRECT:
    case ECardStatus::UNKNOWN_ERROR: return C::COMMUNICATION_ERROR;
    case ECardStatus::FUNCTION_NOT_SUPPORTED: return C::UNSUPPORTED;
    case ECardStatus::INSUFFICIENT_RESOURCE: return C::INSUFFICIENT_RESOURCE;
    // Everything else, such as WRONG_LEN, UNKNOWN_APDU, INCORRECT_CLA, the more-data values and
    // unnamed words, maps to INTERNAL_ERROR.
    default: return C::INTERNAL_ERROR;
    }
}

CardError error_from_status(CardStatus s) {
    // The code comes from the folded word, the message names it through the CardStatus formatter,
    // and the stored status keeps the word unfolded.
    return CardError(error_code_from_status(ecard_status(s)),
                     fmt::format("Got an Error Response from the card: {}", s), s);
}

} // namespace og
