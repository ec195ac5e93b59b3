#pragma once
// The byte formats and commands of the Tessarine card family that every card class of the
// family shares: the access-control applet's commands, two PIV commands only these cards
// know, the numbered-item bundles the family keeps object properties in, and the encoding
// of RSA private-key components for PUT KEY.

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/compression.h"
#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/cards/tessarine_formats.h"
#include "middleware/reader/apdu.h"

namespace og::tessarine {

// AID of the access-control applet.
inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};

// --- access-control applet commands ---
APDU ACA_CHANGE_REFERENCE_DATA(uint8_t key_reference, const Bytes& data);
APDU ACA_EXTERNAL_AUTHENTICATE(const Bytes& response);
APDU ACA_GET_CHALLENGE();
APDU ACA_LOGOUT();
APDU ACA_RESET_CARD();
APDU ACA_VERIFY_STATUS();
APDU ACA_VERIFY(const Bytes& encoded_pin);
// --- PIV applet commands of the family ---
// PUT KEY with an empty key: removes the key pair of the reference.
APDU PUT_KEY_EMPTY(uint8_t key_reference);
// The read form of GENERATE ASYMMETRIC KEY PAIR: the public key of the existing pair.
APDU GET_PUBLIC_KEY(uint8_t key_reference, uint8_t algorithm);

// --- properties bundles: items of (u32 LE key, u32 LE length, value) ---
enum class PropertyBundleCompression : uint32_t { UNCOMPRESSED = 0, MARKER = 1 };
enum class ObjectBundleProperty : uint32_t { LABEL = 3, DER_CERTIFICATE = 17 };

using PropertyBundle = std::unordered_map<uint32_t, Bytes>;

// One item of a bundle as stored: the key and the value's length (u32 little-endian
// each), then the value. Items follow each other without gap or count.
struct PropertyBundleItem {
    static constexpr size_t HEADER_SIZE = 8;
    uint32_t key = 0;
    Bytes value;

    void append_to(Bytes& out) const;
};

// Inflated bytes that the bundles of one card answer may take together; `exceeded` is set
// once a bundle would pass what is left. Every attempt is charged with what it produced,
// whether it succeeded or not, so bundles that fail late cost no more than ones that succeed.
struct InflateBudget {
    size_t left = MAX_DECOMPRESSED_SIZE;
    bool exceeded = false;
    size_t attempts = 0;
    size_t produced = 0;

    void charge(size_t bytes) {
        ++attempts;
        produced += bytes;
        left -= std::min(left, bytes);
    }
};

// Never fails: what cannot be read is logged and left out. With a budget, a compressed
// bundle inflates only within what is left of it and is charged with what the attempt
// produced, whether it succeeded or not; once the budget is exceeded nothing more inflates.
PropertyBundle parse_properties_bundle(const Bytes& bundle, PropertyBundleCompression mode,
                                       InflateBudget* budget = nullptr);
Bytes pack_properties_bundle(const PropertyBundle& items, PropertyBundleCompression mode);
Bytes update_properties_bundle(const Bytes& bundle, const std::unordered_map<ObjectBundleProperty, Bytes>& changes,
                               PropertyBundleCompression mode);
// The certificate item (when not empty) before the label item.
Bytes pack_certificate_bundle(const Bytes& der_certificate, const std::string& label, PropertyBundleCompression mode);

// DER length bytes; empty above 65535.
Bytes encode_der_length(size_t length);

std::string_view enum_name(PropertyBundleCompression c);

} // namespace og::tessarine

template <>
struct fmt::formatter<og::tessarine::PropertyBundleCompression> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(og::tessarine::PropertyBundleCompression c, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", og::tessarine::enum_name(c));
    }
};
