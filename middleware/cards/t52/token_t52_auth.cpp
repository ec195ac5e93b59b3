// T52Card PIN rules and login: the user PIN at the access-control applet (and again at the
// PIV end-point applet), the XAUTH challenge-response, the emulated PUK, logout and the
// login-state query.

#include "middleware/cards/t52/token_t52.h"

#include "common/logging.h"
#include "middleware/cards/piv/piv.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

AuthError from_reader(const SCReader::Error& e) { return AuthError(e.code, e.message, -1); }
AuthError from_validation(const Role::ValidationError& e) { return AuthError(e.code, e.message, -1); }

} // namespace

// --- PIN rules (no log scope: every argument and result is a secret) ---

Ret<Bytes> T52Card::FACTORY_PIN() { return v27::FACTORY_PIN(); }

Ret<void, Role::ValidationError> T52Card::validate_pin(const Role& role, const Bytes& pin) const {
    const int value = role.id() - 1;
    if (value < 0 || value > static_cast<int>(Object::PUK_CONTAINER)) return Role::ValidationError("Unknown role");
    if (is_role(role, Object::APPLICATION_PIN))
        return v27::validate_pin(pin, v27::PinPolicy{pin_length, pin_min_length, pin_max_length});
    if (is_role(role, Object::UNBLOCKING_PIN)) return v27::validate_puk(pin);
    if (_supports_challenge(role)) return {};
    return Role::ValidationError("Unknown role");
}

Ret<Bytes, Role::ValidationError> T52Card::pad_and_validate_pin(const Role& role, const Bytes& pin) const {
    if (auto valid = validate_pin(role, pin); !valid) return valid.error();
    if (is_role(role, Object::APPLICATION_PIN)) return encode_pin(pin);
    return pin;
}

Ret<Bytes, Role::ValidationError> T52Card::encode_pin(const Bytes& pin) const { return v27::encode_pin(pin, pin_length); }

Ret<void, Role::ValidationError> T52Card::_validate_auth(const Role& role, const AuthData& auth) const {
    if (auth.type == AuthData::Type::PIN) return validate_pin(role, auth.data);
    if (!_supports_challenge(role)) return Role::ValidationError("CHALLENGE authentication not supported");
    // A new XAUTH key may be a three-key 3DES key (the one the unlock code needs); a
    // response to a challenge is always one block.
    const bool key_length_ok = auth.type == AuthData::Type::SYMMETRIC_KEY &&
                               (auth.data.size() == v27::XAUTH_CHALLENGE_LENGTH || auth.data.size() == 24);
    if (auth.data.size() != v27::XAUTH_CHALLENGE_LENGTH && !key_length_ok)
        return Role::ValidationError("Invalid challenge length");
    return {};
}

// --- login ---

Role T52Card::role_of(Object value) const {
    return Role(std::const_pointer_cast<Token>(shared_from_this()), static_cast<int>(value) + 1);
}

Ret<void, AuthError> T52Card::select_aca_for_auth() {
    if (auto s = select_aca_logged(); !s) return AuthError(s.error().code, s.error().message, -1);
    return {};
}

// The caller's credential is what the card checks, personalised or not: a card still in its
// factory state compares the factory PIN itself, so a wrong PIN is refused there too and the
// credential cache never keeps a PIN the card did not accept.
Ret<void, AuthError> T52Card::_authenticate(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    const auto wanted = _supports_challenge(role) ? AuthData::Type::CHALLENGE : AuthData::Type::PIN;
    if (auth.type != wanted) return AuthError(Error::Code::UNSUPPORTED);
    auto result = _authenticate_aca(role, auth);
    // The keys stay usable through the PKI road when only the PIV end-point refuses, so the
    // login stands on the ACA's verdict; _authenticate_piv logs a refusal.
    if (has_piv_ep_applet && result) (void)_authenticate_piv(role, auth);
    return result;
}

Ret<void, AuthError> T52Card::_authenticate_aca(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    const bool user_pin = is_role(role, Object::APPLICATION_PIN);
    const bool accepted = user_pin || is_role(role, Object::ADMINISTRATION_KEY) ||
                          (is_role(role, Object::UNBLOCKING_PIN) && unblocking_pin_usable);
    if (!accepted) return AuthError(Error::Code::UNSUPPORTED);
    if (auth.type != AuthData::Type::PIN && auth.type != AuthData::Type::CHALLENGE)
        return AuthError(Error::Code::UNSUPPORTED);
    APDU command;
    if (user_pin) {
        auto encoded = encode_pin(auth.data);
        if (!encoded) return from_validation(encoded.error());
        command = tessarine::ACA_VERIFY(*encoded);
    } else {
        command = tessarine::ACA_EXTERNAL_AUTHENTICATE(auth.data);
    }
    // EXTERNAL AUTHENTICATE of the challenge role answers the GET CHALLENGE sent before it:
    // no SELECT may come between them.
    if (!_supports_challenge(role))
        if (auto s = select_aca_for_auth(); !s) return s;
    auto answer = reader->transmit(command);
    if (!answer) return from_reader(answer.error());
    auto result = tessarine::auth_error_from_status(answer->second, role);
    if (!user_pin) xauth_authenticated = result.has_value();
    return result;
}

Ret<void, AuthError> T52Card::_authenticate_piv(const Role& role, const AuthData& auth) {
    OG_FUNC(log::MIDDLEWARE, role, og::log::impl::masked);
    if (!has_piv_ep_applet || auth.type != AuthData::Type::PIN || !is_role(role, Object::APPLICATION_PIN))
        return AuthError(Error::Code::UNSUPPORTED);
    if (auto s = select_piv(); !s) {
        auto text = fmt::format("Can't select the PIV applet: {}", static_cast<const Error&>(s.error()));
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return AuthError(Error::Code::COMMUNICATION_ERROR, text, -1);
    }
    auto encoded = encode_pin(auth.data);
    if (!encoded) return from_validation(encoded.error());
    const uint8_t reference = piv::PIV_KEY_REFERENCES.at(piv::Object::APPLICATION_PIN);
    auto answer = reader->transmit(piv::VERIFY(reference, *encoded));
    if (!answer) return from_reader(answer.error());
    if (!answer->second.ok())
        OG_LOG(log::MIDDLEWARE, L_ERROR, "PIV end-point refused the PIN the ACA accepted: {:04X} ({})", answer->second.sw,
               answer->second);
    return tessarine::auth_error_from_status(answer->second, role);
}

Ret<void, AuthError> T52Card::_deauthenticate(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (_supports_challenge(role)) {
        xauth_authenticated = false;
    } else if (!is_role(role, Object::APPLICATION_PIN)) {
        // Only the default role (the user PIN) has a login the card can end.
        return AuthError(Error::Code::UNSUPPORTED);
    }
    if (auto s = select_aca_for_auth(); !s) return s;
    auto answer = reader->transmit(tessarine::ACA_LOGOUT());
    if (!answer) return from_reader(answer.error());
    return tessarine::auth_error_from_status(answer->second, role);
}

Ret<bool> T52Card::_is_authenticated(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (_supports_challenge(role)) return xauth_authenticated;
    if (auto s = select_aca_for_auth(); !s) return Error(s.error().code, s.error().message);
    auto answer = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!answer) return Error(answer.error().code, answer.error().message);
    return tessarine::auth_error_from_status(answer->second, role).has_value();
}

Ret<Bytes> T52Card::_get_challenge(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (!_supports_challenge(role)) return Error(Error::Code::UNSUPPORTED);
    if (auto s = select_aca_for_auth(); !s) return Error(s.error().code, s.error().message);
    auto answer = call_apdu(v27::ACA_GET_CHALLENGE());
    if (!answer) return answer.error();
    return *answer;
}

} // namespace og
