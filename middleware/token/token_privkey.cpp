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

Ret<Bytes> card_operation(Token& token, const PrivateKey& key, KeyOp op, const CryptoParams& params,
                          const Bytes& data) {
    return op == KeyOp::SIGN ? token._sign(key, params, data) : token._decrypt(key, params, data);
}

Ret<Bytes> private_key_operation(const PrivateKey& key, std::shared_ptr<Token> locked, KeyOp op,
                                 const CryptoParams& params, const Bytes& data,
                                 const std::optional<Role>& authenticated) {
    TokenTransaction tx(std::move(locked));
    Token& token = *tx;
    const auto alg = key.alg_info();
    const auto token_id = token.info().uuid;

    if (alg.keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)) {
        if (authenticated) {
            // The card has just checked the PIN for this use: a second check would only
            // repeat it. Should the card have let it lapse since, it refuses the operation.
            mark_used(*authenticated, token_id);
        } else if (auto ok = reauthenticate(token, key, token_id, op); !ok) {
            return ok.error();
        }
    } else {
        // Any other key's use counts against every cached credential of the token,
        // so a later PIN-always use cannot ride on a PIN that already served.
        authcache::ItemSpec all_of_token;
        all_of_token.token_id = token_id;
        (void)authcache::mark_auth_data_used(all_of_token);
    }

    const bool native = token._supports(key, params);
    const bool raw = !native && token._supports(key, CryptoParams{});
    if (native || !raw) return card_operation(token, key, op, params, data);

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

} // namespace

Ret<Bytes> PrivateKey::sign(const CryptoParams& params, const Bytes& data,
                             const std::optional<Role>& authenticated) const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    return private_key_operation(*this, lock_token(), KeyOp::SIGN, params, data, authenticated);
}

Ret<Bytes> PrivateKey::decrypt(const CryptoParams& params, const Bytes& data,
                               const std::optional<Role>& authenticated) const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    return private_key_operation(*this, lock_token(), KeyOp::DECRYPT, params, data, authenticated);
}

} // namespace og
