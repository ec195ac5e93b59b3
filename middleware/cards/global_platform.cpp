/*
 * Builds the GlobalPlatform GET DATA commands, tests card data for the identification scheme, and
 * lets a smart card read its card-manager data. read_gp_data first selects a card manager. It then
 * collects CARD_DATA with IIN and CIN, then CPLC. Only when neither source yields serial material
 * does it fall back to the MCD identifier or, failing that, the SafeNet status answer.
 */
#include "middleware/cards/global_platform.h"

#include <exception>

#include "common/asn1/tlv.h"
#include "common/logging.h"
#include "middleware/cards/token_sc.h"

namespace og {

namespace gp {

// P2 carries the one-byte tag, and the expected length 256 asks for the card's full answer.
APDU GET_DATA(uint8_t tag) { return APDU(0x80, 0xCA, 0x00, tag, 256); }
APDU GET_DATA_CPLC() { return APDU(0x80, 0xCA, 0x9F, 0x7F, 256); }
APDU GET_MCDID() { return APDU(0x80, 0x00, 0x00, 0x7F, 256); }
APDU GET_SAFENET_STATUS() { return APDU::parse(Bytes{0x00, 0x50, 0x00, 0x00, 0x94}); }

bool has_guid(Bytes card_data) {
    OG_FUNC(log::MIDDLEWARE, card_data);
    bool result = false;
    try {
        // Card data nests tag 73 inside the outer answer and 63 inside that; a missing level or a
        // malformed encoding throws, which the catch turns into false.
        asn1::DERTLVMap outer(card_data);
        asn1::DERTLVMap recognition(outer.at({0x73}));
        asn1::DERTLVMap scheme(recognition.at({0x63}));
        result = scheme.at({0x06}) == GP_ID_SCHEME_OID;
    } catch (const std::exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid Global Platform Card Data");
        result = false;
    }
    log_return_value(result);
    return result;
}

} // namespace gp

namespace {

// The value of `tag` in a TLV answer; malformed data or a missing tag throw.
Bytes tlv_value(const Bytes& answer, const Bytes& tag) { return asn1::DERTLVMap(answer).at(tag); }

} // namespace

Ret<void> SmartCard::select_card_manager() {
    // The AIDs are tried in array order and the first one that selects ends the search; a failure
    // is only logged so that the next AID can be tried.
    for (const auto& aid : gp::CARD_MANAGER_AIDS) {
        auto r = select_app(aid);
        if (r) return {};
        OG_LOG(log::MIDDLEWARE, L_INFO, "Could not select {}: {}", aid, r.error());
    }
    // Reached only after every AID failed to select.
    return Error(Error::Code::NOT_FOUND, "");
}

Ret<Token::Info::GPData> SmartCard::read_gp_data() {
    if (auto r = select_card_manager(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR,
               "Unable to select Global Platform Card Manager, can't populate GP/CPLC data");
        return r.error();
    }
    Token::Info::GPData gp;
    bool serial_source = false;

    auto card_data = call_apdu(gp::GET_DATA(gp::TAG_CARD_DATA));
    if (!card_data) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unable to get CARD_DATA tag: {}", card_data.error());
    } else {
        try {
            // A malformed CARD_DATA answer throws before IIN and CIN are requested, so both stay
            // empty.
            gp.CARD_DATA = tlv_value(*card_data, {gp::TAG_CARD_DATA});
            if (auto iin = call_apdu(gp::GET_DATA(gp::TAG_IIN)))
                gp.IIN = tlv_value(*iin, {gp::TAG_IIN});
            else
                OG_LOG(log::MIDDLEWARE, L_INFO, "GlobalPlatform IIN is missing: {}", iin.error());
            if (auto cin = call_apdu(gp::GET_DATA(gp::TAG_CIN)))
                gp.CIN = tlv_value(*cin, {gp::TAG_CIN});
            else
                OG_LOG(log::MIDDLEWARE, L_INFO, "GlobalPlatform CIN is missing: {}", cin.error());
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Badly formatted GlobalPlatform data: {}", e.what());
        }
        // IIN and CIN count as serial material only together with CARD_DATA; a throw in the block
        // above leaves at least one of the three empty.
        if (gp.CARD_DATA && gp.IIN && gp.CIN) serial_source = true;
    }

    auto cplc = call_apdu(gp::GET_DATA_CPLC());
    if (!cplc) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Badly formatted CPLC data: {}", "Bad optional access");
    } else {
        try {
            gp.CPLC_DATA = tlv_value(*cplc, {0x9F, 0x7F});
            // A decodable CPLC answer is serial material on its own, whatever the card-data branch
            // found.
            serial_source = true;
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Badly formatted CPLC data: {}", e.what());
        }
    }

    // The vendor branches (Oberthur CPUID, YubiKey device information) need a card
    // database that names the vendor; this one names none, so they are not taken.

    if (!serial_source) {
        // The SafeNet status is asked for only when the MCD identifier command fails; both answers
        // are stored raw, without TLV decoding.
        if (auto mcd = call_apdu(gp::GET_MCDID())) {
            gp.MCDID = *mcd;
        } else if (auto safenet = call_apdu(gp::GET_SAFENET_STATUS())) {
            gp.SAFENET_STATUS = *safenet;
        }
    }
    log::record_return_value(std::source_location::current(), "Ret(v=<unformattable>{})");
    // Fields that could not be read stay empty; the result is an error only when no card manager
    // could be selected.
    return gp;
}

} // namespace og
