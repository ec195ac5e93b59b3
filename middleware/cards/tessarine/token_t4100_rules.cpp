// T4100 access-control rules: the rule table and the per-applet entry lists that the
// access-control applet publishes (GET ACR), the default rules of the PIV objects, and
// the decision which of the card's two roles may run an instruction on an object.

#include "middleware/cards/tessarine/token_t4100.h"

#include <algorithm>
#include <array>

#include <fmt/ranges.h>

#include "common/logging.h"
#include "middleware/cards/instruction_names.h"

namespace og {

namespace {

using T = T4100Card::ACR_TYPE;
using I = v3::PIV_INSTRUCTIONS;
using PO = piv::Object;
using Table = T4100Card::ObjectAcrTable;

// These give the full rule data, by type byte, for a last rule-table record that the card cuts
// short. parse_rule_table accepts the short tail only when it is a prefix of the completion for
// its type byte.
const std::unordered_map<uint8_t, Bytes> ACR_COMPLETIONS{
    {0x00, {0x00, 0x00, 0x00, 0x00}},
    {0x01, {0x00, 0x01, 0x00, 0x00}},
    {0x03, {0x00, 0x9D, 0x01, 0x1E, 0x01, 0x00}},
};

// These map instruction bytes to names for the logs. instruction_name picks one of the three
// tables by applet.
constexpr std::array PIV_NAMES{
    InstructionName{0x20, "PIV_INSTRUCTIONS::VERIFY"},
    InstructionName{0x24, "PIV_INSTRUCTIONS::CHANGE_REFERENCE_DATA"},
    InstructionName{0x2C, "PIV_INSTRUCTIONS::RESET_RETRY_COUNTER"},
    InstructionName{0x34, "PIV_INSTRUCTIONS::SET_PROPERTIES"},
    InstructionName{0x47, "PIV_INSTRUCTIONS::GENERATE_ASYMMETRIC_KEY_PAIR"},
    InstructionName{0x50, "PIV_INSTRUCTIONS::INITIALIZE_UPDATE"},
    InstructionName{0x82, "PIV_INSTRUCTIONS::EXTERNAL_AUTHENTICATE"},
    InstructionName{0x87, "PIV_INSTRUCTIONS::GENERAL_AUTHENTICATE"},
    InstructionName{0xA4, "PIV_INSTRUCTIONS::SELECT"},
    InstructionName{0xC0, "PIV_INSTRUCTIONS::GET_RESPONSE"},
    InstructionName{0xCB, "PIV_INSTRUCTIONS::GET_DATA"},
    InstructionName{0xD8, "PIV_INSTRUCTIONS::PUT_KEY"},
    InstructionName{0xDB, "PIV_INSTRUCTIONS::PUT_DATA"},
};

constexpr std::array ACA_NAMES{
    InstructionName{0x20, "ACA_INSTRUCTIONS::VERIFY"},
    InstructionName{0x24, "ACA_INSTRUCTIONS::CHANGE_REFERENCE_DATA"},
    InstructionName{0x26, "ACA_INSTRUCTIONS::UPDATE_PROPERTIES"},
    InstructionName{0x2C, "ACA_INSTRUCTIONS::RESET_RETRY_COUNTER"},
    InstructionName{0x38, "ACA_INSTRUCTIONS::RESET_CARD"},
    InstructionName{0x48, "ACA_INSTRUCTIONS::REGISTER_APPLET"},
    InstructionName{0x4A, "ACA_INSTRUCTIONS::REGISTER_ACR"},
    InstructionName{0x4C, "ACA_INSTRUCTIONS::GET_ACR"},
    InstructionName{0x50, "ACA_INSTRUCTIONS::INITIALIZE_UPDATE"},
    InstructionName{0x56, "ACA_INSTRUCTIONS::GET_PROPERTIES"},
    InstructionName{0x5A, "ACA_INSTRUCTIONS::LOGOUT"},
    InstructionName{0x82, "ACA_INSTRUCTIONS::EXTERNAL_AUTHENTICATE"},
    InstructionName{0x84, "ACA_INSTRUCTIONS::GET_CHALLENGE"},
    InstructionName{0xA4, "ACA_INSTRUCTIONS::SELECT"},
    InstructionName{0xC0, "ACA_INSTRUCTIONS::GET_RESPONSE"},
    InstructionName{0xD8, "ACA_INSTRUCTIONS::PUT_KEY"},
};

constexpr std::array OATH_NAMES{
    InstructionName{0x50, "OATH_INSTRUCTIONS::INITIALIZE_UPDATE"},
    InstructionName{0x82, "OATH_INSTRUCTIONS::EXTERNAL_AUTHENTICATE"},
    InstructionName{0x87, "OATH_INSTRUCTIONS::OCRA_AUTHENTICATE"},
    InstructionName{0x88, "OATH_INSTRUCTIONS::OTP_AUTHENTICATE"},
    InstructionName{0xA4, "OATH_INSTRUCTIONS::SELECT"},
    InstructionName{0xC0, "OATH_INSTRUCTIONS::GET_RESPONSE"},
    InstructionName{0xD8, "OATH_INSTRUCTIONS::PUT_KEY"},
};

// Bytes needed by one entry that starts with this flags byte.
size_t entry_size(uint8_t flags) {
    // Each entry is three bytes, plus one byte for each of the low three flag bits that is set.
    // For example, flags 0x80 give 3 bytes and flags 0x05 give 5. Bit 0x80 never adds size.
    return 3 + ((flags & 0x01) ? 1 : 0) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x04) ? 1 : 0);
}

// The same rules for the twenty retired key-management certificates, in their order.
Table retired_certificates(const T4100Card::AcrEntries& entries) {
    // This assumes the twenty retired certificate values follow RETIRED_KM_1_CERT in consecutive
    // order.
    Table out;
    for (int n = 0; n < 20; ++n) out.emplace_back(static_cast<PO>(static_cast<int>(PO::RETIRED_KM_1_CERT) + n), entries);
    return out;
}

Table concat(std::initializer_list<Table> parts) {
    Table out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The entry lists of the default tables.
const T4100Card::AcrEntries READ_ALWAYS{{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}};
// Each list holds pairs of an instruction and the rule type it needs. encode_acr_entries later
// turns each pair into bytes, using the rule ids found on the card.
const T4100Card::AcrEntries READ_WITH_PIN{{I::GET_DATA, T::PIN}, {I::PUT_DATA, T::ADMIN}};
const T4100Card::AcrEntries KEY_CERTIFICATE{{I::GET_DATA, T::ALWAYS},
                                            {I::PUT_DATA, T::ADMIN},
                                            {I::GENERATE_ASYMMETRIC_KEY_PAIR, T::ADMIN},
                                            {I::GENERAL_AUTHENTICATE, T::PIN}};
const T4100Card::AcrEntries SIGNATURE_CERTIFICATE{{I::GET_DATA, T::ALWAYS},
                                                  {I::PUT_DATA, T::ADMIN},
                                                  {I::GENERATE_ASYMMETRIC_KEY_PAIR, T::ADMIN},
                                                  {I::GENERAL_AUTHENTICATE, T::PIN_ALWAYS}};
const T4100Card::AcrEntries CARD_AUTHENTICATION{
    {I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::ADMIN}, {I::GENERAL_AUTHENTICATE, T::ALWAYS}};
// On a restricted contactless card, PUT_DATA is NEVER for every object.
const T4100Card::AcrEntries CONTACTLESS_PUBLIC{{I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::NEVER}};
const T4100Card::AcrEntries CONTACTLESS_HIDDEN{{I::GET_DATA, T::NEVER}, {I::PUT_DATA, T::NEVER}};
const T4100Card::AcrEntries CONTACTLESS_KEY_CERTIFICATE{
    {I::GET_DATA, T::NEVER}, {I::PUT_DATA, T::NEVER}, {I::GENERAL_AUTHENTICATE, T::NEVER}};
const T4100Card::AcrEntries CONTACTLESS_CARD_AUTHENTICATION{
    {I::GET_DATA, T::ALWAYS}, {I::PUT_DATA, T::NEVER}, {I::GENERAL_AUTHENTICATE, T::ALWAYS}};

} // namespace

// Twelve named objects come first, then the twenty retired certificates, then the iris image. The
// contactless table below keeps the same shape.
const T4100Card::ObjectAcrTable T4100Card::DEFAULT_OBJECT_ACRS = concat({
    {{PO::CCC, READ_ALWAYS},
     {PO::CHUID, READ_ALWAYS},
     {PO::PIV_AUTH_CERT, KEY_CERTIFICATE},
     {PO::CH_FINGERPRINTS, READ_WITH_PIN},
     {PO::PRINTED_INFO, READ_WITH_PIN},
     {PO::CH_FACIAL_IMAGE, READ_WITH_PIN},
     {PO::SIG_CERT, SIGNATURE_CERTIFICATE},
     {PO::KEY_MANAGEMENT_CERT, KEY_CERTIFICATE},
     {PO::CARD_AUTH_CERT, CARD_AUTHENTICATION},
     {PO::SECURITY_OBJECT, READ_ALWAYS},
     {PO::DISCOVERY, READ_ALWAYS},
     {PO::KEY_HISTORY, READ_ALWAYS}},
    retired_certificates(KEY_CERTIFICATE),
    {{PO::CH_IRIS_IMAGE, READ_ALWAYS}},
});

const T4100Card::ObjectAcrTable T4100Card::CONTACTLESS_OBJECT_ACRS = concat({
    {{PO::CCC, CONTACTLESS_HIDDEN},
     {PO::CHUID, CONTACTLESS_PUBLIC},
     {PO::PIV_AUTH_CERT, CONTACTLESS_KEY_CERTIFICATE},
     {PO::CH_FINGERPRINTS, CONTACTLESS_HIDDEN},
     {PO::PRINTED_INFO, CONTACTLESS_HIDDEN},
     {PO::CH_FACIAL_IMAGE, CONTACTLESS_HIDDEN},
     {PO::SIG_CERT, CONTACTLESS_KEY_CERTIFICATE},
     {PO::KEY_MANAGEMENT_CERT, CONTACTLESS_KEY_CERTIFICATE},
     {PO::CARD_AUTH_CERT, CONTACTLESS_CARD_AUTHENTICATION},
     {PO::SECURITY_OBJECT, CONTACTLESS_HIDDEN},
     {PO::DISCOVERY, CONTACTLESS_PUBLIC},
     {PO::KEY_HISTORY, CONTACTLESS_HIDDEN}},
    retired_certificates(CONTACTLESS_KEY_CERTIFICATE),
    {{PO::CH_IRIS_IMAGE, CONTACTLESS_HIDDEN}},
});

// Entries for these instructions get flags 0x80 in encode_acr_entries. That bit adds no bytes to
// an entry.
const std::set<v3::PIV_INSTRUCTIONS> T4100Card::MARKED_INSTRUCTIONS{
    I::INITIALIZE_UPDATE, I::EXTERNAL_AUTHENTICATE, I::PUT_DATA, I::PUT_KEY,
    I::SET_PROPERTIES, I::RESET_RETRY_COUNTER, I::GENERATE_ASYMMETRIC_KEY_PAIR};

namespace v3 {
std::string_view enum_name(PIV_INSTRUCTIONS i) { return instruction_name(PIV_NAMES, static_cast<uint8_t>(i)); }
std::string_view enum_name(ACA_INSTRUCTIONS i) { return instruction_name(ACA_NAMES, static_cast<uint8_t>(i)); }
} // namespace v3

std::string_view enum_name(OATH_INSTRUCTIONS i) { return instruction_name(OATH_NAMES, static_cast<uint8_t>(i)); }

// OATH applets are checked first, then the ACA. Any other applet, known or not, is named with the
// PIV table.
std::string_view T4100Card::instruction_name(const Bytes& applet_aid, uint8_t ins) {
    if (OATH_AIDS.count(applet_aid)) return og::instruction_name(OATH_NAMES, ins);
    if (applet_aid == tessarine::ACA_AID) return og::instruction_name(ACA_NAMES, ins);
    return og::instruction_name(PIV_NAMES, ins);
}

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
    // Reached only for a value outside the enum.
    return "";
}

T4100Card::ACR_TYPE T4100Card::acr_type_from_byte(uint8_t type) {
    // This relies on the listed ACR_TYPE values being equal to their bytes. For example, 12
    // becomes that type directly, while 7 or 13 become UNKNOWN.
    if (type <= 6 || type == 12 || type == 16 || type == 17 || type == 32) return static_cast<ACR_TYPE>(type);
    return ACR_TYPE::UNKNOWN;
}

// Only these three actions map to an instruction byte. For any other action _allowed_roles returns
// no roles.
std::optional<uint8_t> T4100Card::slot_action_instruction(Slot::Action action) {
    switch (action) {
    case Slot::Action::GENERATE_KEYPAIR: return static_cast<uint8_t>(I::GENERATE_ASYMMETRIC_KEY_PAIR);
    case Slot::Action::IMPORT_KEYPAIR: return static_cast<uint8_t>(I::PUT_KEY);
    case Slot::Action::IMPORT_CERTIFICATE: return static_cast<uint8_t>(I::PUT_DATA);
    default: return std::nullopt;
    }
}

// This brings tags to the two-byte OIDs keyed in the entry lists. For example, {0x5F,0xC1,0x02}
// becomes {0xC1,0x02} and {0x7E} becomes {0x00,0x7E}. Any other length is left unchanged.
Bytes T4100Card::tag_to_oid(const Bytes& tag) {
    OG_FUNC(log::MIDDLEWARE, tag);
    if (tag.size() == 3) return Bytes{tag[1], tag[2]};
    if (tag.size() == 1) return Bytes{0x00, tag[0]};
    return tag;
}

// The rule table (P1 0x40) is parsed before the entry lists (P1 0x50). If the lists fail, the
// rules already stored in acrs stay.
Ret<void> T4100Card::parse_acrs() {
    OG_FUNC(log::MIDDLEWARE);
    // The ACA is selected only for a table the family entry does not hold.
    auto read = [&](const Bytes& cache_tag, uint8_t p1) -> Ret<Bytes> {
        // The family entry is read afresh for each table. A table read from the card is saved at
        // once, even if parsing it fails afterwards.
        if (auto cached = family_entry().get(cache_tag)) return std::move(*cached);
        auto answer = aca_exchange(APDU(0x00, 0x4C, p1, 0x00, 256));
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

// Each record is a length byte, then an id and a type byte, then the data. The length counts every
// byte after itself. For example, a length of 4 gives two data bytes, and the next record starts 5
// bytes on. Fewer than four trailing bytes are ignored, and a repeated id overwrites the earlier
// rule.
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
        // A record that runs past the end can only be the last one. It is replaced by its full
        // completion, and parsing stops.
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

// Each applet block is a byte that is not read, an applet id, and a record count. Each record is a
// length byte, a two-byte OID and the entry list. For example, a length of 5 gives a 3-byte list,
// one entry, and the next record starts 6 bytes on. An unknown applet id aborts the whole parse.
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

// It steps through the entries by entry_size and is true when they end exactly at the list's size.
// For example, three bytes with flags 0x00 give true, and four bytes give false. Under three
// bytes, only an empty list is true.
bool T4100Card::parse_acr_entry(const Bytes& acr_data, const Bytes& applet_aid) {
    OG_FUNC(log::MIDDLEWARE, acr_data, applet_aid);
    if (acr_data.size() < 3) return acr_data.empty();
    size_t pos = 0;
    while (pos + 3 <= acr_data.size()) pos += entry_size(acr_data[pos + 1]);
    const bool exact = pos == acr_data.size();
    log_return_value(exact);
    return exact;
}

// Each entry becomes three bytes: the instruction, the flags (0x80 when marked), and the lowest
// rule id of the wanted type. This means acrs has to be parsed first. When no rule of that type is
// known, 0xFF is written.
Bytes T4100Card::encode_acr_entries(const AcrEntries& entries) {
    OG_FUNC(log::MIDDLEWARE, entries);
    Bytes out;
    for (const auto& [ins, type] : entries) {
        out.push_back(static_cast<uint8_t>(ins));
        out.push_back(MARKED_INSTRUCTIONS.count(ins) ? 0x80 : 0x00);
        std::optional<uint8_t> id;
        for (const auto& [rule_id, rule] : acrs)
            if (rule.type == type && (!id || rule_id < *id)) id = rule_id;
        if (!id) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "No ACR ID found for ACR type {} - {}", static_cast<int>(type), type);
            id = 0xFF;
        }
        out.push_back(*id);
    }
    log_return_value(out);
    return out;
}

// The first entry for op that is three bytes long and has a known id decides. Ids 0x00 and 0x01
// allow and deny without the rule table. Entries with extra bytes, unknown ids, or a role that is
// neither XAUTH nor the user PIN fall through to later entries. A match that decides nothing gives
// false, and no match at all gives NOT_FOUND.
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
        // An ADMIN rule gives the right to exactly one role. For example, with admin_9b set, XAUTH
        // gets false and the user PIN gets true.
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

// Any bool answer decides, even false, and the roles come out in the order XAUTH first, then the
// user PIN. When neither role is decided, the applet-wide list is asked once. The call with
// APPLET_WIDE_OID stops the recursion.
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

// It returns no roles for object actions, for unmapped slot actions, for the card-authentication
// slot, on managed cards, and for slots not loaded. A non-PIV slot is asked through the
// freshness/CA container only when it is a CA object.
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

// Only the PIV objects' OIDs are overwritten, and other OIDs keep the lists parsed from the card.
// The contactless table applies only when the card is contactless and restricted. Outside that
// table, enterprise profiles give SIG_CERT the KEY_CERTIFICATE list, which has PIN instead of
// PIN_ALWAYS. acrs must already be parsed for the encoding.
void T4100Card::install_default_acrs() {
    if (profile == AppletInstanceForm::PIV_EXT || profile == AppletInstanceForm::PIV_EXT_ECANY) return;
    const bool restricted = contactless() && contactless_restricted;
    const bool enterprise =
        profile == AppletInstanceForm::PIV_EP_ENTERPRISE || profile == AppletInstanceForm::PIV_EP_ENTERPRISE_ECANY;
    auto& lists = object_acrs[piv::PIV_AID];
    for (const auto& [o, row] : restricted ? CONTACTLESS_OBJECT_ACRS : DEFAULT_OBJECT_ACRS) {
        const AcrEntries& entries = !restricted && enterprise && o == PO::SIG_CERT ? KEY_CERTIFICATE : row;
        lists[tag_to_oid(piv::object_tag(o))] = encode_acr_entries(entries);
    }
}

} // namespace og
