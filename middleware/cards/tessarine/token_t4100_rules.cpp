// T4100 access-control rules: the rule table and the per-applet entry lists that the
// access-control applet publishes (GET ACR), the default rules of the PIV objects, and
// the decision which of the card's two roles may run an instruction on an object.

#include "middleware/cards/tessarine/token_t4100.h"

#include <algorithm>

#include "common/logging.h"

namespace og {

namespace {

using T = T4100Card::ACR_TYPE;
using I = T4100Card::PIV_INSTRUCTIONS;
using PO = piv::Object;

const std::unordered_map<uint8_t, Bytes> ACR_COMPLETIONS{
    {0x00, {0x00, 0x00, 0x00, 0x00}},
    {0x01, {0x00, 0x01, 0x00, 0x00}},
    {0x03, {0x00, 0x9D, 0x01, 0x1E, 0x01, 0x00}},
};

bool marked(uint8_t ins) {
    switch (ins) {
    case 0x50: case 0x82: case 0xDB: case 0xD8: case 0x34: case 0x2C: case 0x47: return true;
    default: return false;
    }
}

// Bytes needed by one entry that starts with this flags byte.
size_t entry_size(uint8_t flags) {
    return 3 + ((flags & 0x01) ? 1 : 0) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x04) ? 1 : 0);
}

struct DefaultRow {
    PO object;
    T4100Card::AcrEntries entries;
};

std::vector<PO> retired_certificates() {
    std::vector<PO> out;
    for (int n = 0; n < 20; ++n) out.push_back(static_cast<PO>(static_cast<int>(PO::RETIRED_KM_1_CERT) + n));
    return out;
}

// The object order of both default tables.
std::vector<PO> default_order() {
    std::vector<PO> out{PO::CCC,        PO::CHUID,         PO::PIV_AUTH_CERT,       PO::CH_FINGERPRINTS,
                        PO::PRINTED_INFO, PO::CH_FACIAL_IMAGE, PO::SIG_CERT,        PO::KEY_MANAGEMENT_CERT,
                        PO::CARD_AUTH_CERT, PO::SECURITY_OBJECT, PO::DISCOVERY,     PO::KEY_HISTORY};
    for (auto o : retired_certificates()) out.push_back(o);
    out.push_back(PO::CH_IRIS_IMAGE);
    return out;
}

bool is_key_certificate(PO o) {
    return o == PO::PIV_AUTH_CERT || o == PO::KEY_MANAGEMENT_CERT || o == PO::SIG_CERT ||
           (static_cast<int>(o) >= static_cast<int>(PO::RETIRED_KM_1_CERT) &&
            static_cast<int>(o) < static_cast<int>(PO::RETIRED_KM_1_CERT) + 20);
}

T4100Card::AcrEntries contact_row(PO o) {
    if (o == PO::SIG_CERT)
        return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}, {I::GENERATE_ASYMMETRIC_KEY_PAIR, T::ADMIN},
                {I::GENERAL_AUTHENTICATE, T::PIN_ALWAYS}};
    if (o == PO::CARD_AUTH_CERT)
        return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}, {I::GENERAL_AUTHENTICATE, T::ALWAYS}};
    if (is_key_certificate(o))
        return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}, {I::GENERATE_ASYMMETRIC_KEY_PAIR, T::ADMIN},
                {I::GENERAL_AUTHENTICATE, T::PIN}};
    if (o == PO::PRINTED_INFO || o == PO::CH_FACIAL_IMAGE || o == PO::CH_FINGERPRINTS)
        return {{I::GET_DATA, T::PIN}, {I::PUT_DATA, T::ADMIN}};
    return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}};
}

T4100Card::AcrEntries contactless_row(PO o) {
    if (o == PO::CARD_AUTH_CERT)
        return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::NEVER}, {I::GENERAL_AUTHENTICATE, T::ALWAYS}};
    if (is_key_certificate(o))
        return {{I::GET_DATA, T::NEVER}, {I::PUT_DATA, T::NEVER}, {I::GENERAL_AUTHENTICATE, T::NEVER}};
    if (o == PO::CHUID || o == PO::DISCOVERY) return {{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::NEVER}};
    return {{I::GET_DATA, T::NEVER}, {I::PUT_DATA, T::NEVER}};
}

} // namespace

std::string_view enum_name(T4100Card::ACR_TYPE t) {
    switch (t) {
    case T::ALWAYS: return "ACR_TYPE::ALWAYS";
    case T::NEVER: return "ACR_TYPE::NEVER";
    case T::XAUTH: return "ACR_TYPE::XAUTH";
    case T::ADMIN: return "ACR_TYPE::ADMIN";
    case T::SECURE_CHANNEL: return "ACR_TYPE::SECURE_CHANNEL";
    case T::PIN_ALWAYS: return "ACR_TYPE::PIN_ALWAYS";
    case T::PIN: return "ACR_TYPE::PIN";
    case T::XAUTH_AND_PIN: return "ACR_TYPE::XAUTH_AND_PIN";
    case T::SC_OR_XAUTH: return "ACR_TYPE::SC_OR_XAUTH";
    case T::SC_OR_PIN: return "ACR_TYPE::SC_OR_PIN";
    case T::SMA: return "ACR_TYPE::SMA";
    case T::UNKNOWN: return "ACR_TYPE::UNKNOWN";
    }
    return "";
}

std::string_view enum_name(T4100Card::PIV_INSTRUCTIONS i) {
    switch (i) {
    case I::GET_DATA: return "PIV_INSTRUCTIONS::GET_DATA";
    case I::PUT_DATA: return "PIV_INSTRUCTIONS::PUT_DATA";
    case I::GENERATE_ASYMMETRIC_KEY_PAIR: return "PIV_INSTRUCTIONS::GENERATE_ASYMMETRIC_KEY_PAIR";
    case I::GENERAL_AUTHENTICATE: return "PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE";
    case I::PUT_KEY: return "PIV_INSTRUCTIONS::PUT_KEY";
    }
    return "";
}

T4100Card::ACR_TYPE T4100Card::acr_type_from_byte(uint8_t type) {
    if (type <= 6 || type == 12 || type == 16 || type == 17 || type == 32) return static_cast<ACR_TYPE>(type);
    return ACR_TYPE::UNKNOWN;
}

std::optional<uint8_t> T4100Card::slot_action_instruction(Slot::Action action) {
    switch (action) {
    case Slot::Action::GENERATE_KEYPAIR: return uint8_t{0x47};
    case Slot::Action::IMPORT_KEYPAIR: return uint8_t{0xD8};
    case Slot::Action::IMPORT_CERTIFICATE: return uint8_t{0xDB};
    default: return std::nullopt;
    }
}

Bytes T4100Card::tag_to_oid(const Bytes& tag) {
    OG_FUNC(log::MIDDLEWARE, tag);
    if (tag.size() == 3) return Bytes{tag[1], tag[2]};
    if (tag.size() == 1) return Bytes{0x00, tag[0]};
    return tag;
}

Ret<void> T4100Card::parse_acrs() {
    OG_FUNC(log::MIDDLEWARE);
    if (auto s = select_aca_logged(); !s) return s.error();
    auto read = [&](const Bytes& cache_tag, uint8_t p1) -> Ret<Bytes> {
        if (auto cached = family_entry().get(cache_tag)) return std::move(*cached);
        auto answer = call_apdu(APDU(0x00, 0x4C, p1, 0x00, 256));
        if (!answer) return answer.error();
        save_family_entry_tag(cache_tag, *answer, "Error saving ACA properties cache");
        return answer;
    };
    auto rules = read(RULE_TABLE_TAG, 0x40);
    if (!rules) return rules.error();
    if (auto r = parse_rule_table(*rules); !r) return r;
    auto lists = read(ENTRY_LISTS_TAG, 0x50);
    if (!lists) return lists.error();
    return parse_entry_lists(*lists);
}

Ret<void> T4100Card::parse_rule_table(const Bytes& data) {
    size_t offset = 0;
    while (offset + 3 < data.size()) {
        const size_t length = data[offset];
        if (length < 2) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {}", data);
            return Error(Error::Code::INVALID_DATA, "");
        }
        const uint8_t id = data[offset + 1];
        const uint8_t type_byte = data[offset + 2];
        Bytes rule_data;
        bool last = false;
        if (offset + 1 + length > data.size()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {} ({} + {} > {})", length, offset + 1, length,
                   data.size());
            const Bytes tail(data.begin() + static_cast<std::ptrdiff_t>(offset + 3), data.end());
            const auto completion = ACR_COMPLETIONS.find(type_byte);
            if (completion == ACR_COMPLETIONS.end() || tail.size() > completion->second.size() ||
                !std::equal(tail.begin(), tail.end(), completion->second.begin()))
                return Error(Error::Code::INVALID_DATA, "");
            rule_data = completion->second;
            last = true;
        } else {
            rule_data.assign(data.begin() + static_cast<std::ptrdiff_t>(offset + 3),
                             data.begin() + static_cast<std::ptrdiff_t>(offset + 1 + length));
        }
        const ACR_TYPE type = acr_type_from_byte(type_byte);
        OG_LOG(log::MIDDLEWARE, L_INFO, "ACR ID = 0x{:02X} - Type = {}, Data = {}", id, type, rule_data);
        acrs[id] = ACR{type, std::move(rule_data)};
        if (last) break;
        offset += 1 + length;
    }
    return {};
}

Ret<void> T4100Card::parse_entry_lists(const Bytes& data) {
    if (data.size() < 2) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR size: {}", data);
        return Error(Error::Code::INVALID_DATA, "");
    }
    size_t offset = 0;
    while (offset + 4 < data.size()) {
        const uint8_t applet_id = data[offset + 1];
        const size_t count = data[offset + 2];
        auto aid = get_applet_aid(applet_id);
        if (!aid) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown applet ID for AID {}: {}", applet_id, aid.error());
            return aid.error();
        }
        OG_LOG(log::MIDDLEWARE, L_INFO, "AID {}", *aid);
        auto& lists = object_acrs[*aid];
        size_t pos = offset + 3;
        for (size_t i = 0; i < count; ++i) {
            if (pos >= data.size()) return Error(Error::Code::INVALID_DATA, "");
            const size_t length = data[pos];
            if (pos + 1 + length > data.size()) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid ACR length: {} ({} + {} > {})", length, pos + 1, length,
                       data.size());
                return Error(Error::Code::INVALID_DATA, "");
            }
            if (length < 2) return Error(Error::Code::INVALID_DATA, "");
            const Bytes oid{data[pos + 1], data[pos + 2]};
            Bytes list(data.begin() + static_cast<std::ptrdiff_t>(pos + 3),
                       data.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
            OG_LOG(log::MIDDLEWARE, L_INFO, "  OID {}", oid);
            lists[oid] = list;
            (void)parse_acr_entry(list, *aid);
            pos += 1 + length;
        }
        offset = pos;
    }
    return {};
}

bool T4100Card::parse_acr_entry(const Bytes& acr_data, const Bytes& applet_aid) {
    OG_FUNC(log::MIDDLEWARE, acr_data, applet_aid);
    if (acr_data.size() < 3) return acr_data.empty();
    size_t pos = 0;
    while (pos + 3 <= acr_data.size()) pos += entry_size(acr_data[pos + 1]);
    const bool exact = pos == acr_data.size();
    log_return_value(exact);
    return exact;
}

Bytes T4100Card::encode_acr_entries(const AcrEntries& entries) {
    Bytes out;
    for (const auto& [ins, type] : entries) {
        const auto code = static_cast<uint8_t>(ins);
        out.push_back(code);
        out.push_back(marked(code) ? 0x80 : 0x00);
        std::optional<uint8_t> id;
        for (const auto& [rule_id, rule] : acrs)
            if (rule.type == type && (!id || rule_id < *id)) id = rule_id;
        if (!id) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "No ACR ID found for ACR type {} - {}", static_cast<int>(type), type);
            id = 0xFF;
        }
        out.push_back(*id);
    }
    return out;
}

Ret<bool> T4100Card::allowed_role_op(const Bytes& acr_data, const Role& role, uint8_t op) {
    OG_FUNC(log::MIDDLEWARE, acr_data, role, op);
    if (acr_data.size() <= 2) return Error(Error::Code::NOT_FOUND, "");
    const bool is_piv = is_piv_object(role);
    const bool xauth = is_piv && piv_object_of(role) == PO::ADMINISTRATION_KEY;
    const bool user = is_piv && piv_object_of(role) == PO::APPLICATION_PIN;
    bool found = false;
    size_t pos = 0;
    while (pos + 3 <= acr_data.size()) {
        const uint8_t ins = acr_data[pos];
        const uint8_t flags = acr_data[pos + 1];
        const size_t size = entry_size(flags);
        const size_t id_pos = pos + size - 1;
        pos += size;
        if (ins != op) continue;
        found = true;
        if (size > 3 || id_pos >= acr_data.size()) continue;
        const uint8_t id = acr_data[id_pos];
        if (id == 0x00) return true;
        if (id == 0x01) return false;
        auto rule = acrs.find(id);
        if (rule == acrs.end()) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown ACR ID {}", id);
            continue;
        }
        if (!xauth && !user) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Unknown role");
            continue;
        }
        bool allowed = false;
        switch (rule->second.type) {
        case T::XAUTH:
        case T::SC_OR_XAUTH: allowed = xauth; break;
        case T::XAUTH_AND_PIN: allowed = true; break;
        case T::ADMIN: return xauth ? !admin_9b : admin_9b;
        case T::PIN_ALWAYS:
        case T::PIN:
        case T::SC_OR_PIN:
        case T::UNKNOWN: allowed = user; break;
        default: allowed = false; break;
        }
        if (!allowed) OG_LOG(log::MIDDLEWARE, L_INFO, "Role {} does not have permission to perform instruction {}", role, op);
        return allowed;
    }
    if (found) return false;
    return Error(Error::Code::NOT_FOUND, "");
}

std::vector<Role> T4100Card::allowed_object_op(const Bytes& aid, const Bytes& tag, uint8_t op) {
    OG_FUNC(log::MIDDLEWARE, aid, tag, op);
    std::vector<Role> out;
    const Bytes oid = tag_to_oid(tag);
    bool decided = false;
    if (auto applet = object_acrs.find(aid); applet != object_acrs.end()) {
        if (auto list = applet->second.find(oid); list != applet->second.end()) {
            for (auto value : {PO::ADMINISTRATION_KEY, PO::APPLICATION_PIN}) {
                const Role role = role_from_id(static_cast<int>(value));
                auto answer = allowed_role_op(list->second, role, op);
                if (!answer) continue;
                decided = true;
                if (*answer) {
                    OG_LOG(log::MIDDLEWARE, L_INFO, "{} allowed for {}", role, op);
                    out.push_back(role);
                }
            }
        }
    }
    if (decided || tag == APPLET_WIDE_OID) return out;
    return allowed_object_op(aid, APPLET_WIDE_OID, op);
}

std::vector<Role> T4100Card::_allowed_roles(const Slot& slot, Slot::AnyAction action) {
    OG_FUNC(log::MIDDLEWARE, slot);
    std::lock_guard lock(card_mutex);
    if (std::holds_alternative<og::Object::Action>(action)) return {};
    const auto a = std::get<Slot::Action>(action);
    const auto ins = slot_action_instruction(a);
    if (!ins) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported slot action {}", a);
        return {};
    }
    if (!is_piv_object(slot)) {
        if (is_ca_object(slot)) return allowed_object_op(EXTENSION_APPLET_AID, FRESHNESS_AND_CA_TAG, *ins);
        return {};
    }
    if (piv_object_of(slot) == PO::CARD_AUTH_SLOT || managed || !object_infos.count(slot)) return {};
    return allowed_object_op(piv::PIV_AID, tag(slot), *ins);
}

void T4100Card::install_default_acrs() {
    if (profile == AppletInstanceForm::PIV_EXT || profile == AppletInstanceForm::PIV_EXT_ECANY) return;
    const bool restricted = contactless() && contactless_restricted;
    const bool enterprise =
        profile == AppletInstanceForm::PIV_EP_ENTERPRISE || profile == AppletInstanceForm::PIV_EP_ENTERPRISE_ECANY;
    auto& lists = object_acrs[piv::PIV_AID];
    for (PO o : default_order()) {
        AcrEntries entries = restricted ? contactless_row(o) : contact_row(o);
        if (!restricted && enterprise && o == PO::SIG_CERT) entries.back().second = T::PIN;
        lists[tag_to_oid(piv::object_tag(o))] = encode_acr_entries(entries);
    }
}

} // namespace og
