// T52Card initialisation and factory reset. A card that is not personalised receives a fresh
// XAUTH key of its own; the unlock code derived from that key is written only once the card
// holds the key, so a failure at any step leaves a card that a second initialisation completes.

#include "middleware/cards/t52/token_t52.h"

#include <cryptopp/misc.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

// A three-key 3DES key: the card's XAUTH key and the key of its static unlock code.
constexpr size_t XAUTH_KEY_SIZE = 24;

Error logged(Error::Code code, std::string text) {
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return Error(code, std::move(text));
}

Error from_reader(const SCReader::Error& e) { return Error(e.code, e.message); }

// The key leaves this process only towards the card; the copy here is wiped when done.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size()); }
};

} // namespace

Ret<void> T52Card::initialize(const InitOptions& options) {
    OG_FUNC(log::MIDDLEWARE);
    if (info.lifeCycle == LifeCycle::PERSONALIZED) return logged(Error::Code::INVALID_DATA, "Card already initialized");
    // The code must be computable before the card changes at all: a malformed configured
    // block stops here with nothing sent.
    const WipedBytes key{random_bytes(XAUTH_KEY_SIZE)};
    {
        auto code = v27::static_unlock_code(key.bytes);
        if (!code) return code.error();
        CryptoPP::SecureWipeBuffer(code->data(), code->size());
    }
    info.label = options.label.value_or(std::string());

    std::optional<Role> user;
    for (const auto& role : Token::objects<Role>())
        if (role.is_default()) {
            user = role;
            break;
        }
    if (!user) return logged(Error::Code::INTERNAL_ERROR, "Card does not have a default PIN.");
    auto factory = FACTORY_PIN();
    if (!factory) return factory.error();
    if (auto a = user->authenticate(AuthData{AuthData::Type::PIN, *factory}); !a)
        return logged(Error::Code::ACCESS_DENIED,
                      fmt::format("Could not authenticate with the factory PIN: {}", a.error()));

    if (auto s = select_aca(); !s) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to select ACA applet, cannot update XAUTH key: {}",
               static_cast<const Error&>(s.error()));
        return from_reader(s.error());
    }
    for (const auto& command : {v27::ACA_UPDATE_XAUTH_PROPERTIES(0x00, 0x05, 0x08, 0x01),
                                v27::ACA_PUT_XAUTH_KEY(key.bytes)}) {
        if (auto answer = call_apdu(command); !answer) return answer.error();
    }
    // Only now does the card hold the key whose code the container is to carry.
    if (auto stored = set_up_unlock_code(key.bytes); !stored) return stored.error();
    (void)_update_cache_freshness();
    (void)reload(ReloadMode::FULL);
    return {};
}

Ret<void> T52Card::reset_to_factory_state() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto s = select_aca_logged(); !s) return s;
    if (auto answer = call_apdu(v27::ACA_RESET_CARD()); !answer) return answer.error();
    (void)reload(ReloadMode::FULL);
    return {};
}

} // namespace og
