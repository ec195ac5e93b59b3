// T4100 roles: the 8-byte PIN encoding the card compares, the XAUTH challenge (also in
// the card's fixed-challenge mode), logout, the generation-3 credential commands, PIN
// unblocking and the PUK with its presence marker.
//
// The values the card shares with its issuer (fixed challenges, the long-PIN DES key, the
// factory PIN) are configuration keys read afresh where used; none reaches a log line.

#include "middleware/cards/tessarine/token_t4100.h"

#include <cryptopp/des.h>
#include <cryptopp/modes.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "config/config_registry.h"

namespace og {

namespace {

using PO = piv::Object;

bool is(const ObjectVariant& o, PO value) { return is_piv_object(o) && piv_object_of(o) == value; }

AuthError auth_error(const Error& e) { return AuthError(e.code, e.message, -1); }

constexpr size_t PBKDF2_ITERATIONS = 10000;

// A configured byte value of exactly `length` bytes, or nothing. Kept out of Ret on purpose:
// a Ret would record the value as a function result.
std::optional<Bytes> configured_bytes(const config::KeyT<const char*>& key, size_t length) {
    auto bytes = hex_decode_quiet(config::get_key(key));
    if (!bytes || bytes->size() != length) return std::nullopt;
    return std::move(*bytes);
}

// INVALID_DATA naming the key whose value has the wrong form.
Error wrong_form(const config::KeyT<const char*>& key, size_t length) {
    auto message = fmt::format("Configuration key {} must be {} bytes as hex text", key.name, length);
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", message);
    return Error(Error::Code::INVALID_DATA, std::move(message));
}

void replace_ff(Bytes& d) {
    for (auto& b : d)
        if (b == 0xFF) b = 0x00;
}

} // namespace

APDU T4100Card::ACA_GET_PROPERTIES() { return APDU(0x00, 0x56, 0x40, 0x00, 256); }

APDU T4100Card::ACA_PUT_KEY(uint8_t p1, uint8_t key_type, const Bytes& key) {
    Bytes data{0x00, key_type};
    if (key.empty()) {
        data.push_back(0x00);
    } else {
        data.push_back(static_cast<uint8_t>(key.size() + 1));
        data.push_back(static_cast<uint8_t>(key.size()));
        data.insert(data.end(), key.begin(), key.end());
    }
    data.push_back(0x00);
    return APDU(0x80, 0xD8, p1, 0x00, data, 0);
}

Ret<APDU> T4100Card::ACA_PUT_XAUTH_KEY(uint8_t key_type, const Bytes& key) {
    OG_FUNC_MASKED(log::MIDDLEWARE, key_type);
    return ACA_PUT_KEY(0x00, key_type, key);
}

APDU T4100Card::ACA_CHANGE_AUTH(const Bytes& a, const Bytes& b) const {
    Bytes data = a;
    data.insert(data.end(), b.begin(), b.end());
    return APDU(0x80, 0x24, 0x01, 0x00, data, 256);
}

APDU T4100Card::ACA_RESET_RETRY_COUNTER(uint8_t role, const Bytes& a, const Bytes& b) const {
    Bytes data = a;
    data.insert(data.end(), b.begin(), b.end());
    return APDU(0x80, 0x2C, role, 0x00, data, 256);
}

Ret<AuthData> T4100Card::FACTORY_PIN() {
    const std::string text = config::get_key(config::T4100_FACTORY_PIN);
    if (text.empty() || text.size() > 8) {
        auto message = fmt::format("Configuration key {} must be 1 to 8 characters", config::T4100_FACTORY_PIN.name);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", message);
        return Error(Error::Code::INVALID_DATA, std::move(message));
    }
    AuthData pin;
    pin.type = AuthData::Type::PIN;
    pin.data = Bytes(text.begin(), text.end());
    return pin;
}

Ret<void> T4100Card::check_pin_encoding(const Bytes& pin) const {
    if (pin.size() <= 8 || managed) return {};
    if (!configured_bytes(config::T4100_PIN_ENCODING_KEY, 8)) return wrong_form(config::T4100_PIN_ENCODING_KEY, 8);
    return {};
}

Ret<Bytes, Role::ValidationError> T4100Card::encode_pin(const Bytes& pin) const {
    if (pin.size() < 8) {
        Bytes out = pin;
        out.resize(8, 0xFF);
        return out;
    }
    if (pin.size() == 8) return pin;
    Bytes d(8);
    if (managed) {
        std::string salt;
        const auto serial = _info().serial_number;
        if (serial && !serial->empty())
            salt = hex_encode(*serial);
        else
            OG_LOG(log::MIDDLEWARE, L_ERROR,
                   "Card UUID is empty, can't derive salt for long PIN hashing, using empty salt.");
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA256> kdf;
        kdf.DeriveKey(d.data(), d.size(), 0, pin.data(), pin.size(), reinterpret_cast<const CryptoPP::byte*>(salt.data()),
                      salt.size(), PBKDF2_ITERATIONS);
    } else {
        // Callers check the key first (check_pin_encoding), but the setting may have changed
        // since: a key of the wrong form refuses here too, before any command.
        auto key = configured_bytes(config::T4100_PIN_ENCODING_KEY, 8);
        if (!key) return Role::ValidationError(wrong_form(config::T4100_PIN_ENCODING_KEY, 8).message);
        Bytes padded = pin;
        padded.resize((pin.size() + 7) / 8 * 8, 0x00);
        Bytes cipher(padded.size());
        CryptoPP::CBC_Mode<CryptoPP::DES>::Encryption des(key->data(), key->size(), key->data());
        des.ProcessData(cipher.data(), padded.data(), padded.size());
        d.assign(cipher.end() - 8, cipher.end());
    }
    replace_ff(d);
    return d;
}

Ret<void, AuthError> T4100Card::_authenticate(const Role& role, const AuthData& auth) {
    if (auth.type == AuthData::Type::PIN)
        if (auto c = check_pin_encoding(auth.data); !c) return auth_error(c.error());
    return TessarineCard::_authenticate(role, auth);
}

Ret<void, AuthError> T4100Card::_change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                             const AuthData& new_auth) {
    for (const AuthData* a : {&old_auth, &new_auth})
        if (a->type == AuthData::Type::PIN)
            if (auto c = check_pin_encoding(a->data); !c) return auth_error(c.error());
    return TessarineCard::_change_auth(role, on_behalf_of, old_auth, new_auth);
}

Ret<Bytes> T4100Card::_get_challenge(const Role& role) {
    // In fixed-challenge mode the answer is the issuer's constant: it stays out of the log.
    OG_FUNC_MASKED(log::MIDDLEWARE, role);
    if (!_supports_challenge(role)) return Error(Error::Code::UNSUPPORTED, "");
    auto answer = aca_exchange(tessarine::ACA_GET_CHALLENGE());
    if (!answer) return answer.error();
    int32_t type;
    {
        std::lock_guard lock(card_mutex);
        type = challenge_type;
    }
    if (type != 0) return std::move(*answer);
    // Fixed-challenge mode: the card's answer only tells which fixed challenge it expects.
    for (const auto* key : {&config::T4100_FIXED_CHALLENGE_8, &config::T4100_FIXED_CHALLENGE_16}) {
        const size_t length = key == &config::T4100_FIXED_CHALLENGE_8 ? 8 : 16;
        if (answer->size() != length) continue;
        auto fixed = configured_bytes(*key, length);
        if (!fixed) return wrong_form(*key, length);
        return std::move(*fixed);
    }
    return Error(Error::Code::INVALID_DATA, "");
}

Ret<void, AuthError> T4100Card::_deauthenticate(const Role& role) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (_supports_challenge(role)) {
        std::lock_guard lock(card_mutex);
        xauth_authenticated = false;
    }
    if (auto s = select_aca_logged(); !s) return auth_error(s.error());
    auto answer = reader->transmit(tessarine::ACA_LOGOUT());
    if (!answer) return AuthError(answer.error().code, answer.error().message, -1);
    return tessarine::auth_error_from_status(answer->second, role);
}

Ret<void> T4100Card::should_select_aca(piv::Object object) {
    OG_FUNC(log::MIDDLEWARE, object);
    if (object == PO::ADMINISTRATION_KEY && challenge_type != 0) return Error(Error::Code::OK, "");
    if (auto s = select_aca_logged(); !s) return s.error();
    return Error(Error::Code::OK, "");
}

Ret<uint8_t> T4100Card::get_role_id(piv::Object piv_changing_role) {
    OG_FUNC(log::MIDDLEWARE, piv_changing_role);
    if (piv_changing_role == PO::UNBLOCKING_PIN) return uint8_t{0};
    return Error(Error::Code::UNSUPPORTED, "");
}

Ret<void, AuthError> T4100Card::_unblock_pin_with_xauth(const Bytes& response, const Bytes& encoded_pin) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked, og::log::impl::masked);
    const Role xauth = role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    AuthData challenge;
    challenge.type = AuthData::Type::CHALLENGE;
    challenge.data = response;
    if (auto r = _authenticate_aca(xauth, challenge); !r) return r;
    auto answer = reader->transmit(ACA_RESET_RETRY_COUNTER(0x02, {}, encoded_pin));
    if (!answer) return AuthError(answer.error().code, answer.error().message, -1);
    return tessarine::auth_error_from_status(answer->second, xauth);
}

Ret<void, AuthError> T4100Card::_unblock_puk(const Role& puk_role, const Role& on_behalf_of, const AuthData& old_auth,
                                             const AuthData& new_auth) {
    OG_FUNC(log::MIDDLEWARE, puk_role, on_behalf_of, og::log::impl::masked, og::log::impl::masked);
    if (auto r = change_puk_at_aca(puk_role, on_behalf_of, old_auth, new_auth); !r) return r;
    // From here on the card holds the new PUK: the change has happened whatever the two
    // writes below do, and a caller told otherwise would discard a live PUK. The host
    // keeps no copy of the value.
    {
        std::lock_guard lock(card_mutex);
        has_puk = true;
    }
    if (auto w = update_object_struct(puk_role, {{PUK_TAG, new_auth.data}}); !w)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error writing the PUK container: {}", w.error());
    if (auto w = update_object_struct(object_from_id(static_cast<int>(Object::PUK_PRESENCE_CONTAINER)),
                                      {{PUK_PRESENCE_TAG, Bytes{0x01}}});
        !w)
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error writing the PUK presence marker: {}", w.error());
    return {};
}

} // namespace og
