#pragma once
// A T52Card whose roles and key records the test sets directly, so that login, credential
// changes and key operations are driven over the simulated card without role and object
// discovery.

#include "middleware/token/token_transaction.h"
#include "t52/t52_fixture.h"
#include "tools/cardsim/gscis/card27.hpp"
#include "tools/cardsim/gscis/encoding.hpp"

namespace og::test {

// A fixture with its "base" fixtures merged in (JSON merge patch), as the simulator reads it.
inline nlohmann::json resolved_fixture(const std::string& name) {
    auto j = fixture_json(name);
    if (!j.contains("base")) return j;
    auto merged = resolved_fixture(j.at("base").get<std::string>());
    j.erase("base");
    merged.merge_patch(j);
    return merged;
}

inline Bytes txt(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The roles as role discovery registers them: user PIN (default), PUK, XAUTH (challenge).
class RolesT52 : public T52Card {
public:
    using T52Card::T52Card;
    bool _is_default(const Role& role) const override { return is_role(role, Object::APPLICATION_PIN); }
    bool _supports_challenge(const Role& role) const override { return is_role(role, Object::ADMINISTRATION_KEY); }
    AlgorithmInfo _alg_info(const CryptoKey& key) const override {
        auto it = object_infos.find(ObjectVariant(PrivateKey(key.token_ref(), key.id())));
        if (it == object_infos.end() || !it->second.alg_info) return AlgorithmInfo{crypto::Alg::UNSUPPORTED, 0, 255, 0};
        return *it->second.alg_info;
    }
    std::string_view _class_name() const override { return "class og::T52Card"; }
    // The records role discovery keeps for the three roles (labels and UUIDs come from them).
    void register_roles() {
        for (auto o : {Object::APPLICATION_PIN, Object::UNBLOCKING_PIN, Object::ADMINISTRATION_KEY}) register_object(o);
    }
};

inline const Bytes T52_XAUTH = unhex("000102030405060708090A0B0C0D0E0F1011121314151617");
inline const std::string SELECT_ACA = "00a4040007a000000079100000";
inline const std::string SELECT_PIV = "00a404000ba000000308000010000100" "00";

class T52Cred : public T52Inproc {
protected:
    // Each card is driven inside one token transaction, as the token objects drive it, so an
    // applet the card has selected is not selected again.
    std::shared_ptr<RolesT52> card_with(const nlohmann::json& j, v27::PinPolicy policy = {8, 4, 8}) {
        held.reset();
        insert(j);
        card_reader = reader();
        auto t = std::make_shared<RolesT52>(card_reader, Bytes{});
        held.emplace(std::static_pointer_cast<Token>(t));
        t->pin_length = policy.pin_length;
        t->pin_min_length = policy.pin_min_length;
        t->pin_max_length = policy.pin_max_length;
        t->xauth_usable = true;
        t->register_roles();
        clear_journal();
        (void)log.new_lines();
        return t;
    }
    std::shared_ptr<RolesT52> fixture_card(const std::string& name) { return card_with(resolved_fixture(name)); }

    void TearDown() override { held.reset(); }
    std::optional<impl::TokenTransaction> held;
    // The reader object of the card made last: commands of the test's own go through it, as
    // a second reader object would wait for the card's transaction.
    std::shared_ptr<SCReader> card_reader;

    static Role role(const std::shared_ptr<RolesT52>& t, T52Card::Object o) {
        return Role(std::static_pointer_cast<Token>(t), static_cast<int>(o) + 1);
    }
    static AuthData pin(std::string_view p) { return AuthData{AuthData::Type::PIN, txt(p)}; }
    static AuthData challenge(const Bytes& b) { return AuthData{AuthData::Type::CHALLENGE, b}; }
    // The XAUTH response the simulated ACA expects: ECB of the challenge, or of the unlock
    // block on a card with challenge type 0.
    static Bytes xauth_response(const Bytes& key, const Bytes& block) { return *cardsim::gscis::des_family_ecb(key, block); }
    static Bytes unlock_code(const Bytes& key) { return xauth_response(key, cardsim::gscis::UNLOCK_BLOCK); }
    // XAUTH login: GET CHALLENGE, then the response.
    Ret<void, AuthError> xauth_login(const std::shared_ptr<RolesT52>& t, const Bytes& key, bool static_code = false) {
        auto xauth = role(t, T52Card::Object::ADMINISTRATION_KEY);
        auto c = t->_get_challenge(xauth);
        if (!c) return AuthError(c.error());
        return t->_authenticate(xauth, challenge(static_code ? unlock_code(key) : xauth_response(key, *c)));
    }
    static std::string verify_apdu(const Bytes& encoded) {
        return "00200000" + hex(Bytes{uint8_t(encoded.size())}) + hex(encoded) + "00";
    }
};

} // namespace og::test
