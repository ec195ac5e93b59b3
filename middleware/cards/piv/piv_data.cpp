// The PIV data objects the module reads and writes, and the PIN format of VERIFY.

#include "middleware/cards/piv/piv.h"

#include <cctype>
#include <climits>
#include <stdexcept>

#include "common/exception.h"
#include "common/logging.h"
#include "common/uuid.h"

namespace og::piv {

namespace {

// CHUID element tags; parse reads and encode writes only these five.
const Bytes TAG_FASCN{0x30};
const Bytes TAG_GUID{0x34};
const Bytes TAG_EXPIRY{0x35};
const Bytes TAG_CARDHOLDER_UUID{0x36};
const Bytes TAG_SIGNATURE{0x3E};
// Application property template tags: 61 wraps the AID 4F, the label 50 and the algorithm list AC,
// whose 80 elements each name one algorithm.
const Bytes TAG_APP_TEMPLATE{0x61};
const Bytes TAG_AID{0x4F};
const Bytes TAG_LABEL{0x50};
const Bytes TAG_ALGORITHMS{0xAC};
const Bytes TAG_ALGORITHM{0x80};
// PIN usage policy inside the discovery object: exactly two bytes, read big-endian.
const Bytes TAG_PIN_POLICY{0x5F, 0x2F};
// Public key template of the GENERATE answer: 81 modulus and 82 exponent for RSA, 86 point for
// ECC.
const Bytes TAG_PUBLIC_KEY_TEMPLATE{0x7F, 0x49};
const Bytes TAG_MODULUS{0x81};
const Bytes TAG_EXPONENT{0x82};
const Bytes TAG_POINT{0x86};

// A decimal number read by the rules of the standard library's string-to-int: leading
// blanks and one sign allowed, reading stops at the first non-digit, no digit at all is
// an error. The texts are our own, so they read the same with every library.
int to_int(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t first_digit = i;
    long long value = 0;
    // The loop stops as soon as the value exceeds INT_MAX + 1, so long long never overflows on
    // long digit strings. INT_MAX + 1 itself is still allowed, because with a minus sign it
    // becomes INT_MIN.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) throw std::out_of_range("stoi argument out of range");
    }
    // Text with no digit after the blanks and the sign throws invalid_argument, for example " -"
    // or "ab".
    if (i == first_digit) throw std::invalid_argument("invalid stoi argument");
    if (negative) value = -value;
    // INT_MAX + 1 without a minus sign passes the loop check but fails here, while with a minus
    // sign it is accepted as INT_MIN.
    if (value > INT_MAX || value < INT_MIN) throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(value);
}

// Copies n bytes starting at from as characters; the caller must keep from + n within the buffer.
std::string text_of(const Bytes& b, size_t from, size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Writes the date as eight ASCII digits, year zero-padded to four and month and day to two each,
// the layout parse reads back.
Bytes date_digits(const Date& d) {
    const auto s = fmt::format("{:04}{:02}{:02}", d.year, unsigned(d.month), unsigned(d.day));
    return Bytes(s.begin(), s.end());
}

// UUID text of exactly 16 bytes; og::Exception for any other length.
std::string uuid_text(const Bytes& b) { return parse_uuid(b); }

} // namespace

Ret<Bytes> DataModel::CHUID::encode() const {
    // Both UUIDs are converted before anything is encoded, so an invalid guid, or a cardholder
    // UUID that is present but invalid, returns INVALID_DATA with no partial output.
    const auto guid_bytes = uuid_from_string(guid);
    const auto holder_bytes = cardholder_uuid ? uuid_from_string(*cardholder_uuid) : std::nullopt;
    if (!guid_bytes || (cardholder_uuid && !holder_bytes))
        return Error(Error::Code::INVALID_DATA, fmt::format("Invalid guid ({}) or uuid ({})", std::optional<std::string>(guid), cardholder_uuid));
    asn1::DERTLVMap map;
    if (fascn) map.set(TAG_FASCN, *fascn);
    map.set(TAG_GUID, Bytes(guid_bytes->begin(), guid_bytes->end()));
    if (signature) map.set(TAG_SIGNATURE, *signature);
    if (holder_bytes) map.set(TAG_CARDHOLDER_UUID, Bytes(holder_bytes->begin(), holder_bytes->end()));
    if (expiry) map.set(TAG_EXPIRY, date_digits(*expiry));
    return map.encode();
}

Ret<DataModel::CHUID> DataModel::CHUID::parse(const Bytes& buf) {
    OG_FUNC(log::MIDDLEWARE, buf);
    // Undecodable bytes return INVALID_DATA carrying the decoder's message rather than throwing.
    auto decoded = asn1::DERTLVMap::parse(buf);
    if (!decoded) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing CHUID: {}", decoded.error().message);
        return Error(Error::Code::INVALID_DATA, decoded.error().message);
    }
    const auto& map = *decoded;
    CHUID chuid;
    chuid.fascn = map.get(TAG_FASCN);
    const auto guid = map.get(TAG_GUID);
    // The GUID element is required and must be 16 bytes, which is why uuid_text below cannot throw
    // outside the try block.
    if (!guid || guid->size() != 16) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "CHUID without a 16-byte GUID");
        return Error(Error::Code::INVALID_DATA, "CHUID without a 16-byte GUID");
    }
    chuid.guid = uuid_text(*guid);
    chuid.signature = map.get(TAG_SIGNATURE);
    try {
        // The cardholder UUID is not length-checked first, so any length other than 16 throws here
        // and is caught below.
        if (auto holder = map.get(TAG_CARDHOLDER_UUID)) chuid.cardholder_uuid = uuid_text(*holder);
        // An expiry of any length but eight is ignored without error, leaving expiry empty.
        if (auto date = map.get(TAG_EXPIRY); date && date->size() == 8) {
            Date d;
            // to_int stops at the first non-digit, so "20a0" reads as year 20; only a field with
            // no leading digit throws.
            d.year = static_cast<int16_t>(to_int(text_of(*date, 0, 4)));
            d.month = static_cast<uint8_t>(to_int(text_of(*date, 4, 2)));
            d.day = static_cast<uint8_t>(to_int(text_of(*date, 6, 2)));
            chuid.expiry = d;
        }
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing CHUID expiry data or cardholder uuid field: {}", e.what());
        return Error(Error::Code::INVALID_DATA, fmt::format("Invalid expiry data or cardholder uuid field: {}: ", e.what()));
    }
    return chuid;
}

Ret<AppPropertyTemplate> parse_app_properties(const Bytes& buf) {
    OG_FUNC(log::MIDDLEWARE, buf);
    try {
        // A decoding error or a missing required element throws inside this block and becomes
        // INVALID_DATA with the exception text.
        const asn1::DERTLVMap outer(buf);
        const asn1::DERTLVMap tmpl = outer.nested_map(TAG_APP_TEMPLATE);
        AppPropertyTemplate props;
        // The algorithm list is optional; when it is present it starts empty and collects the
        // value of each 80 element, skipping any other tag.
        if (auto algs = tmpl.get(TAG_ALGORITHMS)) {
            props.algorithms.emplace();
            for (asn1::TLVIterator it(algs->begin(), algs->end()), end(algs->end(), algs->end()); !(it == end); ++it) {
                auto e = *it;
                if (e.tag == TAG_ALGORITHM) props.algorithms->push_back(e.value);
            }
        }
        // The AID is required and at throws when it is missing, whereas a missing label just
        // leaves label empty.
        props.aid = tmpl.at(TAG_AID);
        props.label = tmpl.get(TAG_LABEL);
        return props;
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, e.what());
    }
}

Ret<DiscoveryTemplate> parse_discovery_object(const Bytes& buf) {
    OG_FUNC(log::MIDDLEWARE, buf);
    std::optional<asn1::DERTLVMap> decoded;
    try {
        // Only og::Exception from decoding is caught here; other exception types reach the caller.
        decoded.emplace(buf);
    } catch (const Exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid Discovery Object Template: {}", e.what());
        return Error(Error::Code::INVALID_DATA, e.what());
    }
    const auto policy = decoded->get(TAG_PIN_POLICY);
    // A policy of the wrong length is reported before the missing-element check, so it gets its
    // own message.
    if (policy && policy->size() != 2) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid Discovery Object Template: policy bytes has size {}", policy->size());
        return Error(Error::Code::INVALID_DATA, "Invalid Discovery Object Template: invalid PIN policy length.");
    }
    const auto aid = decoded->get(TAG_AID);
    if (!policy || !aid) {
        constexpr std::string_view text = "Invalid Discovery Object Template: missing AID (0x4F) or POLICY (0x5F2F) tag.";
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::string(text));
    }
    DiscoveryTemplate d;
    d.aid = *aid;
    // The two policy bytes are big-endian, for example 40 10 gives 0x4010.
    d.pin_usage_policy = static_cast<uint16_t>((*policy)[0] << 8 | (*policy)[1]);
    return d;
}

PublicKeyData parse_public_key(const Bytes& response) {
    OG_FUNC(log::MIDDLEWARE, response);
    asn1::DERTLVMap map(response);
    // The 7F49 wrapper is optional, so both a bare element list and the full GENERATE answer are
    // read.
    if (map.contains(TAG_PUBLIC_KEY_TEMPLATE)) map = map.nested_map(TAG_PUBLIC_KEY_TEMPLATE);
    // A modulus selects RSA, and then the exponent must also be present; without a modulus the
    // answer must carry a point.
    if (map.contains(TAG_MODULUS)) return RSAPublicKey{map.at(TAG_MODULUS), map.at(TAG_EXPONENT)};
    return ECCPublicKey{map.at(TAG_POINT)};
}

Ret<Bytes, Role::ValidationError> pad_and_validate_pin(const Bytes& pin, const uint8_t spec) {
    OG_FUNC_MASKED(log::MIDDLEWARE, og::log::impl::masked, spec);
    using VE = Role::ValidationError;
    // The rules are checked in the order 8, 4, 2, 1 and the first failure is reported; with spec 0
    // any PIN passes. For example, spec 9 with PIN "12a4" fails as too short before the digit rule
    // is reached.
    if ((spec & 8) && pin.size() < 6) return VE(fmt::format("too short: {} (min 6 bytes allowed)", pin.size()));
    if ((spec & 4) && pin.size() > 8) return VE(fmt::format("too long: {} (max 8 bytes allowed)", pin.size()));
    if ((spec & 2) && pin.size() != 8) return VE(fmt::format("invalid length: {} (must be 8 bytes)", pin.size()));
    if (spec & 1)
        for (uint8_t c : pin)
            if (c < '0' || c > '9')
                return VE(fmt::format("invalid character: '{}' (only numbers allowed)", static_cast<char>(c)));
    Bytes padded = pin;
    // A PIN shorter than 8 bytes is padded with FF, so "123456" becomes 31 32 33 34 35 36 FF FF. A
    // longer PIN, possible when bits 4 and 2 are clear, is passed on unchanged.
    if (padded.size() < 8) padded.resize(8, 0xFF);
    return padded;
}

} // namespace og::piv
