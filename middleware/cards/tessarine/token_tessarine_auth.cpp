// TessarineCard roles and authentication: every credential is verified at the
// access-control applet first; the default PIN then at the PIV applet as well.

#include "middleware/cards/tessarine/token_tessarine.h"

#include "common/logging.h"
#include "middleware/crypto/crypto_encrypt.h"

namespace og {

namespace {

using PO = piv::Object;

bool is(const ObjectVariant& o, PO value) { return is_piv_object(o) && piv_object_of(o) == value; }

AuthError from_reader(const SCReader::Error& e) { return AuthError(e.code, e.message, -1); }

// A PIN the PIV applet takes: at most its 8 bytes.
bool piv_carries(const AuthData& auth) { return piv::pad_and_validate_pin(auth.data, 4).has_value(); }

} // namespace

std::vector<Role> TessarineCard::roles(int selector) {
    std::vector<Role> out;
    if (selector == 0) {
        if (_info().lifeCycle == LifeCycle::MANUFACTURING) out.push_back(Token::EVERYONE());
        return out;
    }
    if (selector != 1) return out;
    std::vector<Role> all;
    for (const auto& object : _objects())
        if (const auto* role = std::get_if<Role>(&object)) all.push_back(*role);
    for (const auto& r : all)
        if (_is_default(r)) out.push_back(r);
    for (const auto& r : all)
        if (_is_admin(r)) out.push_back(r);
    return out;
}

// The type must match the role: a PIN only for a role without challenge support, CHALLENGE or
// SYMMETRIC_KEY only for one with it, and any other type is refused. For example, a SYMMETRIC_KEY
// given for the user PIN answers UNSUPPORTED before any card command.
Ret<void, AuthError> TessarineCard::_authenticate(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    // A login changes the PIN's tries, so the count the last load read is dropped and the next
    // retry-counter question asks the card.
    loaded_pin_tries.reset();
    const bool challenge_role = _supports_challenge(role);
    const bool pin = auth.type == AuthData::Type::PIN;
    const bool key = auth.type == AuthData::Type::CHALLENGE || auth.type == AuthData::Type::SYMMETRIC_KEY;
    if ((pin && challenge_role) || (key && !challenge_role) || (!pin && !key))
        return AuthError(Error::Code::UNSUPPORTED, "", -1);

    // A failure at the ACA ends the login with no PIV command sent; only a default PIV role goes
    // on to the PIV applet.
    if (auto r = _authenticate_aca(role, auth); !r) return r;
    if (!is_piv_object(role) || !_is_default(role)) return {};

    // A PIN that fails the PIV padding rules (rule set 4) stays verified at the ACA alone and the
    // login succeeds.
    if (!piv_carries(auth)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Provided PIN is not PIV-compliant, not authenticating against PIV.");
        return {};
    }
    auto piv_result = PIVCard::_authenticate(role, auth);
    if (!piv_result) {
        // The applet accepted the PIN: a login reported as failed must not leave the
        // card holding the rights of the role.
        if (auto undone = _deauthenticate(role); !undone)
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error logging out after a failed PIV verification: {}", undone.error());
    }
    // The caller sees the PIV applet's answer, even after the ACA accepted the PIN.
    return piv_result;
}

// Every private-key operation of the family runs at the PIV applet, which checks the
// default role's PIN itself: one use of a key needs the PIN verified there and nowhere
// else. What the PIV applet cannot take (another role, a challenge, a PIN longer than
// its 8 bytes) goes through the full login, which verifies at the ACA.
Ret<void, AuthError> TessarineCard::_authenticate_key_use(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    if (auth.type != AuthData::Type::PIN || _supports_challenge(role) || !is_piv_object(role) || !_is_default(role) ||
        !piv_carries(auth))
        return _authenticate(role, auth);
    return PIVCard::_authenticate(role, auth);
}

Ret<void, AuthError> TessarineCard::_authenticate_aca(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    // Every type but PIN is taken as a challenge here; _authenticate has already refused the types
    // no role takes.
    const bool challenge = auth.type != AuthData::Type::PIN;
    APDU command;
    if (challenge) {
        auto response = _resolve_challenge(role, auth);
        if (!response) return AuthError(response.error().code, response.error().message, -1);
        command = tessarine::ACA_EXTERNAL_AUTHENTICATE(*response);
    } else {
        auto encoded = encode_pin(auth.data);
        if (!encoded) return AuthError(encoded.error().code, encoded.error().message, -1);
        if (auto s = reselect_aca(); !s) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error selecting the ACA applet: {}", s.error());
            return AuthError(Error::Code::COMMUNICATION_ERROR, s.error().message, -1);
        }
        command = tessarine::ACA_VERIFY(*encoded);
    }
    auto answer = reader->transmit(command);
    if (!answer) return from_reader(answer.error());
    // Only the challenge path sets the XAUTH flag, from this outcome: a failed external
    // authentication clears it, so _is_authenticated reports the last attempt.
    auto result = tessarine::auth_error_from_status(answer->second, role);
    if (challenge) xauth_authenticated = result.has_value();
    return result;
}

// Turns the credential into the card's response. A CHALLENGE is already the response. A
// SYMMETRIC_KEY of 16 bytes is taken as AES and one of 24 bytes as 3DES, and any other size is
// refused before the challenge is fetched. The card's challenge is then encrypted on the host in
// ECB without padding, so a 16-byte challenge gives a 16-byte response.
Ret<Bytes> TessarineCard::_resolve_challenge(const Role& role, const AuthData& auth) {
    if (auth.type == AuthData::Type::CHALLENGE) return auth.data;
    if (auth.type != AuthData::Type::SYMMETRIC_KEY) return Error(Error::Code::UNSUPPORTED, "");
    crypto::Alg alg;
    if (auth.data.size() == 16) {
        alg = crypto::Alg::AES;
    } else if (auth.data.size() == 24) {
        alg = crypto::Alg::DES3;
    } else {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid XAUTH key size: {}", auth.data.size());
        return Error(Error::Code::INVALID_DATA, "");
    }
    auto challenge = _get_challenge(role);
    if (!challenge) return challenge.error();
    Mechanism mech;
    mech.algorithm = AlgorithmInfo{alg, 0, USAGE_ANY, 0};
    mech.params.padding = crypto::Padding::ECB_NOPAD;
    mech.native = false;
    return crypto::encrypt(mech, auth.data, *challenge);
}

Ret<bool> TessarineCard::_is_authenticated(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    // Challenge roles cost no card command: the answer is the flag the last external
    // authentication left.
    if (_supports_challenge(role)) return xauth_authenticated;
    if (auto s = select_aca_logged(); !s) return s.error();
    // VERIFY without data only asks for the PIN state; a reader failure is returned as an error,
    // not as false.
    auto answer = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!answer) return Error(answer.error().code, answer.error().message);
    return tessarine::auth_error_from_status(answer->second, role).has_value();
}

// A 16-byte key always passes; a 24-byte key passes only outside FIPS mode; a CHALLENGE given for
// a challenge role falls through to the symmetric-key message. For a PIN, the user PIN is checked
// against the loaded length bounds (6 to 8 unless the load set others) before its format rules, so
// a 5-byte PIN fails on length. The PUK uses rule set 2 and the pairing code rule set 3, and other
// roles pass unchecked.
Ret<void, Role::ValidationError> TessarineCard::_validate_auth(const Role& role, const AuthData& auth) const {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    using VE = Role::ValidationError;
    if (auth.type != AuthData::Type::PIN) {
        if (!_supports_challenge(role)) return VE("CHALLENGE authentication not supported");
        if (auth.type == AuthData::Type::SYMMETRIC_KEY) {
            if (auth.data.size() == 16) return {};
            if (fips) return VE("XAUTH needs to be AES-128 in FIPS mode");
            if (auth.data.size() == 24) return {};
            return VE("XAUTH needs to be either AES-128 (16 bytes) or 3DES (24 bytes)");
        }
        return VE("Key for C/R role needs to be symmetric");
    }
    uint8_t rules = 0;
    if (is(role, PO::APPLICATION_PIN)) {
        if (auth.data.size() < pin_min_length || auth.data.size() > pin_max_length)
            return VE(fmt::format("PIN length out of range ({}, {})", pin_min_length, pin_max_length));
        rules = pin_format;
    } else if (is(role, PO::UNBLOCKING_PIN)) {
        rules = 2;
    } else if (is(role, PO::PAIRING_CODE)) {
        rules = 3;
    } else {
        return {};
    }
    auto checked = piv::pad_and_validate_pin(auth.data, rules);
    if (!checked) return checked.error();
    return {};
}

// For object actions, only READ of the PUK object is narrowed, to the user PIN. Any role action
// but the default one allows no role. The user PIN allows itself, the PUK when the card has one,
// and XAUTH when it is usable. The PUK and the XAUTH key allow the user PIN and XAUTH. The global
// PIN allows itself, and any other role allows nothing.
std::vector<Role> TessarineCard::_allowed_roles(const Role& role, Role::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, role);
    const auto user = [&] { return role_from_id(static_cast<int>(PO::APPLICATION_PIN)); };
    const auto puk = [&] { return role_from_id(static_cast<int>(PO::UNBLOCKING_PIN)); };
    const auto xauth = [&] { return role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)); };
    if (const auto* object_action = std::get_if<og::Object::Action>(&action)) {
        if (*object_action == og::Object::Action::READ && is(role, PO::UNBLOCKING_PIN)) return {user()};
        return PIVCard::_allowed_roles(role, action);
    }
    if (std::get<Role::Action>(action) != Role::Action{}) return {};
    std::vector<Role> out;
    if (is(role, PO::APPLICATION_PIN)) {
        out.push_back(role);
        if (has_puk) out.push_back(puk());
        if (xauth_usable) out.push_back(xauth());
    } else if (is(role, PO::UNBLOCKING_PIN) || is(role, PO::ADMINISTRATION_KEY)) {
        out.push_back(user());
        if (xauth_usable) out.push_back(xauth());
    } else if (is(role, PO::GLOBAL_PIN)) {
        out.push_back(role);
    }
    return out;
}

} // namespace og
