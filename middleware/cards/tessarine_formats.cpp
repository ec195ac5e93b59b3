/*
 * Serializes and parses the container identifier, and turns an authentication status word into a
 * result that carries a retry count. decode reads back what encode writes, except that encode
 * always writes the second byte as 00.
 */
#include "middleware/cards/tessarine_formats.h"

#include <algorithm>

#include "common/logging.h"
#include "middleware/api/cryptoparams.h"

namespace og::tessarine {

Bytes MSCUID::encode() const {
    OG_FUNC(log::MIDDLEWARE);
    // The vector is value-initialized, so byte 1 stays 00 whatever reserved holds. For example, id
    // "ab" with key spec 3 encodes as 03 00 61 62.
    Bytes out(2 + id.size());
    out[0] = key_spec;
    std::copy(id.begin(), id.end(), out.begin() + 2);
    log_return_value(out);
    return out;
}

Ret<MSCUID> MSCUID::decode(const Bytes& mscuid) {
    OG_FUNC(log::MIDDLEWARE, mscuid);
    // Exactly two bytes decode to an empty id. For example, 01 00 gives key spec 1, reserved 0 and
    // id "".
    if (mscuid.size() < 2) {
        auto text = fmt::format("Invalid MSCUID, valid MSCUID must be at least of size >= 2, got: {}", mscuid);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::move(text));
    }
    MSCUID m;
    m.key_spec = mscuid[0];
    m.reserved = mscuid[1];
    m.id.assign(mscuid.begin() + 2, mscuid.end());
    return m;
}

uint8_t MSCUID::key_usage() const {
    // The size only has to be one that every key spec allows.
    auto alg = AlgorithmInfo::from_keyspec(key_spec, 1024);
    // A key spec that from_keyspec does not know yields 0xFF rather than an error.
    return alg ? static_cast<uint8_t>(alg->usage) : uint8_t{0xFF};
}

Ret<void, AuthError> auth_error_from_status(CardStatus status, Role role) {
    constexpr auto DENIED = Error::Code::ACCESS_DENIED;
    const uint32_t sw = status.sw;
    if (sw == 0x9000) return {};
    // The low nibble is the number of tries left. For example, 63C2 gives an AuthError carrying 2.
    if ((sw & 0xFFF0) == 0x63C0) {
        const int left = static_cast<int>(sw & 0x0F);
        return AuthError(DENIED, fmt::format("Invalid auth data for Role {}. (Attempts left: {})", role.label(), left),
                         left);
    }
    // Any other 63xx status carries no count, so the result is -1.
    if ((sw & 0xFF00) == 0x6300)
        return AuthError(DENIED,
                         fmt::format("PIN REJECTED status returned by card, remaining attempts not available: {}", sw),
                         -1);
    switch (sw) {
    case 0x6981: return AuthError(DENIED, fmt::format("Role {} not initialized.", role.label()), -1);
    case 0x6982: return AuthError(DENIED, "Security status not satisfied.", -1);
    // A locked role has no tries left, hence 0 rather than -1.
    case 0x6983: return AuthError(DENIED, fmt::format("Role {} locked.", role.label()), 0);
    case 0x6A80: return AuthError(DENIED, "Incorrect APDU data", -1);
    case 0x6A81: return AuthError(DENIED, "Function not supported", -1);
    case 0x6A88: return AuthError(DENIED, "Role PIN reference not found", -1);
    default: return AuthError(DENIED, fmt::format("Unexpected status returned by card: {}", sw), -1);
    }
}

} // namespace og::tessarine
