// Private-key signing and decryption: the PIN-always re-authentication before each
// use, and host-side padding when the card does only the raw RSA operation.

#include "authcache/authcache.h"
#include "config/config_registry.h"
#include "common/exception.h"
#include "common/labels.h"
#include "common/logging.h"
#include "middleware/api/token.h"
#include "middleware/crypto/crypto_encoding.h"
#include "middleware/token/token_transaction.h"

namespace og {

using impl::TokenTransaction;
using Code = Error::Code;
using config::AuthAlwaysCacheMode;

namespace {

enum class KeyOp { SIGN, DECRYPT };

struct OpTexts {
    std::string_view noun;          // in the failure lines
    std::string_view ask_context;   // modes 0 and 2
    std::string_view confirm_text;  // mode 1
    PrivateKey::Action action;
};

const OpTexts& texts(KeyOp op) {
    static const OpTexts sign{"signature", "to create a signature with {}", "Allow signing with {}?",
                              PrivateKey::Action::SIGN};
    static const OpTexts decrypt{"decryption", "to decrypt with {}", "Allow decryption with {}?",
                                 PrivateKey::Action::DECRYPT};
    return op == KeyOp::SIGN ? sign : decrypt;
}

AuthData::Type credential_type(AuthAlwaysCacheMode mode) {
    switch (mode) {
    case AuthAlwaysCacheMode::SINGLE_USE: return AuthData::Type::SINGLE_USE;
    case AuthAlwaysCacheMode::FULL_CACHING: return AuthData::Type::EXTERNAL;
    default: return AuthData::Type::CONFIRM_USE;
    }
}

// Clears the token's prompt context however the re-authentication ends.
struct PromptContextReset {
    Token& token;
    ~PromptContextReset() { token.prompt_context.reset(); }
};

// Counts one use of the role's cached credential.
void mark_used(const Role& role, const std::string& token_id) {
    authcache::ItemSpec used;
    used.object_id = role.uuid();
    used.token_id = token_id;
    (void)authcache::mark_auth_data_used(used);
}

Ret<void> reauthenticate(Token& token, const PrivateKey& key, const std::string& token_id, KeyOp op) {
    const auto& t = texts(op);
    Condition default_role;
    default_role.is_default = true;
    auto candidates = select_matching(key.allowed_roles(PrivateKey::AnyAction(t.action)), default_role);
    if (candidates.empty()) {
        auto text = fmt::format("Failed to authenticate for a PIN-always {}: no suitable PIN found", t.noun);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Code::ACCESS_DENIED, std::move(text));
    }
    const Role& role = candidates.front();

    const auto mode = config::get_key(config::AUTHCACHE_AUTH_ALWAYS_MODE);
    const bool confirms = mode != AuthAlwaysCacheMode::SINGLE_USE && mode != AuthAlwaysCacheMode::FULL_CACHING;
    Ret<void, AuthError> result = Code::INTERNAL_ERROR;
    {
        PromptContextReset reset{token};
        if (!token.prompt_context)
            token.prompt_context =
                fmt::format(fmt::runtime(confirms ? t.confirm_text : t.ask_context), object_label(key.label()));
        result = role.authenticate(AuthData{credential_type(mode), {}}, Role::Purpose::KEY_USE);
    }
    if (result) {
        mark_used(role, token_id);
        return {};
    }
    if (mode == AuthAlwaysCacheMode::FULL_CACHING) return {};
    auto text = fmt::format("Failed to authenticate for a PIN-always {}: {}", t.noun, result.error());
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return Error(Code::ACCESS_DENIED, std::move(text));
}

// The card checks the context-specific login's credential once more, for this use.
Ret<void> verify_again(const KeyUseLogin& login, const std::string& token_id, KeyOp op) {
    auto r = login.role.authenticate(login.credential, Role::Purpose::KEY_USE);
    if (!r) {
        auto text = fmt::format("Failed to authenticate the {} again: {}", texts(op).noun, r.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        const auto code = r.error().code == Code::COMMUNICATION_ERROR ? Code::COMMUNICATION_ERROR : Code::ACCESS_DENIED;
        return Error(code, std::move(text));
    }
    mark_used(login.role, token_id);
    return {};
}

// The PIN check a PIN-always key's use needs before the card operation. `relied` tells
// that the context-specific login's check is taken as it stands.
Ret<void> authenticate_use(Token& token, const PrivateKey& key, const std::string& token_id, KeyOp op,
                           const std::optional<KeyUseLogin>& login, bool& relied) {
    relied = false;
    if (!login) return reauthenticate(token, key, token_id, op);
    // The card grants one use per check, and any command since (another session's
    // signature, its own check) may have used it up: the check stands only while nothing
    // has reached the card since.
    if (login->card_use_mark != token._card_use_mark()) return verify_again(*login, token_id, op);
    relied = true;
    mark_used(login->role, token_id);
    return {};
}

Ret<Bytes> card_operation(Token& token, const PrivateKey& key, KeyOp op, const CryptoParams& params,
                          const Bytes& data) {
    const auto alg = key.alg_info();
    const bool native = token._supports(key, params);
    const bool raw = !native && token._supports(key, CryptoParams{});
    if (native || !raw) return op == KeyOp::SIGN ? token._sign(key, params, data) : token._decrypt(key, params, data);

    if (!params.padding) return Code::UNSUPPORTED;
    if (op == KeyOp::SIGN) {
        auto block = crypto::message_encode(params, data, alg.size);
        if (!block) return block.error();
        return token._sign(key, CryptoParams{}, *block);
    }
    auto block = token._decrypt(key, CryptoParams{}, data);
    if (!block) return block.error();
    return crypto::message_decode(params, *block);
}

Ret<Bytes> private_key_operation(const PrivateKey& key, std::shared_ptr<Token> locked, KeyOp op,
                                 const CryptoParams& params, const Bytes& data,
                                 const std::optional<KeyUseLogin>& authenticated) {
    TokenTransaction tx(std::move(locked));
    Token& token = *tx;
    const auto token_id = token.info().uuid;

    bool relied = false;
    if (key.alg_info().keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)) {
        if (auto ok = authenticate_use(token, key, token_id, op, authenticated, relied); !ok) return ok.error();
    } else {
        // Any other key's use counts against every cached credential of the token,
        // so a later PIN-always use cannot ride on a PIN that already served.
        authcache::ItemSpec all_of_token;
        all_of_token.token_id = token_id;
        (void)authcache::mark_auth_data_used(all_of_token);
    }

    auto result = card_operation(token, key, op, params, data);
    if (relied && !result && result.error().code == Code::ACCESS_DENIED) {
        // Another process's command is seen by nobody but the card: a refusal of the
        // relied-on check is answered with the check done again, in this transaction.
        if (auto again = verify_again(*authenticated, token_id, op); !again) return again.error();
        result = card_operation(token, key, op, params, data);
    }
    return result;
}

} // namespace

Ret<Bytes> PrivateKey::sign(const CryptoParams& params, const Bytes& data,
                             const std::optional<KeyUseLogin>& authenticated) const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    return private_key_operation(*this, lock_token(), KeyOp::SIGN, params, data, authenticated);
}

Ret<Bytes> PrivateKey::decrypt(const CryptoParams& params, const Bytes& data,
                               const std::optional<KeyUseLogin>& authenticated) const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    return private_key_operation(*this, lock_token(), KeyOp::DECRYPT, params, data, authenticated);
}

} // namespace og
