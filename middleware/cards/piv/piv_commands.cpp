// Builders of the PIV card commands. They build one APDU each and send nothing; every
// command asks for all the card has to return (Le 256, extended when the data needs it).

#include "middleware/cards/piv/piv.h"

#include "common/logging.h"

namespace og::piv {

namespace {

constexpr uint16_t LE_ALL = 256;

Bytes element(const Bytes& tag, const Bytes& value) { return asn1::Element(tag, value).encode(); }

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

const Bytes TAG_DISCOVERY{0x7E};
const Bytes TAG_BIO_INFO{0x7F, 0x61};

} // namespace

APDU VERIFY(uint8_t key_reference, const Bytes& data) { return APDU(0x00, 0x20, 0x00, key_reference, data, LE_ALL); }

APDU VERIFY_STATUS(uint8_t key_reference) { return APDU(0x00, 0x20, 0x00, key_reference, Bytes{}, LE_ALL); }

APDU VERIFY_RESET(uint8_t key_reference) { return APDU(0x00, 0x20, 0xFF, key_reference, Bytes{}, LE_ALL); }

APDU CHANGE_REFERENCE_DATA(uint8_t key_reference, const Bytes& current, const Bytes& replacement) {
    Bytes data = current;
    append(data, replacement);
    return APDU(0x00, 0x24, 0x00, key_reference, data, LE_ALL);
}

APDU RESET_RETRY_COUNTER(uint8_t key_reference, const Bytes& unblocking, const Bytes& replacement) {
    Bytes data = unblocking;
    append(data, replacement);
    return APDU(0x00, 0x2C, 0x00, key_reference, data, LE_ALL);
}

APDU GET_DATA(const Bytes& tag) { return APDU(0x00, 0xCB, 0x3F, 0xFF, element({0x5C}, tag), LE_ALL); }

APDU PUT_DATA(const Bytes& object_tag, Bytes value) {
    OG_FUNC(log::MIDDLEWARE, object_tag, og::log::impl::masked);
    Bytes data;
    // The discovery object and the biometric group are written as their own templates.
    if (object_tag == TAG_DISCOVERY || object_tag == TAG_BIO_INFO) {
        data = element(object_tag, value);
    } else {
        data = element({0x5C}, object_tag);
        append(data, element({0x53}, value));
    }
    return APDU(0x00, 0xDB, 0x3F, 0xFF, data, LE_ALL);
}

APDU GENERAL_AUTHENTICATE(const ALGORITHM alg, const uint8_t KEY_REFERENCE, const AUTH_PROTOCOL protocol,
                          const Bytes data) {
    OG_FUNC(log::MIDDLEWARE, alg, KEY_REFERENCE, protocol, og::log::impl::masked);
    Bytes dynamic = element({static_cast<uint8_t>(protocol)}, data);
    // An empty response element asks the card for its answer.
    if (protocol == AUTH_PROTOCOL::CHALLENGE || protocol == AUTH_PROTOCOL::EXPONENTIATION)
        append(dynamic, element({static_cast<uint8_t>(AUTH_PROTOCOL::RESPONSE)}, {}));
    return APDU(0x00, 0x87, static_cast<uint8_t>(alg), KEY_REFERENCE, element({0x7C}, dynamic), LE_ALL);
}

APDU GENERATE_ASYMMETRIC_KEYPAIR(const ALGORITHM alg, const uint8_t KEY_REFERENCE, const Bytes& parameters) {
    OG_FUNC(log::MIDDLEWARE, alg, KEY_REFERENCE, parameters);
    Bytes control = element({0x80}, {static_cast<uint8_t>(alg)});
    if (!parameters.empty()) append(control, element({0x81}, parameters));
    return APDU(0x00, 0x47, 0x00, KEY_REFERENCE, element({0xAC}, control), LE_ALL);
}

} // namespace og::piv
