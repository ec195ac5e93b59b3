/*
 * Builds a card serial number from GlobalPlatform data by trying sources in a fixed order: the
 * GlobalPlatform IIN and CIN behind the scheme OID, then CPLC bytes, then the MCDID, then the
 * vendor source; the first source that succeeds gives the result. Each source returns
 * NOT_AVAILABLE or another error when its data is absent or short, so the chain moves on. The
 * YubiKey source is defined here but compute_serial_number does not call it.
 */
#include "middleware/cards/serial_number.h"

#include <exception>

#include "common/asn1/tlv.h"
#include "common/logging.h"
#include "middleware/cards/global_platform.h"
#include "middleware/cards/token_sc.h"

namespace og {

// Needs card data with the GUID, plus both the IIN and the CIN; the result is the scheme OID
// followed by the IIN bytes and then the CIN bytes.
Ret<Bytes> gp_serial_number(const Token::Info::GPData& gp_data) {
    OG_FUNC(log::MIDDLEWARE);
    using C = Error::Code;
    if (!gp_data.CARD_DATA) return Error(C::NOT_AVAILABLE, "");
    if (!gp::has_guid(*gp_data.CARD_DATA))
        return Error(C::NOT_AVAILABLE, "GlobalPlatform OID 3 missing, IIN/CIN combination not guaranteed to be unique");
    if (!gp_data.IIN) return Error(C::NOT_AVAILABLE, "GlobalPlatform IIN missing");
    if (!gp_data.CIN) return Error(C::NOT_AVAILABLE, "GlobalPlatform CIN missing");
    Bytes serial = gp::GP_ID_SCHEME_OID;
    serial.insert(serial.end(), gp_data.IIN->begin(), gp_data.IIN->end());
    serial.insert(serial.end(), gp_data.CIN->begin(), gp_data.CIN->end());
    return serial;
}

// Needs at least 18 bytes because index 17 is the highest read; the 10-byte result takes bytes
// 0–3, then 16–17, then 12–15.
Ret<Bytes> cplc_serial_number(const Token::Info::GPData& gp_data) {
    OG_FUNC(log::MIDDLEWARE);
    if (!gp_data.CPLC_DATA) return Error(Error::Code::NOT_AVAILABLE, "");
    const Bytes& c = *gp_data.CPLC_DATA;
    if (c.size() < 18)
        return Error(Error::Code::NOT_AVAILABLE,
                     fmt::format("CPLC data too short to get UID (size: {}, need >=18)", c.size()));
    // IC fabricator, IC type, IC batch identifier, IC serial number.
    return Bytes{c[0], c[1], c[2], c[3], c[16], c[17], c[12], c[13], c[14], c[15]};
}

// The MCDID is returned unchanged.
Ret<Bytes> mcdid_serial_number(const Token::Info::GPData& gp_data) {
    if (!gp_data.MCDID) return Error(Error::Code::NOT_AVAILABLE, "");
    return *gp_data.MCDID;
}

// Always fails with UNSUPPORTED, so the chain falls through to NOT_AVAILABLE.
Ret<Bytes> safenet_serial_number(const Token::Info::GPData&) { return Error(Error::Code::UNSUPPORTED, ""); }

Ret<Bytes> yubico_serial_number(const Token::Info::GPData& gp_data) {
    if (!gp_data.YUBICO_DEVICE_INFO) return Error(Error::Code::NOT_AVAILABLE, "");
    const Bytes& info = *gp_data.YUBICO_DEVICE_INFO;
    // The first byte is skipped before TLV parsing; a value of one byte or none leaves an empty
    // body, which then fails on the lookup of tag 02.
    Bytes body(info.size() > 1 ? info.begin() + 1 : info.end(), info.end());
    auto map = asn1::DERTLVMap::parse(body, asn1::DERTLVMap::ParseOpts{true});
    try {
        if (!map) throw std::runtime_error(map.error().message);
        const Bytes& v = map->at({0x02});
        if (v.size() < 4) throw std::length_error("serial number shorter than four bytes");
        // Tag 02's first four bytes are read big-endian; e.g. 00 01 E2 40 gives 123456.
        uint32_t n = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        // The largest 32-bit value has 10 digits, so zero-padding to 10 always gives five digit
        // pairs, each packed as BCD; 123456 becomes "0000123456" and then 00 00 12 34 56 after the
        // five-byte prefix.
        std::string digits = fmt::format("{:010d}", n);
        Bytes out{0x59, 0x4B, 0x00, 0x00, 0x00};
        for (size_t i = 0; i < digits.size(); i += 2)
            out.push_back(uint8_t((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
        return out;
    } catch (const std::exception& e) {
        std::string text = fmt::format("Invalid YUBICO Device Info: {}", e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, text);
    }
}

// The ATR is ignored; the sources are tried in order and each success is logged with its name.
Ret<Bytes> SmartCard::compute_serial_number(std::optional<Bytes> atr, const Token::Info::GPData& gp_data) {
    OG_FUNC(log::MIDDLEWARE);
    // The YubiKey source needs a card database that names the vendor for the ATR; this
    // one names none.
    (void)atr;
    if (auto s = gp_serial_number(gp_data)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Computed GP serial number {}", *s);
        return *s;
    }
    if (auto s = cplc_serial_number(gp_data)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Computed CPLC serial number {}", *s);
        return *s;
    }
    if (auto s = mcdid_serial_number(gp_data)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Computed MCDID serial number {}", *s);
        return *s;
    }
    if (auto s = safenet_serial_number(gp_data)) return *s;
    return Error(Error::Code::NOT_AVAILABLE, "");
}

} // namespace og
