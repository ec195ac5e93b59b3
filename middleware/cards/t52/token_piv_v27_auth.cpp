// DADI27Rude credentials: the PIN rules of the ACA, logins at the ACA (and for the user
// PIN at the PIV applet as well), logout and login state, PIN change and unblocking with
// a PUK, the static unlock code or the XAUTH key, and the installation of an XAUTH key.

#include "middleware/cards/t52/token_piv_v27.h"

#include "common/logging.h"
#include "middleware/cards/t52/v27_pin.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

using PO = piv::Object;
using Type = AuthData::Type;

// The PUK must be exactly eight bytes. Both a challenge answer and a new XAUTH key must also be
// eight bytes.
constexpr size_t PUK_LENGTH = 8;
constexpr size_t XAUTH_LENGTH = 8;

// Role id = PIV object value + 1, the same mapping used in token_piv_v27.cpp.
bool is(const Role& role, PO o) { return role.id() == static_cast<int>(o) + 1; }

AuthError from_code(Error::Code c) { return AuthError(c, "", -1); }
AuthError from_reader(const SCReader::Error& e) { return AuthError(e.code, e.message, -1); }
AuthError from_validation(const Role::ValidationError& e) { return AuthError(e.code, e.message, -1); }
AuthError from_error(const Error& e) { return AuthError(e.code, e.message, -1); }

} // namespace

// The PIN is padded to pin_length, which is 8 unless the ACA reported another length.
Ret<Bytes, Role::ValidationError> DADI27Rude::pad_pin(const Bytes& pin) const {
    return v27::checked_pad_pin(pin, pin_length);
}

// Role ids 1 through PIV_OBJECT_COUNT are accepted. With the default range, a 5-byte user PIN is
// too short and a 9-byte one too long. The PUK must be exactly eight bytes, and any other role's
// PIN passes at any length.
Ret<void, Role::ValidationError> DADI27Rude::validate_pin(const Role& role, const Bytes& pin) const {
    const int value = role.id() - 1;
    if (value < 0 || value >= piv::PIV_OBJECT_COUNT) return Role::ValidationError("Invalid role");
    const size_t n = pin.size();
    if (is(role, PO::APPLICATION_PIN)) {
        if (n < pin_min_length)
            return Role::ValidationError(fmt::format("too short: {} (min {} bytes allowed)", n, pin_min_length));
        if (n > pin_max_length)
            return Role::ValidationError(fmt::format("too long: {} (max {} bytes allowed)", n, pin_max_length));
        return {};
    }
    if (is(role, PO::UNBLOCKING_PIN) && n != PUK_LENGTH)
        return Role::ValidationError(fmt::format("wrong length: {} (8 bytes allowed)", n));
    return {};
}

// Validation runs before padding, so the length bounds apply to the PIN as the user typed it.
Ret<Bytes, Role::ValidationError> DADI27Rude::pad_and_validate_pin(const Role& role, const Bytes& pin) {
    std::lock_guard lock(card_mutex);
    if (auto v = validate_pin(role, pin); !v) return v.error();
    return pad_pin(pin);
}

Ret<void, Role::ValidationError> DADI27Rude::_validate_auth(const Role& role, const AuthData& auth) const {
    std::lock_guard lock(card_mutex);
    // A PIN is checked against its role's length rules. Any other type passes only for a role that
    // takes challenges, and only when it is exactly eight bytes.
    if (auth.type == Type::PIN) return validate_pin(role, auth.data);
    if (!_supports_challenge(role)) return Role::ValidationError("CHALLENGE authentication not supported");
    // A challenge response and a new XAUTH key alike: this card's XAUTH key is single DES.
    if (auth.data.size() != XAUTH_LENGTH) return Role::ValidationError("Invalid challenge length");
    return {};
}

// The auth type must match the role: CHALLENGE for a challenge role, PIN otherwise. The PIV login
// is tried only after the ACA accepted the user PIN, and its result then replaces the ACA's.
Ret<void, AuthError> DADI27Rude::_authenticate(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    const Type expected = _supports_challenge(role) ? Type::CHALLENGE : Type::PIN;
    if (auth.type != expected) return from_code(Error::Code::UNSUPPORTED);
    auto result = _authenticate_aca(role, auth);
    if (result && is(role, PO::APPLICATION_PIN)) {
        // The PIV applet keeps its own PIN state, which its key operations ask for.
        return PIVCard::_authenticate(role, auth);
    }
    return result;
}

Ret<void, AuthError> DADI27Rude::_authenticate_aca(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    if (auth.type != Type::PIN && auth.type != Type::CHALLENGE) return from_code(Error::Code::UNSUPPORTED);
    std::lock_guard lock(card_mutex);
    const bool user_pin = is(role, PO::APPLICATION_PIN);
    // EXTERNAL AUTHENTICATE of the challenge role answers the challenge fetched before it:
    // no SELECT may come in between.
    APDU command = tessarine::ACA_EXTERNAL_AUTHENTICATE(auth.data);
    // The user PIN is padded and sent with VERIFY. Every other role sends its data unchanged in
    // EXTERNAL AUTHENTICATE.
    if (user_pin) {
        auto padded = pad_pin(auth.data);
        if (!padded) return from_validation(padded.error());
        command = tessarine::ACA_VERIFY(*padded);
    }
    // Roles that do not take challenges select the ACA first. A challenge role relies on the ACA
    // still being selected from the GET CHALLENGE.
    if (!_supports_challenge(role))
        if (auto s = select_aca_logged(); !s) return from_error(s.error());
    auto answer = reader->transmit(command);
    if (!answer) return from_reader(answer.error());
    auto result = tessarine::auth_error_from_status(answer->second, role);
    // Only roles other than the user PIN update the flag, and a failed attempt clears it.
    if (!user_pin) xauth_authenticated = static_cast<bool>(result);
    return result;
}

Ret<void, AuthError> DADI27Rude::_deauthenticate(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    std::lock_guard lock(card_mutex);
    // The flag is cleared before logout, so it is false even when the LOGOUT command fails. Roles
    // other than the challenge role and the default role are refused.
    if (_supports_challenge(role)) {
        xauth_authenticated = false;
    } else if (!_is_default(role)) {
        return from_code(Error::Code::UNSUPPORTED);
    }
    if (auto s = select_aca_logged(); !s) return from_error(s.error());
    auto answer = reader->transmit(tessarine::ACA_LOGOUT());
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, role);
}

Ret<bool> DADI27Rude::_is_authenticated(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    std::lock_guard lock(card_mutex);
    // Answered from the flag alone, with no card traffic.
    if (_supports_challenge(role)) return xauth_authenticated;
    if (auto s = select_aca_logged(); !s) return s.error();
    // The answer is the state of the ACA PIN, whichever role asks.
    auto answer = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!answer) return Error(answer.error().code, answer.error().message);
    return static_cast<bool>(tessarine::auth_error_from_status(answer->second, role));
}

Ret<void, AuthError> DADI27Rude::_change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                              const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    std::lock_guard lock(card_mutex);
    // Changing the administration key means installing a new XAUTH key. This is refused in
    // unlock-code mode and otherwise handed to _put_xauth_key.
    if (is(role, PO::ADMINISTRATION_KEY)) {
        if (unlock_mode == UnlockMode::UNLOCK_CODE) {
            // The unlock code is derived from the XAUTH key: a new key would leave the card
            // with a code nobody knows.
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Unlock code update not implemented yet, failing");
            return from_code(Error::Code::UNSUPPORTED);
        }
        if (auto r = _put_xauth_key(role, on_behalf_of, old_auth, new_auth); !r) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error updating XAuth key: {}", r.error());
            return r.error();
        }
        return {};
    }
    if (!is(role, PO::APPLICATION_PIN)) return from_code(Error::Code::UNSUPPORTED);

    // The new credential must be a PIN. The old one must be a challenge answer when the acting
    // role takes challenges, and a PIN otherwise.
    const bool by_challenge = _supports_challenge(on_behalf_of);
    if (new_auth.type != Type::PIN || old_auth.type != (by_challenge ? Type::CHALLENGE : Type::PIN))
        return from_code(Error::Code::UNSUPPORTED);
    // No SELECT is sent when the administration key acts, because its EXTERNAL AUTHENTICATE must
    // follow the challenge directly.
    if (!is(on_behalf_of, PO::ADMINISTRATION_KEY))
        if (auto s = select_aca_logged(); !s) return from_error(s.error());

    auto new_pin = pad_and_validate_pin(role, new_auth.data);
    if (!new_pin) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error validating new PIN");
        return from_validation(new_pin.error());
    }

    // The new-PIN-only form of RESET RETRY COUNTER (P1 02) is the default. It is sent after a
    // successful XAUTH login in the last branch below.
    APDU command = v27::ACA_RESET_RETRY_COUNTER(*new_pin);
    // The user changes their own PIN: CHANGE REFERENCE DATA with both PINs padded, P1 01.
    if (on_behalf_of.id() == role.id()) {
        auto old_pin = pad_pin(old_auth.data);
        if (!old_pin) return from_validation(old_pin.error());
        command = v27::ACA_CHANGE_REFERENCE_DATA(*old_pin, *new_pin);
    } else if (is(on_behalf_of, PO::UNBLOCKING_PIN) && unlock_mode == UnlockMode::PUK) {
        if (auto v = validate_pin(on_behalf_of, old_auth.data); !v) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error validating PUK");
            return from_validation(v.error());
        }
        command = v27::ACA_RESET_RETRY_COUNTER(old_auth.data, *new_pin);
    } else {
        // Unblocking falls back to XAUTH here. The XAUTH login must succeed before the RESET RETRY
        // COUNTER is sent.
        if (!xauth_usable) return from_code(Error::Code::UNSUPPORTED);
        if (auto r = _authenticate_aca(on_behalf_of, old_auth); !r) return r.error();
    }

    auto answer = reader->transmit(command);
    if (!answer) return from_reader(answer.error());
    auto result = tessarine::auth_error_from_status(answer->second, role);
    // A first PIN may be what takes the card out of manufacturing.
    if (result && info.lifeCycle != LifeCycle::PERSONALIZED) (void)detect_lifecycle();
    return result;
}

// The new key must be a symmetric key, checked to be eight bytes through the challenge-role rule
// of _validate_auth. The old credential must match the acting role: a challenge answer for the
// administration key, a PIN for the unblocking PIN.
Ret<void, AuthError> DADI27Rude::_put_xauth_key(const Role& xauth_role, const Role& on_behalf_of,
                                                const AuthData& old_auth, const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, xauth_role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (is(on_behalf_of, PO::ADMINISTRATION_KEY) && old_auth.type != Type::CHALLENGE)
        return from_code(Error::Code::UNSUPPORTED);
    if (is(on_behalf_of, PO::UNBLOCKING_PIN) && old_auth.type != Type::PIN) return from_code(Error::Code::UNSUPPORTED);
    if (new_auth.type != Type::SYMMETRIC_KEY) return from_code(Error::Code::UNSUPPORTED);
    if (auto v = _validate_auth(xauth_role, new_auth); !v) return from_validation(v.error());
    // The login comes directly before PUT KEY, with no SELECT between them. For roles that do not
    // take challenges, _authenticate_aca has already selected the ACA.
    if (auto r = _authenticate_aca(on_behalf_of, old_auth); !r) return r.error();
    auto answer = reader->transmit(v27::ACA_PUT_XAUTH_KEY(new_auth.data));
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, xauth_role);
}

} // namespace og
