// DADI27Rude: detection, construction, the roles and PIN rules the ACA announces, the
// card's life cycle, object loading, the role rules and the diagnostics.

#include "middleware/cards/t52/token_piv_v27.h"

#include "common/logging.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

using PO = piv::Object;

// P1 40 is used by create, discover_roles and detect_lifecycle alike, so all three read the same
// ACA answer.
constexpr uint8_t PROPERTIES_P1 = 0x40;

// A role's id is its PIV object value plus one, so the object with value 0 is role 1.
bool is(const Role& role, PO o) { return role.id() == static_cast<int>(o) + 1; }

// A version 10 02 07 xx whose card edge the ACA manages; the first and fourth bytes are
// the caller's to check.
bool qualifies(const v27::ACAProperties& p) {
    // A version of 10 02 07 01 with managed set qualifies. The same version with managed unset or
    // false does not, and neither does a version shorter than three bytes.
    const bool version = p.version && p.version->size() >= 3 && (*p.version)[1] == 0x02 && (*p.version)[2] == 0x07;
    return version && p.managed.value_or(false);
}

} // namespace

std::string_view enum_name(DADI27Rude::UnlockMode m) {
    switch (m) {
    case DADI27Rude::UnlockMode::NONE: return "UnlockMode::NONE";
    case DADI27Rude::UnlockMode::UNLOCK_CODE: return "UnlockMode::UNLOCK_CODE";
    case DADI27Rude::UnlockMode::PUK: return "UnlockMode::PUK";
    }
    return "";
}

// The ACA is selected first, and GET PROPERTIES then goes to it. Every failure before construction
// returns null, meaning the card is not this type. The raw answer is passed on and parsed again by
// the constructor.
std::shared_ptr<DADI27Rude> DADI27Rude::create(std::shared_ptr<SCReader> reader) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    auto selected = reader->transmit(select_apdu(ACA_AID));
    if (!selected) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", selected.error());
        return nullptr;
    }
    if (!selected->second.ok()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", selected->second);
        return nullptr;
    }
    auto answer = reader->transmit(v27::GET_PROPERTIES(PROPERTIES_P1));
    if (!answer || !answer->second.ok()) return nullptr;
    auto props = v27::parse_aca_properties(answer->first);
    if (!props || !qualifies(*props)) return nullptr;
    // The PIV base throws when it cannot read the PIV applet; the caller reports that.
    return std::make_shared<DADI27Rude>(reader, answer->first);
}

// The label is set under the card lock, before any role or object is loaded.
DADI27Rude::DADI27Rude(std::shared_ptr<SCReader> r, const Bytes& properties)
    : PIVCard(std::move(r), UsePIVCache::ENABLED) {
    OG_FUNC(log::MIDDLEWARE, *reader);
    std::lock_guard lock(card_mutex);
    info.label = LABEL;
    // The managed PIV applet's keys are made by their issuer: no role of this card may
    // generate one in any container.
    info.makes_key_pairs = false;
    // Unreadable properties are read again when the roles are discovered.
    if (auto parsed = v27::parse_aca_properties(properties)) aca_properties = std::move(*parsed);
}

DADI27Rude::~DADI27Rude() { OG_FUNC(log::MIDDLEWARE); }

Ret<void> DADI27Rude::load_info_from_card() {
    auto r = PIVCard::load_info_from_card();
    // The PIV applet's own label would name the applet, not this card.
    std::lock_guard lock(card_mutex);
    info.label = LABEL;
    return r;
}

Ret<Bytes, SCReader::Error> DADI27Rude::select_aca() { return select_app(ACA_AID); }

Ret<void> DADI27Rude::select_aca_logged() { return select_app_logged(ACA_AID, "ACA"); }

// The card is queried only when no record is cached, which happens when the constructor's parse
// failed. detect_lifecycle replaces the cache before calling here.
Ret<void> DADI27Rude::discover_roles() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    if (!aca_properties) {
        if (auto s = select_aca_logged(); !s) return s;
        auto answer = call_apdu(v27::GET_PROPERTIES(PROPERTIES_P1));
        if (!answer) return answer.error();
        auto parsed = v27::parse_aca_properties(*answer);
        if (!parsed) return parsed.error();
        aca_properties = std::move(*parsed);
    }
    const v27::ACAProperties& p = *aca_properties;

    // The three credential roles are erased before reloading, so a role the ACA no longer
    // announces does not remain from an earlier discovery.
    for (auto value : {PO::APPLICATION_PIN, PO::ADMINISTRATION_KEY, PO::UNBLOCKING_PIN})
        object_infos.erase(object_from_id(static_cast<int>(value)));

    // For example, tag 21 = 01 with tag 20 = xx 00 gives xauth usable, key type 0 and UNLOCK_CODE
    // mode, with the administration key and the user PIN as roles. With tag 21 absent and nothing
    // known before, the mode is PUK and the roles are the unblocking PIN and the user PIN. A
    // usable key of type 1 leaves unlock_mode as it was.
    if (p.xauth_usable) {
        xauth_usable = *p.xauth_usable;
        load_role_info(PO::ADMINISTRATION_KEY);
    }
    if (p.xauth_challenge_type && xauth_usable) {
        xauth_key_type = *p.xauth_challenge_type;
        if (xauth_key_type == 0) unlock_mode = UnlockMode::UNLOCK_CODE;
    }
    if (!xauth_usable) {
        unlock_mode = UnlockMode::PUK;
        load_role_info(PO::UNBLOCKING_PIN);
    }
    load_role_info(PO::APPLICATION_PIN);

    // Only interface values 8 and 9 count as contactless. Each field below changes only when the
    // ACA reported it, so the defaults (PIN length 8, range 6 to 8) otherwise stand.
    if (p.interface_info) known_contactless = *p.interface_info == 8 || *p.interface_info == 9;
    if (p.managed) managed = *p.managed;
    if (p.fips) fips = *p.fips;
    if (p.pin_length) pin_length = *p.pin_length;
    if (p.pin_min_length) pin_min_length = *p.pin_min_length;
    if (p.pin_max_length) pin_max_length = *p.pin_max_length;
    return {};
}

// If the object's info cannot be read, the role stays absent from object_infos.
void DADI27Rude::load_role_info(piv::Object value) {
    OG_FUNC(log::MIDDLEWARE, value);
    const auto object = object_from_id(static_cast<int>(value));
    auto entry = object_info_from_card(object);
    if (entry) object_infos[object] = std::move(*entry);
}

// lifeCycle is set before each step, so an early failure leaves PERSONALIZED and a later one
// leaves MANUFACTURING. The error is still returned in both cases.
Ret<void> DADI27Rude::detect_lifecycle() {
    OG_FUNC(log::MIDDLEWARE);
    std::lock_guard lock(card_mutex);
    info.lifeCycle = LifeCycle::PERSONALIZED;
    if (auto s = select_aca(); !s) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to select ACA applet, life cycle set to PERSONALIZED: {}", s.error());
        return Error(s.error().code, s.error().message);
    }
    auto state = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!state) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to transmit VERIFY APDU, life cycle set to PERSONALIZED: {}",
               state.error());
        return Error(state.error().code, state.error().message);
    }
    // Any status other than 6A88 (ISO 7816 "referenced data not found") is taken to mean a PIN
    // exists, and this includes error statuses.
    if (state->second.sw != 0x6A88) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "PIN is set, life cycle set to PERSONALIZED");
        return {};
    }
    // No PIN set yet: the card has not left manufacturing, and what its ACA tells may
    // have changed with that.
    info.lifeCycle = LifeCycle::MANUFACTURING;
    // The properties are read again and the cache replaced before discover_roles, so the roles
    // follow the fresh answer.
    auto answer = reader->transmit(v27::GET_PROPERTIES(PROPERTIES_P1));
    if (!answer) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error transmitting GET_PROPERTIES APDU, life cycle set to MANUFACTURING: {}",
               answer.error());
        return Error(answer.error().code, answer.error().message);
    }
    if (!answer->second.ok()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error sending GET_PROPERTIES APDU, life cycle set to MANUFACTURING: {}",
               answer->second);
        return Error(Error::Code::INTERNAL_ERROR, "Error sending GET_PROPERTIES APDU");
    }
    auto parsed = v27::parse_aca_properties(answer->first);
    if (!parsed) return parsed.error();
    aca_properties = std::move(*parsed);
    return discover_roles();
}

// The PIV base loads the objects first, then the roles are discovered, then the life cycle is
// read. A failed role discovery skips the life-cycle step. detect_lifecycle logs its own failures,
// so its result is dropped here.
void DADI27Rude::load_objects_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    PIVCard::load_objects_from_card();
    if (auto r = discover_roles(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error loading roles from card: {}", r.error());
        return;
    }
    (void)detect_lifecycle();
}

// Only CHANGE on the user PIN yields roles; every object action, and every other role or action,
// yields none. With XAUTH usable and PUK mode the list is the user PIN, the administration key and
// the unblocking PIN.
std::vector<Role> DADI27Rude::_allowed_roles(const Role& role, Role::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, role);
    if (const auto* object_action = std::get_if<og::Object::Action>(&action)) {
        if (*object_action == og::Object::Action::READ) OG_LOG(log::MIDDLEWARE, L_ERROR, "NOT SUPPORTED");
        return {};
    }
    if (std::get<Role::Action>(action) != Role::Action::CHANGE || !is(role, PO::APPLICATION_PIN)) return {};
    std::lock_guard lock(card_mutex);
    std::vector<Role> out{role_from_id(static_cast<int>(PO::APPLICATION_PIN))};
    if (xauth_usable) out.push_back(role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)));
    if (unlock_mode != UnlockMode::NONE) out.push_back(role_from_id(static_cast<int>(PO::UNBLOCKING_PIN)));
    return out;
}

nlohmann::json DADI27Rude::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json doc = PIVCard::_diagnostics();
    std::lock_guard lock(card_mutex);
    doc["type"] = "Tessarine";
    doc["model"] = "ZANTO";
    // A version of 10 02 07 01 is shown as [16, 2, 7, 1]. With no version there is no "applets"
    // entry at all.
    if (aca_properties && aca_properties->version) {
        auto version = nlohmann::json::array();
        for (uint8_t b : *aca_properties->version) version.push_back(unsigned(b));
        doc["applets"] = nlohmann::json{{"ACA", std::move(version)}};
    }
    // The unlock mode is written as its number: 0 none, 1 unlock code, 2 PUK.
    doc["tessarine_properties"] = {
        {"fips", fips},
        {"managed", managed},
        {"unlock", static_cast<int32_t>(unlock_mode)},
        {"pin", {{"minimum", pin_min_length}, {"maximum", pin_max_length}, {"length", pin_length}}},
        {"xauth", {{"usable", xauth_usable}, {"key_type", xauth_key_type}}},
    };
    log::record_return_value(std::source_location::current(), "Ret(v=<unformattable>{})");
    return doc;
}

} // namespace og
