// T52Card roles and access rules: the roles the ACA's properties announce, the PIN and
// XAUTH settings they carry, the card's life cycle, and the ACA's access-control rules
// with the role answers built on them.

#include <bit>
#include <utility>

#include "common/logging.h"
#include "middleware/cards/piv/piv.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

// Reads the ACA's properties to decide which role objects exist (PIN, administration key,
// unblocking PIN) and which PIN, XAUTH, interface and FIPS settings apply. It reads the ACR tables
// into acr_codes (ACR id to code) and acr_map (applet AID to oid to rule bytes). The
// _allowed_roles overloads decide who may act on an object, key, role or slot, either by walking
// those rule bytes with allowed_role_op or, for keys shown through the PIV end-point applet, from
// the PIV mapping. discover_roles and parse_acrs share the ACA data cache, and a properties answer
// that differs from the cached one clears it.
constexpr uint8_t TAG_VERSION = 0x01;
constexpr uint8_t TAG_XAUTH_INFO = 0x20;
constexpr uint8_t TAG_XAUTH_USABLE = 0x21;
constexpr uint8_t TAG_FIPS_STATE = 0x24;
constexpr uint8_t TAG_CARD_EDGE = 0x25;
constexpr uint8_t TAG_INTERFACE = 0x26;
constexpr uint8_t TAG_PIN_LENGTH = 0x30;
constexpr uint8_t TAG_PIN_POLICY = 0x31;

// Instruction bytes that ACR rule entries are matched against by their first byte, one for each
// kind of operation asked about.
constexpr uint8_t INS_SIGN_DECRYPT = 0x42;
constexpr uint8_t INS_GENERATE_KEY = 0x46;
constexpr uint8_t INS_READ_BUFFER = 0x52;
constexpr uint8_t INS_UPDATE_BUFFER = 0x58;
constexpr uint8_t INS_PUT_KEY = 0xD8;

int value_of(const og::Object& o) { return o.id() - 1; }

constexpr int PIN_ROLE = static_cast<int>(T52Card::Object::APPLICATION_PIN);
constexpr int PUK_ROLE = static_cast<int>(T52Card::Object::UNBLOCKING_PIN);
constexpr int XAUTH_ROLE = static_cast<int>(T52Card::Object::ADMINISTRATION_KEY);


} // namespace

// Creates an empty record whose uuid comes from object_uuid with no bytes. An existing record for
// the same object is replaced, losing its fields.
void T52Card::register_object(Object value) {
    const auto object = object_from_id(value);
    ObjectInfo record;
    record.uuid = object_uuid(object, Bytes());
    object_infos[object] = std::move(record);
}

Ret<void> T52Card::discover_roles() {
    OG_FUNC(log::MIDDLEWARE);
    // Every flag is reset first, so a later discovery keeps nothing from an earlier answer. The
    // challenge type stays 1 unless XAUTH_INFO gives 0 or 1. unblocking_pin_usable is cleared
    // here, and nothing in this method sets it.
    unblocking_pin_usable = false;
    xauth_unusable_managed = false;
    xauth_usable = false;
    xauth_challenge_type = 1;
    // The detection's answer stands for the first discovery; later ones ask the card.
    Bytes answer;
    // std::exchange clears the detected answer as it is taken, so that answer is used at most
    // once.
    if (auto detected = std::exchange(detected_aca_properties, std::nullopt)) {
        answer = std::move(*detected);
    } else {
        if (auto s = select_aca_logged(); !s) return s;
        auto r = call_apdu(v27::ACA_GET_PROPERTIES());
        if (!r) return r.error();
        answer = *r;
    }
    if (auto cached = aca_data_cache.get(ACA_PROPERTIES_TAG); cached && *cached != answer) {
        // The card was changed since its answers were cached (initialised or reset
        // elsewhere): nothing cached for it can be trusted.
        (void)wipe_cache();
        aca_data_cache = asn1::DERTLVMap();
        applet_data_cache = asn1::DERTLVMap();
    }
    // The answer is cached before it is parsed, so a malformed answer is still stored.
    aca_data_cache.set(ACA_PROPERTIES_TAG, answer);
    try {
        // Only single-byte tags are read; longer and unknown tags are skipped. A malformed TLV
        // throws and ends the parse with INVALID_DATA, but roles registered before the throw
        // remain.
        for (asn1::TLVIterator it(answer.begin(), answer.end()), end(answer.end(), answer.end()); !(it == end);
             ++it) {
            const auto element = *it;
            if (element.tag.size() != 1) continue;
            const Bytes& v = element.value;
            switch (element.tag[0]) {
            case TAG_VERSION: aca_applet_version = v; break;
            case TAG_XAUTH_INFO:
                // The type is taken from the second byte. Only 0x00 and 0x01 are accepted; any
                // other value is logged and the default of 1 stays.
                if (v.size() < 2) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid XAUTH_INFO: {}", v);
                } else if (v[1] == 0x00 || v[1] == 0x01) {
                    xauth_challenge_type = v[1];
                } else {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown XAuth challenge type: {}", unsigned(v[1]));
                }
                break;
            case TAG_XAUTH_USABLE:
                // Any nonzero first byte makes XAUTH usable and registers the administration key
                // role; without this tag that role is never registered.
                if (!v.empty() && v[0] != 0x00) {
                    xauth_usable = true;
                    register_object(Object::ADMINISTRATION_KEY);
                }
                break;
            case TAG_INTERFACE:
                // Only a one-byte value decides, and its top three bits must be 100. For example,
                // 0x85 & 0xE0 = 0x80 gives contactless.
                if (v.size() == 1) known_contactless = (v[0] & 0xE0) == 0x80;
                break;
            case TAG_PIN_LENGTH:
                if (v.empty()) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PIN length data: {}", v);
                } else {
                    pin_length = v[0];
                    OG_LOG(log::MIDDLEWARE, L_INFO, "PIN length is {}", pin_length);
                }
                break;
            case TAG_PIN_POLICY:
                // Four bytes are required, though only the first two, minimum and maximum length,
                // are read.
                if (v.size() < 4) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid PIN_POLICY: {}", v);
                } else {
                    pin_min_length = v[0];
                    pin_max_length = v[1];
                }
                break;
            case TAG_FIPS_STATE:
                if (v.empty())
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid FIPS_STATE: {}", v);
                else
                    fips = v[0] == 0x01 || v[0] == 0x02;
                break;
            case TAG_CARD_EDGE:
                // A first byte of 0x01 is logged as GSC-IS 2.1. The card counts as managed when
                // the low two bits of the second byte are 01: 0x05 & 0x03 = 1 is managed, while
                // 0x03 is not. This tag is the only way the PIN role gets registered.
                if (v.size() >= 2 && v[0] == 0x01) {
                    OG_LOG(log::MIDDLEWARE, L_INFO, "Card edge is GSC-IS 2.1");
                    managed = (v[1] & 0x03) == 0x01;
                    register_object(Object::APPLICATION_PIN);
                } else {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid CARD_EDGE: {}", v);
                }
                break;
            default: break;
            }
        }
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing GET PROPERTIES response: {}", e.what());
        return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing GET PROPERTIES response : {} ", e.what()));
    }
    // The unblocking PIN role is registered only for a managed card without usable XAUTH. This is
    // decided after the whole answer is read, so the order of the tags does not matter.
    if (!xauth_usable && managed) {
        xauth_unusable_managed = true;
        register_object(Object::UNBLOCKING_PIN);
    }
    return {};
}

std::vector<Role> T52Card::roles(int selector) {
    // Selectors other than 0 and 1 give no roles; both of those run the same default-role query.
    if (selector != 0 && selector != 1) return {};
    Condition c;
    c.is_default = true;
    return select_matching<Role>(Token::objects<Role>(), c);
}

bool T52Card::_is_default(const Role& obj) const {
    OG_FUNC(log::MIDDLEWARE, obj);
    // Only the PIN role counts as default, and only once a record registers it.
    const bool r = value_of(obj) == PIN_ROLE && object_infos.count(to_variant(obj));
    log_return_value(r);
    return r;
}

bool T52Card::_is_admin(const Role& obj) const {
    OG_FUNC(log::MIDDLEWARE, obj);
    // Unlike _is_default, this does not require the PIN role to be registered.
    const bool r = value_of(obj) == PIN_ROLE;
    log_return_value(r);
    return r;
}

bool T52Card::_is_unblocking(const Role& obj) const {
    OG_FUNC(log::MIDDLEWARE, obj);
    const bool r = value_of(obj) == PUK_ROLE;
    log_return_value(r);
    return r;
}

bool T52Card::_supports_challenge(const Role& obj) const {
    OG_FUNC(log::MIDDLEWARE, obj);
    // Challenge support needs the administration key role to be registered, which happens only
    // when XAUTH is usable.
    const bool r = value_of(obj) == XAUTH_ROLE && object_infos.count(to_variant(obj));
    log_return_value(r);
    return r;
}

Ret<void> T52Card::detect_lifecycle() {
    OG_FUNC(log::MIDDLEWARE);
    // Set first, so every failure before the PIN check leaves the life cycle at PERSONALIZED.
    info.lifeCycle = LifeCycle::PERSONALIZED;
    if (auto sel = select_aca(); !sel) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to select ACA applet, life cycle set to PERSONALIZED: {}",
               static_cast<const Error&>(sel.error()));
        return Error(sel.error().code, sel.error().message);
    }
    // Sent through reader->transmit, whose result carries the status word checked below.
    auto state = reader->transmit(tessarine::ACA_VERIFY_STATUS());
    if (!state) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to transmit VERIFY APDU, life cycle set to PERSONALIZED: {}",
               static_cast<const Error&>(state.error()));
        return Error(state.error().code, state.error().message);
    }
    // Any status word other than 0x6A88 ends here as PERSONALIZED; only 0x6A88 goes on to the
    // properties check.
    if (state->second.sw != 0x6A88) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "PIN is set, life cycle set to PERSONALIZED");
        return {};
    }
    info.lifeCycle = LifeCycle::MANUFACTURING;
    auto r = reader->transmit(v27::ACA_GET_PROPERTIES());
    if (!r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error transmitting GET_PROPERTIES APDU, life cycle set to MANUFACTURING: {}",
               static_cast<const Error&>(r.error()));
        return Error(r.error().code, r.error().message);
    }
    if (!r->second.ok()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error sending GET_PROPERTIES APDU, life cycle set to MANUFACTURING: {}",
               r->second);
        return Error(Error::Code::INTERNAL_ERROR, "Error sending GET_PROPERTIES APDU");
    }
    auto props = v27::parse_aca_properties(r->first);
    // Properties that cannot be parsed leave the life cycle at MANUFACTURING and still return
    // success.
    if (!props) return {};
    if (props->xauth_usable) {
        info.lifeCycle = LifeCycle::PRE_PERSONALIZED;
        OG_LOG(log::MIDDLEWARE, L_INFO, "XAUTH is usable or card is server managed, life cycle set to PRE_PERSONALIZED");
    }
    // An interface info of 8 or 9 means contactless here, which is a different test from
    // discover_roles' bit mask.
    if (props->interface_info) known_contactless = *props->interface_info == 8 || *props->interface_info == 9;
    if (props->version) {
        aca_applet_version = *props->version;
        OG_LOG(log::MIDDLEWARE, L_INFO, "Detected ACA applet version: {}", aca_applet_version);
    }
    return {};
}

Ret<void> T52Card::parse_acrs() {
    OG_FUNC(log::MIDDLEWARE);
    // The ACA's GET ACR answers, from the ACA data cache or the card (then cached); the ACA
    // is selected only for a table the cache does not hold.
    auto aca_table = [this](const Bytes& cache_tag, const APDU& command) -> Ret<Bytes> {
        if (auto cached = aca_data_cache.get(cache_tag)) return *cached;
        if (auto s = select_aca_logged(); !s) return s.error();
        auto r = call_apdu(command);
        if (!r) return r.error();
        return *r;
    };
    auto table = aca_table(ACR_TABLE_TAG, v27::ACA_GET_ACR_TABLE());
    if (!table) return table.error();
    aca_data_cache.set(ACR_TABLE_TAG, *table);
    const Bytes& t = *table;
    // ACR table entries are [length][id][one byte][code...], with the length counted from the id.
    // Example: 04 07 00 AA BB gives length 4, id 7 and code AA BB. A table of 3 bytes or fewer
    // holds no entry, and fewer than 4 bytes left end the walk.
    if (t.size() > 3) {
        for (size_t p = 0; p + 3 < t.size();) {
            const size_t l = t[p];
            const uint8_t id = t[p + 1];
            if (l == 0) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {}", t);
                return Error::Code::INVALID_DATA;
            }
            // An entry running past the table is rejected. Length 0 is rejected before this, since
            // it would never advance p.
            if (p + 1 + l > t.size()) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {} ({} + {} > {})", l, p + 1, l, t.size());
                return Error::Code::INVALID_DATA;
            }
            // An entry too short for its id and the byte after it names no code.
            if (l < 2) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {}", t);
                return Error::Code::INVALID_DATA;
            }
            // Length 2 gives an empty code, and a repeated id overwrites the earlier code.
            Bytes code(t.begin() + long(p + 3), t.begin() + long(p + 1 + l));
            OG_LOG(log::MIDDLEWARE, L_INFO, "ACR ID {}: {}", unsigned(id), code);
            acr_codes[id] = std::move(code);
            p += 1 + l;
        }
    }
    auto objects = aca_table(OBJECT_ACR_TABLE_TAG, v27::ACA_GET_OBJECT_ACR_TABLE());
    if (!objects) return objects.error();
    aca_data_cache.set(OBJECT_ACR_TABLE_TAG, *objects);
    const Bytes& o = *objects;
    // The object ACR table is made of blocks, each [byte][applet id][count] followed by count
    // entries of [length][2-byte oid][rule...]. A table under 2 bytes is invalid, and one of up to
    // 4 bytes holds no rules.
    if (o.size() < 2) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR size: {}", o);
        return Error::Code::INVALID_DATA;
    }
    if (o.size() <= 4) return {};
    size_t q = 0;
    do {
        if (q + 3 > o.size()) break;
        const uint8_t applet_id = o[q + 1];
        // Each block's applet id must resolve to an AID; otherwise the whole parse fails with that
        // error.
        auto aid = get_applet_aid(applet_id);
        if (!aid) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown applet ID for AID {}: {}", unsigned(applet_id), aid.error());
            return aid.error();
        }
        OG_LOG(log::MIDDLEWARE, L_INFO, "AID {}", *aid);
        // Rules from several blocks for the same AID are merged, and a repeated oid overwrites the
        // earlier rule.
        auto& rules = acr_map[*aid];
        const size_t n = o[q + 2];
        q += 3;
        for (size_t i = 0; i < n; ++i) {
            if (q >= o.size()) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {} ({} + {} > {})", 0, q + 1, 0, o.size());
                return Error::Code::INVALID_DATA;
            }
            const size_t m = o[q];
            // Example: entry 03 01 02 AA has length 3, oid 01 02 and rule AA. A length below 2
            // cannot hold the oid.
            if (q + 1 + m > o.size() || m < 2) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {} ({} + {} > {})", m, q + 1, m, o.size());
                return Error::Code::INVALID_DATA;
            }
            Bytes oid{o[q + 1], o[q + 2]};
            OG_LOG(log::MIDDLEWARE, L_INFO, "  OID {}", oid);
            rules[oid] = Bytes(o.begin() + long(q + 3), o.begin() + long(q + 1 + m));
            q += 1 + m;
        }
    } while (q + 4 < o.size());
    return {};
}

bool T52Card::allowed_role_op(const Bytes& acr_data, const Role& role, uint8_t op) {
    OG_FUNC(log::MIDDLEWARE, acr_data, role, op);
    bool result = false;
    if (acr_data.size() > 2) {
        // Rule entries are [op][flags][k parameter bytes][ACR id], where k is the number of set
        // bits in flags & 0x07, so each entry spans k+3 bytes. The first entry for op that has no
        // parameters decides the answer.
        for (size_t p = 0; p + 2 < acr_data.size();) {
            const uint8_t flags = acr_data[p + 1];
            const size_t k = size_t(std::popcount(unsigned(flags & 0x07)));
            const size_t next = p + k + 3;
            // An entry whose parameters or id lie past the rules ends the walk.
            if (p + k + 2 >= acr_data.size()) break;
            const uint8_t id = acr_data[p + k + 2];
            // Entries for another operation, or with parameters, are skipped.
            if (acr_data[p] != op || (flags & 0x07) != 0) {
                p = next;
                continue;
            }
            // ACR id 0 allows the op and id 1 refuses it, whatever the role; other ids are looked
            // up in acr_codes. Example: 52 00 00 allows INS_READ_BUFFER.
            if (id == 0x00) {
                result = true;
                break;
            }
            if (id == 0x01) break;
            auto code = acr_codes.find(id);
            if (code == acr_codes.end()) {
                OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown ACR ID {}", unsigned(id));
                p = next;
                continue;
            }
            const int v = value_of(role);
            // The administration key role needs a code listed in XAUTH_ACRS, and the PIN role one
            // listed in PIN_ACRS. Any other role moves on to the next entry.
            if (v == XAUTH_ROLE) {
                result = XAUTH_ACRS.count(code->second) != 0;
                break;
            }
            if (v == PIN_ROLE) {
                result = PIN_ACRS.count(code->second) != 0;
                break;
            }
            OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown role");
            p = next;
        }
    }
    log_return_value(result);
    return result;
}

std::vector<Role> T52Card::allowed_object_op(const Bytes& aid, const Bytes& oid, uint8_t op) {
    OG_FUNC(log::MIDDLEWARE, aid, oid, op);
    std::vector<Role> out;
    auto applet = acr_map.find(aid);
    if (applet == acr_map.end()) return out;
    auto rules = applet->second.find(oid);
    if (rules == applet->second.end()) return out;
    // The administration key role is tested before the PIN role, so a result holding both keeps
    // that order. An unknown AID or oid gives no roles.
    for (auto value : {Object::ADMINISTRATION_KEY, Object::APPLICATION_PIN}) {
        const auto role = object_from_id<Role>(value);
        if (allowed_role_op(rules->second, role, op)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "{} allowed for {}", role, op);
            out.push_back(role);
        }
    }
    return out;
}

std::vector<Role> T52Card::_allowed_roles(const og::Object& object, og::Object::Action action) {
    if (action != og::Object::Action::READ) return {};
    // at throws for an object without a record. Only READ is answered; every other action gets no
    // roles.
    const auto& record = object_infos.at(to_variant(object));
    // An object in a container whose read rule the card gave: that rule says who may read it,
    // before its contents were read as after, so that reading them changes no attribute.
    // The unlock code is never shown, whatever its container's rule.
    const int value = value_of(object);
    // The object counts as located when its record has an aid, an oid, and nonzero tag and value
    // sizes.
    const bool located = !record.aid.empty() && !record.oid.empty() && record.tags_size && record.values_size;
    if (located && value != static_cast<int>(Object::UNBLOCKING_PIN) && value != static_cast<int>(Object::PUK_CONTAINER))
        if (auto applet = acr_map.find(record.aid); applet != acr_map.end() && applet->second.count(record.oid)) {
            // The rule "always" allows every role; one that names a credential allows one.
            if (allowed_object_op(record.aid, record.oid, INS_READ_BUFFER).size() > 1) return {EVERYONE()};
            return {};
        }
    // When no rule applies, an object whose contents are already known is readable by everyone.
    if (record.contents) return {EVERYONE()};
    return {};
}

std::vector<Role> T52Card::_allowed_roles(const PrivateKey& key, PrivateKey::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, key);
    std::vector<Role> out;
    std::optional<Slot> slot;
    // The key's slot and the slot's record are both optional; when either is missing, the
    // card-rule checks below give no roles.
    if (auto it = object_infos.find(to_variant(key)); it != object_infos.end()) slot = it->second.slot;
    const ObjectInfo* slot_record = nullptr;
    if (slot)
        if (auto it = object_infos.find(to_variant(*slot)); it != object_infos.end()) slot_record = &it->second;
    if (const auto* a = std::get_if<PrivateKey::Action>(&action)) {
        // Only DECRYPT and SIGN get roles, and only for a key that has a slot.
        if (!slot || (*a != PrivateKey::Action::DECRYPT && *a != PrivateKey::Action::SIGN)) return out;
        if (has_piv_ep_applet && slot_record) {
            if (auto m = piv_ep_mapping.find(slot_record->oid); m != piv_ep_mapping.end()) {
                if (auto piv_object = piv::object_from_container_aid(m->second)) {
                    // These are the values that discover_piv_aid_mapping assigns. 43, which it
                    // pairs with piv_card_auth, needs no role. 42, 44, 45 and the retired 46 to 50
                    // need the PIN. Any other mapped container gets no roles, and the ACR is not
                    // consulted.
                    const int p = static_cast<int>(*piv_object);
                    if (p == 43) return {EVERYONE()};
                    if (p == 42 || p == 44 || p == 45 || (p >= 46 && p <= 50))
                        return {object_from_id<Role>(Object::APPLICATION_PIN)};
                    return out;
                }
            }
        }
        // Otherwise the slot's ACR rule for INS_SIGN_DECRYPT decides.
        if (slot_record) out = allowed_object_op(slot_record->aid, slot_record->oid, INS_SIGN_DECRYPT);
        return out;
    }
    const auto a = std::get<og::Object::Action>(action);
    switch (a) {
    // Reading a private key is allowed to no role; updating, destroying or creating it follows the
    // slot's PUT KEY rule.
    case og::Object::Action::READ: return out;
    case og::Object::Action::UPDATE:
    case og::Object::Action::DESTROY:
    case og::Object::Action::CREATE:
        if (slot_record) out = allowed_object_op(slot_record->aid, slot_record->oid, INS_PUT_KEY);
        return out;
    default: OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown action {}", a); return out;
    }
}

std::vector<Role> T52Card::_allowed_roles(const Role& role, Role::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, role);
    std::vector<Role> out;
    const auto pin = object_from_id<Role>(Object::APPLICATION_PIN);
    const auto puk = object_from_id<Role>(Object::UNBLOCKING_PIN);
    const auto xauth = object_from_id<Role>(Object::ADMINISTRATION_KEY);
    if (const auto* a = std::get_if<Role::Action>(&action)) {
        // Only CHANGE is answered for role actions.
        if (*a != Role::Action::CHANGE) return out;
        const int v = value_of(role);
        // The PIN may be changed by itself and by the administration key when XAUTH is usable. It
        // may also be changed by the unblocking PIN on a managed card without XAUTH, or when
        // unblocking_pin_usable is set.
        if (v == PIN_ROLE) {
            out.push_back(pin);
            if (xauth_usable) out.push_back(xauth);
            if (xauth_unusable_managed || unblocking_pin_usable) out.push_back(puk);
        } else if (v == XAUTH_ROLE) {
            // The administration key may be changed with the PIN only on a card that is not
            // managed.
            if (!managed) out.push_back(pin);
            if (xauth_usable) out.push_back(xauth);
            if (unblocking_pin_usable) out.push_back(puk);
        }
        return out;
    }
    // Reading the unblocking PIN role is allowed to the PIN only when unblocking_pin_usable is
    // set.
    if (std::get<og::Object::Action>(action) == og::Object::Action::READ && value_of(role) == PUK_ROLE &&
        unblocking_pin_usable)
        out.push_back(pin);
    return out;
}

std::vector<Role> T52Card::_allowed_roles(const Slot& slot, Slot::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, slot);
    const auto* a = std::get_if<Slot::Action>(&action);
    if (!a) return {};
    uint8_t ins = 0;
    // Each slot action is checked against the ACR rule of one instruction. Other slot actions, and
    // actions that are not slot actions, give no roles.
    switch (*a) {
    case Slot::Action::GENERATE_KEYPAIR: ins = INS_GENERATE_KEY; break;
    case Slot::Action::IMPORT_KEYPAIR: ins = INS_PUT_KEY; break;
    case Slot::Action::IMPORT_CERTIFICATE: ins = INS_UPDATE_BUFFER; break;
    default: OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported slot action {}", *a); return {};
    }
    auto it = object_infos.find(to_variant(slot));
    // A slot without a record has no rules to check.
    if (it == object_infos.end()) return {};
    return allowed_object_op(it->second.aid, it->second.oid, ins);
}

} // namespace og
