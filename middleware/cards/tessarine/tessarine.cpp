// The family's commands, the numbered-item bundles and the DER length of key records.

#include "middleware/cards/tessarine/tessarine.h"

#include "common/compression.h"
#include "common/logging.h"

namespace og::tessarine {

APDU ACA_CHANGE_REFERENCE_DATA(uint8_t key_reference, const Bytes& data) {
    return APDU(0x80, 0x24, 0x80, key_reference, data, 256);
}
APDU ACA_EXTERNAL_AUTHENTICATE(const Bytes& response) { return APDU(0x00, 0x82, 0x00, 0x01, response, 0); }
APDU ACA_GET_CHALLENGE() { return APDU(0x80, 0x84, 0x00, 0x01, 256); }
APDU ACA_LOGOUT() { return APDU(0x00, 0x5A, 0x00, 0x00); }
APDU ACA_RESET_CARD() { return APDU(0x00, 0x38, 0x00, 0x00); }
// This is the dataless form of ACA_VERIFY: the same header with no PIN bytes.
APDU ACA_VERIFY_STATUS() { return APDU(0x00, 0x20, 0x00, 0x00); }
APDU ACA_VERIFY(const Bytes& encoded_pin) { return APDU(0x00, 0x20, 0x00, 0x00, encoded_pin, 256); }
APDU PUT_KEY_EMPTY(uint8_t key_reference) {
    return APDU(0x80, 0xD8, 0x00, key_reference, Bytes{0x00, 0x00, 0x00, 0x00}, 0);
}
APDU GET_PUBLIC_KEY(uint8_t key_reference, uint8_t algorithm) {
    return APDU(0x00, 0x47, 0x01, key_reference, Bytes{0x80, 0x01, algorithm}, 256);
}

namespace {

// Little-endian: 0x11223344 is appended as 44 33 22 11.
void put_u32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads the four bytes at `at` as little-endian, the inverse of put_u32; the caller must make sure
// at + 4 <= in.size().
uint32_t get_u32(const Bytes& in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
}


// Only MARKER mode adds a frame: a 0x01 byte and the zlib data when that is strictly shorter than
// the raw items, otherwise a 0x00 byte and the raw items. Example: 10 raw bytes that compress to
// 18 go out as 11 bytes, 00 followed by the raw ten. UNCOMPRESSED returns the items with no marker
// byte.
Bytes frame(Bytes items, PropertyBundleCompression mode) {
    if (mode != PropertyBundleCompression::MARKER) return items;
    Bytes compressed = zlib_compress(items);
    Bytes out;
    if (compressed.size() < items.size()) {
        out.push_back(0x01);
        out.insert(out.end(), compressed.begin(), compressed.end());
    } else {
        out.push_back(0x00);
        out.insert(out.end(), items.begin(), items.end());
    }
    return out;
}

} // namespace

// Example: key 3 with value "ab" gives 03 00 00 00 02 00 00 00 61 62.
void PropertyBundleItem::append_to(Bytes& out) const {
    put_u32(out, key);
    put_u32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

PropertyBundle parse_properties_bundle(const Bytes& bundle, PropertyBundleCompression mode, InflateBudget* budget) {
    PropertyBundle items;
    // Fewer than two bytes can hold no item in either mode (at most a marker on its own), so the
    // result is an empty bundle.
    if (bundle.size() < 2) return items;
    Bytes data;
    if (mode == PropertyBundleCompression::MARKER) {
        Bytes rest(bundle.begin() + 1, bundle.end());
        // Any nonzero marker byte means compressed, not only 0x01.
        if (bundle[0] != 0) {
            // A budget already spent inflates nothing more.
            if (budget && budget->exceeded) return items;
            size_t produced = 0;
            // budget->left caps this bundle's inflated size, and `produced` reports how far the
            // attempt got even when it fails.
            auto inflated = budget ? decompress_within(rest, budget->left, &produced) : decompress(rest);
            // The charge is made before the result is checked, so a failed attempt counts against
            // the budget too.
            if (budget) budget->charge(produced);
            if (!inflated) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error decompressing object properties: {}", inflated.error());
                // Only a resource error marks the budget as exceeded; any other inflate failure
                // drops just this bundle.
                if (budget && inflated.error().code == Error::Code::INSUFFICIENT_RESOURCE) budget->exceeded = true;
                return items;
            }
            data = std::move(*inflated);
        } else {
            data = std::move(rest);
        }
    } else {
        data = bundle;
    }
    size_t p = 0;
    const size_t e = data.size();
    // Written as e - p so the subtraction cannot wrap: p only advances after a check that it stays
    // within e.
    while (e - p >= PropertyBundleItem::HEADER_SIZE) {
        const uint32_t key = get_u32(data, p);
        const uint32_t n = get_u32(data, p + 4);
        p += PropertyBundleItem::HEADER_SIZE;
        // An item whose stated length runs past the data ends parsing, and the items read before
        // it are kept.
        if (e - p < n) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing object properties: invalid item size {}", n);
            break;
        }
        // When a key repeats, the value of its last item wins.
        items[key] = Bytes(data.begin() + static_cast<std::ptrdiff_t>(p), data.begin() + static_cast<std::ptrdiff_t>(p + n));
        p += n;
    }
    // Trailing bytes, whether too short for a header or left behind by a bad length, are only
    // logged.
    if (p != e) OG_LOG(log::MIDDLEWARE, L_INFO, "Error parsing object properties: extra {} bytes at the end", e - p);
    return items;
}

Bytes pack_properties_bundle(const PropertyBundle& items, PropertyBundleCompression mode) {
    Bytes raw;
    // Items come out in the unordered_map's iteration order, which need not match the order in
    // which they were parsed.
    for (const auto& [key, value] : items) PropertyBundleItem{key, value}.append_to(raw);
    return frame(std::move(raw), mode);
}

Bytes update_properties_bundle(const Bytes& bundle, const std::unordered_map<ObjectBundleProperty, Bytes>& changes,
                               PropertyBundleCompression mode) {
    OG_FUNC(log::MIDDLEWARE);
    // The bundle is parsed without a budget; since parsing never fails, an unreadable bundle
    // leaves only the non-empty changes in the result.
    auto items = parse_properties_bundle(bundle, mode);
    for (const auto& [key, value] : changes) {
        // An empty value deletes the key; any other value adds the key or replaces its value.
        if (value.empty())
            items.erase(static_cast<uint32_t>(key));
        else
            items[static_cast<uint32_t>(key)] = value;
    }
    Bytes out = pack_properties_bundle(items, mode);
    log_return_value(out);
    return out;
}

Bytes pack_certificate_bundle(const Bytes& der_certificate, const std::string& label, PropertyBundleCompression mode) {
    OG_FUNC(log::MIDDLEWARE, label, mode);
    Bytes raw;
    // The certificate item is left out when it is empty; the label item is always written, even
    // for an empty label.
    if (!der_certificate.empty())
        PropertyBundleItem{static_cast<uint32_t>(ObjectBundleProperty::DER_CERTIFICATE), der_certificate}.append_to(raw);
    PropertyBundleItem{static_cast<uint32_t>(ObjectBundleProperty::LABEL), Bytes(label.begin(), label.end())}
        .append_to(raw);
    return frame(std::move(raw), mode);
}

// Lengths below 128 use the short form; above that, 0x81 or 0x82 is followed by one or two length
// bytes: 200 gives 81 C8, 300 gives 82 01 2C, and 70000 gives nothing.
Bytes encode_der_length(size_t length) {
    if (length < 128) return Bytes{static_cast<uint8_t>(length)};
    if (length <= 0xFF) return Bytes{0x81, static_cast<uint8_t>(length)};
    if (length <= 0xFFFF) return Bytes{0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return {};
}

std::string_view enum_name(PropertyBundleCompression c) {
    switch (c) {
    case PropertyBundleCompression::UNCOMPRESSED: return "PropertyBundleCompression::UNCOMPRESSED";
    case PropertyBundleCompression::MARKER: return "PropertyBundleCompression::MARKER";
    }
    // Reached only for a value outside the two enumerators.
    return "";
}

} // namespace og::tessarine
