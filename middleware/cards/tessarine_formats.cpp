#include "middleware/cards/tessarine_formats.h"

#include <algorithm>

#include "common/logging.h"

namespace og::tessarine {

Bytes MSCUID::encode() const {
    Bytes out(2 + id.size());
    out[0] = key_spec;
    std::copy(id.begin(), id.end(), out.begin() + 2);
    return out;
}

Ret<MSCUID> MSCUID::decode(const Bytes& data) {
    if (data.size() < 2) {
        auto text = fmt::format("Invalid MSCUID, valid MSCUID must be at least of size >= 2, got: {}", data);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INVALID_DATA, std::move(text));
    }
    MSCUID m;
    m.key_spec = data[0];
    m.reserved = data[1];
    m.id.assign(data.begin() + 2, data.end());
    return m;
}

Ret<void, AuthError> auth_error_from_status(CardStatus status, Role role) {
    constexpr auto DENIED = Error::Code::ACCESS_DENIED;
    const uint32_t sw = status.sw;
    if (sw == 0x9000) return {};
    if ((sw & 0xFFF0) == 0x63C0) {
        const int left = static_cast<int>(sw & 0x0F);
        return AuthError(DENIED, fmt::format("Invalid auth data for Role {}. (Attempts left: {})", role.label(), left),
                         left);
    }
    if ((sw & 0xFF00) == 0x6300)
        return AuthError(DENIED,
                         fmt::format("PIN REJECTED status returned by card, remaining attempts not available: {}", sw),
                         -1);
    switch (sw) {
    case 0x6981: return AuthError(DENIED, fmt::format("Role {} not initialized.", role.label()), -1);
    case 0x6982: return AuthError(DENIED, "Security status not satisfied.", -1);
    case 0x6983: return AuthError(DENIED, fmt::format("Role {} locked.", role.label()), 0);
    case 0x6A80: return AuthError(DENIED, "Incorrect APDU data", -1);
    case 0x6A81: return AuthError(DENIED, "Function not supported", -1);
    case 0x6A88: return AuthError(DENIED, "Role PIN reference not found", -1);
    default: return AuthError(DENIED, fmt::format("Unexpected status returned by card: {}", sw), -1);
    }
}

} // namespace og::tessarine
