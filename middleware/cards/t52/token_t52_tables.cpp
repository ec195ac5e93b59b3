// T52Card constant tables: object names, the slot each certificate and key belongs to,
// and the access-rule codes that a PIN or the XAUTH key satisfies.

#include <array>

#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

// Each group holds sixteen consecutive values and starts where the one before ends, so the seven
// groups fill 3..114 without gaps (3 + 7 × 16 = 115) and leave 115 and 116 for the two containers.
constexpr int GROUP = 16;
constexpr int GENERIC_CERT_1 = 3;
constexpr int CA_CERT_1 = 19;
constexpr int GENERIC_PRIVATE_KEY_1 = 35;
constexpr int GENERIC_PUBLIC_KEY_1 = 51;
constexpr int CA_PUBLIC_KEY_1 = 67;
constexpr int GENERIC_SLOT_1 = 83;
constexpr int CA_SLOT_1 = 99;

// The names of 0..116, built once: each group of sixteen is numbered 1 to 16.
const std::array<std::string, 117>& object_names() {
    // The lambda runs once, at the first call; the array is static, so the string_views handed out
    // by t52_object_name stay valid for the rest of the program.
    static const std::array<std::string, 117> names = [] {
        std::array<std::string, 117> n;
        n[0] = "Object::APPLICATION_PIN";
        n[1] = "Object::UNBLOCKING_PIN";
        n[2] = "Object::ADMINISTRATION_KEY";
        const std::pair<int, const char*> groups[] = {
            {GENERIC_CERT_1, "GENERIC_CERT_"},           {CA_CERT_1, "CA_CERT_"},
            {GENERIC_PRIVATE_KEY_1, "GENERIC_PRIVATE_KEY_"}, {GENERIC_PUBLIC_KEY_1, "GENERIC_PUBLIC_KEY_"},
            {CA_PUBLIC_KEY_1, "CA_PUBLIC_KEY_"},         {GENERIC_SLOT_1, "GENERIC_SLOT_"},
            {CA_SLOT_1, "CA_SLOT_"},
        };
        // Value first + i gets the group prefix and the number i + 1: value 20 is CA_CERT_1's
        // start 19 plus 1, so it is named Object::CA_CERT_2.
        for (const auto& [first, prefix] : groups)
            for (int i = 0; i < GROUP; ++i) n[first + i] = fmt::format("Object::{}{}", prefix, i + 1);
        n[115] = "Object::CACHE_FRESHNESS_CONTAINER";
        n[116] = "Object::PUK_CONTAINER";
        return n;
    }();
    return names;
}

} // namespace

std::string_view t52_object_name(int value) {
    // Negative values and values above 116 give an empty view instead of reading outside the
    // array.
    if (value < 0 || value > 116) return {};
    return object_names()[size_t(value)];
}

std::string_view enum_name(T52Card::Object o) { return t52_object_name(static_cast<int>(o)); }

std::string_view pki_buffer_name(uint8_t tag) {
    switch (tag) {
    case 0x64: return "PKI_BUFFER::PRIVKEY_PROPERTY";
    case 0x67: return "PKI_BUFFER::CERT_PROPERTY";
    case 0x68: return "PKI_BUFFER::ORVANE_PUBLIC_KEY";
    case 0x69: return "PKI_BUFFER::PUBKEY_PROPERTY";
    case 0x70: return "PKI_BUFFER::DER_X509";
    case 0x71: return "PKI_BUFFER::INFO";
    case 0x72: return "PKI_BUFFER::MSCUID";
    // Any tag not listed gives an empty view.
    default: return {};
    }
}

std::string_view enum_name(T52Card::PKI_BUFFER b) { return pki_buffer_name(static_cast<uint8_t>(b)); }

// Maps every certificate, key and slot value to the slot value of the same index in its family:
// GENERIC_PRIVATE_KEY value 36 (index 1) maps to GENERIC_SLOT value 84, CA_CERT value 20 maps to
// CA_SLOT value 100, and each slot maps to itself.
const std::unordered_map<int32_t, int32_t> RELATED_OBJECTS = [] {
    std::unordered_map<int32_t, int32_t> m;
    for (int i = 0; i < GROUP; ++i) {
        for (int first : {GENERIC_CERT_1, GENERIC_PRIVATE_KEY_1, GENERIC_PUBLIC_KEY_1, GENERIC_SLOT_1})
            m[first + i] = GENERIC_SLOT_1 + i;
        for (int first : {CA_CERT_1, CA_PUBLIC_KEY_1, CA_SLOT_1}) m[first + i] = CA_SLOT_1 + i;
    }
    return m;
}();

namespace {
const Bytes ACA_PIN{0x00, 0x1E, 0x01, 0x00};
const Bytes ACA_PIN_ALWAYS{0x00, 0x3E, 0x01, 0x01, 0x00};
const Bytes XAUTH_1{0x00, 0x1D, 0x01, 0x00};
const Bytes XAUTH_1_OR_PIN{0x00, 0x9D, 0x01, 0x1E, 0x01, 0x00};
} // namespace

// Log names for the four rule codes, keyed by their exact bytes; a code with any other bytes has
// no entry.
const std::unordered_map<Bytes, std::string, asn1::BytesHash> ACR_NAMES{
    {ACA_PIN, "ACA PIN"},
    {ACA_PIN_ALWAYS, "ACA PIN Always"},
    {XAUTH_1, "XAUTH #1"},
    {XAUTH_1_OR_PIN, "XAUTH #1 or PIN"},
};
// XAUTH_1_OR_PIN is in both sets, so a rule that takes either credential is counted as met by a
// PIN and also by the XAUTH key.
const std::set<Bytes> PIN_ACRS{ACA_PIN, ACA_PIN_ALWAYS, XAUTH_1_OR_PIN};
const std::set<Bytes> XAUTH_ACRS{XAUTH_1, XAUTH_1_OR_PIN};
const std::set<Bytes> CA_DATA_OIDS{{0x02, 0xF9}, {0x02, 0xFA}, {0x02, 0xFB}};

} // namespace og
