#pragma once
// DADI27Rude: a 2.7-generation card whose access-control applet (ACA) manages a full PIV
// applet. Objects, keys and their operations are the PIV applet's and so the PIV base's;
// the credentials (user PIN, PUK or static unlock code, XAUTH key) live in the ACA, which
// also tells the card's PIN rules, its unblocking mode and its life cycle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/ret.h"
#include "middleware/cards/piv/token_piv.h"
#include "middleware/cards/t52/tessarine_v27.h"

namespace og {

class DADI27Rude : public PIVCard {
public:
    // How the user PIN is unblocked on this card.
    enum class UnlockMode : uint32_t {
        NONE = 0,         // no unblocking role
        UNLOCK_CODE = 1,  // the static unlock code, checked by EXTERNAL AUTHENTICATE
        PUK = 2,          // a PUK, checked by RESET RETRY COUNTER
    };

    static inline const Bytes ACA_AID{0xA0, 0x00, 0x00, 0x00, 0x79, 0x10, 0x00};
    static constexpr std::string_view LABEL = "Tessarine v2.7 PIV Card";

    // The card as a PIV-managed 2.7-generation card; empty when it is none. Exceptions of
    // the PIV base (a PIV applet that cannot be read) reach the caller.
    static std::shared_ptr<DADI27Rude> create(std::shared_ptr<SCReader> reader);

    // `aca_properties`: the ACA's raw GET PROPERTIES answer.
    DADI27Rude(std::shared_ptr<SCReader> reader, const Bytes& aca_properties);
    ~DADI27Rude() override;

    // --- Token ---
    Ret<void, AuthError> _change_auth(const Role& role, const Role& on_behalf_of, const AuthData& old_auth,
                                      const AuthData& new_auth) override;
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override;
    Ret<void, AuthError> _deauthenticate(const Role& role) override;
    Ret<bool> _is_authenticated(const Role& role) override;
    Ret<void, Role::ValidationError> _validate_auth(const Role& role, const AuthData& auth) const override;
    using PIVCard::_allowed_roles;
    std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction action) override;

    // --- SmartCard ---
    nlohmann::json _diagnostics() override;
    std::string_view _class_name() const override { return "class og::DADI27Rude"; }

    // --- PIV base ---
    void load_objects_from_card() override;
    Ret<void> load_info_from_card() override;
    Ret<Bytes, Role::ValidationError> pad_and_validate_pin(const Role& role, const Bytes& pin) override;

    // --- ACA ---
    Ret<Bytes, SCReader::Error> select_aca();
    // The ACA SELECT; a failure is logged and answers COMMUNICATION_ERROR.
    Ret<void> select_aca_logged();
    Ret<void> discover_roles();
    Ret<void> detect_lifecycle();
    void load_role_info(piv::Object value);

    // --- credentials at the ACA ---
    Ret<void, AuthError> _authenticate_aca(const Role& role, const AuthData& auth);
    Ret<void, AuthError> _put_xauth_key(const Role& xauth_role, const Role& on_behalf_of, const AuthData& old_auth,
                                        const AuthData& new_auth);
    Ret<void, Role::ValidationError> validate_pin(const Role& role, const Bytes& pin) const;
    Ret<Bytes, Role::ValidationError> pad_pin(const Bytes& pin) const;

    // What the ACA told (read access for tests and diagnostics).
    UnlockMode unlock() const { return unlock_mode; }
    bool xauth_is_usable() const { return xauth_usable; }
    int32_t xauth_type() const { return xauth_key_type; }
    uint64_t pin_len() const { return pin_length; }
    uint64_t pin_min() const { return pin_min_length; }
    uint64_t pin_max() const { return pin_max_length; }

private:
    std::optional<v27::ACAProperties> aca_properties;
    UnlockMode unlock_mode = UnlockMode::NONE;
    bool xauth_usable = false;
    // Known only once the card has a usable XAUTH key; 0 until then.
    int32_t xauth_key_type = 0;
    bool managed = true;
    // The login state of the roles the ACA checks by EXTERNAL AUTHENTICATE (the ACA
    // answers the PIN's state itself).
    bool xauth_authenticated = false;
    bool fips = false;
    uint64_t pin_length = 8;
    uint64_t pin_min_length = 6;
    uint64_t pin_max_length = 8;
};

std::string_view enum_name(DADI27Rude::UnlockMode m);

} // namespace og
