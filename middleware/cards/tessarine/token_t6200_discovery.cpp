// T6200 PKI discovery: the PIVExt properties (GET PROPERTIES) list the card's data
// objects and key pairs with each key container's access rules. The answer is kept in
// the family cache entry, so an unchanged card is not asked again.

#include "middleware/cards/tessarine/token_t6200.h"

#include "common/logging.h"
#include "config/cache_registry.h"

namespace og {

namespace {

// These one-byte tags are matched as whole Bytes values. The instance form, version, object
// numbers, GC object and PKI object tags are read at the top level of the GET PROPERTIES answer.
// The data object tag is read inside a GC object's value. The key info, key reference and slot
// rules tags are read inside a PKI object's value.
const Bytes TAG_INSTANCE_FORM{0x39};
const Bytes TAG_VERSION{0x01};
const Bytes TAG_OBJECT_NUMBERS{0x40};
const Bytes TAG_GC_OBJECT{0x50};
const Bytes TAG_PKI_OBJECT{0x51};
const Bytes TAG_DATA_OBJECT_TAG{0x47};
const Bytes TAG_KEY_INFO{0x43};
const Bytes TAG_KEY_REFERENCE{0x48};
const Bytes TAG_SLOT_RULES{0x4D};

} // namespace

// Gives the fixed text that logs and to_json use. ACR::parse casts raw card bytes into this enum,
// so a value outside the listed cases can reach here; it falls out of the switch and yields an
// empty view.
std::string_view enum_name(T6200Card::ACR_CONDITION c) {
    using C = T6200Card::ACR_CONDITION;
    switch (c) {
    case C::ALWAYS: return "ACR_CONDITION::ALWAYS";
    case C::NEVER: return "ACR_CONDITION::NEVER";
    case C::XAUTH1: return "ACR_CONDITION::XAUTH1";
    case C::USER_OR_XAUTH1: return "ACR_CONDITION::USER_OR_XAUTH1";
    case C::SECURE_CHANNEL: return "ACR_CONDITION::SECURE_CHANNEL";
    case C::USER_ALWAYS: return "ACR_CONDITION::USER_ALWAYS";
    case C::USER: return "ACR_CONDITION::USER";
    case C::SECURE_CHANNEL_OR_USER_OR_XAUTH1: return "ACR_CONDITION::SECURE_CHANNEL_OR_USER_OR_XAUTH1";
    }
    return "";
}

// As with the conditions, an auth byte from the card that matches none of the eight cases gives an
// empty name rather than an error.
std::string_view enum_name(T6200Card::AUTH a) {
    using A = T6200Card::AUTH;
    switch (a) {
    case A::PIN: return "AUTH::PIN";
    case A::PIN_AND_BUTTON: return "AUTH::PIN_AND_BUTTON";
    case A::BIO: return "AUTH::BIO";
    case A::PIN_AND_BUTTON_OR_BIO: return "AUTH::PIN_AND_BUTTON_OR_BIO";
    case A::PIN_OR_BIO: return "AUTH::PIN_OR_BIO";
    case A::RFU_1: return "AUTH::RFU_1";
    case A::RFU_2: return "AUTH::RFU_2";
    case A::RFU_3: return "AUTH::RFU_3";
    }
    return "";
}

// Needs exactly two bytes: the first is the condition and the second the auth method. The casts
// accept any byte value, so unknown values are kept and only show up as empty names. A 3-byte
// input returns INVALID_DATA.
Ret<T6200Card::ACR> T6200Card::ACR::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() != 2) return Error(Error::Code::INVALID_DATA, "");
    return ACR{static_cast<ACR_CONDITION>(bytes[0]), static_cast<AUTH>(bytes[1])};
}

// Reads three two-byte ACRs in a fixed order: personalization, usage, contactless usage. Each
// subspan is exactly two bytes, so the inner parses cannot fail and dereferencing their results is
// sound. Any other total length gives INVALID_DATA, which pki_object replaces with a default
// SlotAccess.
Ret<T6200Card::SlotAccess> T6200Card::SlotAccess::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() != 6) return Error(Error::Code::INVALID_DATA, "");
    SlotAccess out;
    out.perso = *ACR::parse(bytes.subspan(0, 2));
    out.usage = *ACR::parse(bytes.subspan(2, 2));
    out.usage_contactless = *ACR::parse(bytes.subspan(4, 2));
    return out;
}

// Mirrors parse: the three rules are written in the same order, each as condition byte then auth
// byte. The result is therefore always 6 bytes, and parse(encode()) returns the same values.
// PIVEXT_PUT_ACR places these bytes right after its rule tag.
Bytes T6200Card::SlotAccess::encode() const {
    Bytes out;
    for (const ACR* r : {&perso, &usage, &usage_contactless}) {
        out.push_back(static_cast<uint8_t>(r->condition));
        out.push_back(static_cast<uint8_t>(r->auth));
    }
    return out;
}

nlohmann::json to_json(const T6200Card::ACR& acr) {
    return {{"typeid", "struct og::T6200Card::ACR"},
            {"condition", std::string(enum_name(acr.condition))},
            {"auth", std::string(enum_name(acr.auth))}};
}

// _diagnostics uses this JSON for each entry of slot_acrs, keyed by the slot's uuid.
nlohmann::json to_json(const T6200Card::SlotAccess& access) {
    return {{"typeid", "struct og::T6200Card::SlotAccess"},
            {"personalization", to_json(access.perso)},
            {"usage", to_json(access.usage)},
            {"usage_contactless", to_json(access.usage_contactless)}};
}

// Finds the table row whose algorithm id matches, then requires that row's size id. For example,
// (0x07, 0x20) returns the RSA_2048 row with 256 bytes. (0x07, 0x30) logs a size mismatch and
// returns INVALID_DATA, as does any id missing from the table. On success the usage is USAGE_ANY,
// and pki_object may later OR AUTH_ALWAYS into the key properties.
Ret<AlgorithmInfo> keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id) {
    OG_FUNC(log::MIDDLEWARE, algorithm_id, key_size_id);
    struct Row {
        uint8_t id, size_id;
        crypto::Alg alg;
        uint64_t bytes;
    };
    static const Row rows[] = {{0x04, 0x40, crypto::Alg::RSA_4096, 512},
                               {0x05, 0x30, crypto::Alg::RSA_3072, 384},
                               {0x07, 0x20, crypto::Alg::RSA_2048, 256},
                               {0x11, 0x04, crypto::Alg::ECC_P256, 32},
                               {0x14, 0x06, crypto::Alg::ECC_P384, 48}};
    for (const auto& r : rows) {
        if (r.id != algorithm_id) continue;
        if (r.size_id != key_size_id) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Key size {} not matched to algo {}", key_size_id, algorithm_id);
            return Error(Error::Code::INVALID_DATA, "");
        }
        return AlgorithmInfo{r.alg, r.bytes, USAGE_ANY, 0};
    }
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown algorithm ID {}", algorithm_id);
    return Error(Error::Code::INVALID_DATA, "");
}

// Carries no command data and asks for up to 256 response bytes.
APDU T6200Card::PIVEXT_GET_PROPERTIES() { return APDU(0x80, 0x56, 0x00, 0x00, 256); }

T6200Card::PKIProps T6200Card::discover_pki(asn1::DERTLVMap& cached) {
    OG_FUNC(log::MIDDLEWARE);
    // The freshness value is read before any card exchange; it is the version under which
    // cache::replace stores the updated entry.
    const Bytes version = Token::info().cache_freshness;
    const std::optional<Bytes> cache_key = family_cache_key();
    // If the family entry passed in already holds the properties answer, the card is not asked;
    // select and GET PROPERTIES run only when it is missing.
    std::optional<Bytes> answer = cached.get(PIVEXT_PROPERTIES_TAG);
    if (!answer) {
        if (auto s = select_piv_app(); !s) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error selecting PIVExt: {}", s.error());
            // Each failure returns an empty PKIProps, so the caller goes on loading with no
            // discovered objects or key pairs.
            return {};
        }
        auto response = reader->transmit(PIVEXT_GET_PROPERTIES());
        if (!response) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", response.error());
            return {};
        }
        // The transmit itself succeeded here, but the card's status word reported an error.
        if (!response->second.ok()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", response->second);
            return {};
        }
        answer = response->first;
        // The answer is also stored in the caller's map, which load_objects_from_card saves again
        // at the end. A failed replace is only logged, and discovery continues with the answer in
        // memory.
        if (cache_key) {
            cached.set(PIVEXT_PROPERTIES_TAG, *answer);
            if (auto r = cache::replace(version, *cache_key, cached); !r)
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error saving PIVExt properties cache: {}", r.error());
        }
    }

    PKIProps props;
    PropertyRecords seen;
    try {
        // The answer is parsed as a map only to find the instance form. The loop below walks every
        // element in order, so each GC and PKI object entry is visited.
        const asn1::DERTLVMap whole(*answer);
        if (auto form = whole.get(TAG_INSTANCE_FORM))
            set_profile_from_value(*form);
        else
            OG_LOG(log::MIDDLEWARE, L_ERROR, "GET PROPERTIES missing Applet Instance Form (tag {})", TAG_INSTANCE_FORM);
        for (asn1::TLVIterator it(answer->begin(), answer->end()), end(answer->end(), answer->end()); !(it == end); ++it) {
            const asn1::Element element = *it;
            if (element.tag == TAG_VERSION) {
                piv_ext = element.value;
                OG_LOG(log::MIDDLEWARE, L_INFO, "PIVExt applet version: {}", piv_ext);
            } else if (element.tag == TAG_OBJECT_NUMBERS) {
                // Only the length is checked; this element's content is not used further.
                if (element.value.size() < 2)
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid object number info (when parsing GET PROPERTIES): {}",
                           element.value);
            } else if (element.tag == TAG_GC_OBJECT) {
                // at() throws if the data object tag is absent. No inner try covers this, so the
                // outer catch ends the whole parse and discovery returns empty props.
                const Bytes tag = asn1::DERTLVMap(element.value).at(TAG_DATA_OBJECT_TAG);
                // Only the first occurrence of a data object tag is kept. Repeats are counted and
                // reported by log_repeats once the loop ends.
                if (!seen.first_object(tag)) continue;
                if (auto p = piv_object_of_tag(tag)) {
                    props.piv_objects.push_back(*p);
                } else if (auto e = extension_of_tag(tag)) {
                    // Extension tags that is_ca_value accepts are left out of extension_objects.
                    if (!is_ca_value(*e)) props.extension_objects.push_back(*e);
                } else {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown GC object tag: {}", tag);
                }
            } else if (element.tag == TAG_PKI_OBJECT) {
                // Duplicate PKI objects are detected by comparing their whole value bytes.
                if (!seen.first_key(element.value)) continue;
                // An exception from one PKI object drops only that key, and the loop continues. A
                // nullopt result likewise adds nothing.
                try {
                    if (auto ki = pki_object(element.value)) props.key_infos.push_back(std::move(*ki));
                } catch (const std::exception& e) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing PKI object properties '{}': {}", element.value,
                           e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing PIVExt response: {}", e.what());
        return {};
    }
    // This is reached only when parsing succeeded; the early return in the catch skips the repeat
    // report.
    seen.log_repeats();
    return props;
}

std::optional<TessarineCard::KeyInfo> T6200Card::pki_object(const Bytes& value) {
    const asn1::DERTLVMap map(value);
    // Both tags must be present, or at() throws to discover_pki's per-object catch.
    const Bytes& key_info = map.at(TAG_KEY_INFO);
    const Bytes& reference_bytes = map.at(TAG_KEY_REFERENCE);
    // Bytes 0, 1, 3 and 4 of the key information are read below, so fewer than 5 bytes is rejected
    // first.
    if (key_info.size() < 5) throw std::out_of_range(fmt::format("key information of {} bytes", key_info.size()));
    if (reference_bytes.empty()) throw std::out_of_range("empty key reference");
    // Only the first byte of the reference is used.
    const uint8_t reference = reference_bytes[0];
    auto alg = keyinfo2algorithm(key_info[0], key_info[1]);
    if (!alg) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "PKI object {} with unsupported crypto mech: alg={}, size={}", reference,
               key_info[0], key_info[1]);
        return std::nullopt;
    }
    auto group = related(reference);
    if (!group) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting related objects for PKI object reference {}: {}", reference,
               group.error());
        return std::nullopt;
    }
    if (!group->slot) throw std::out_of_range(fmt::format("no key container for reference {}", reference));
    // Malformed rules do not drop the key: they are logged and replaced with a default SlotAccess.
    auto rules = SlotAccess::parse(map.at(TAG_SLOT_RULES));
    if (!rules) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid slot ({}) ACR: {}", reference, rules.error());
        rules = SlotAccess{};
    }
    // This is recorded before the key pair check below. A reference whose group lacks a key pair
    // still leaves its rules in slot_acrs, which _allowed_roles and _diagnostics read.
    slot_acrs[*group->slot] = *rules;
    // The usage rule for the interface currently in use decides whether a PIN is needed before
    // every use.
    const ACR& usage = contactless() ? rules->usage_contactless : rules->usage;
    // USER_ALWAYS in that rule, or signature_key_pin_always for this reference, sets AUTH_ALWAYS
    // on the key's algorithm properties.
    if (usage.condition == ACR_CONDITION::USER_ALWAYS || signature_key_pin_always(reference))
        alg->keyprops |= static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS);
    OG_LOG(log::MIDDLEWARE, L_INFO, "Slot {} has ACRs: {}", reference, *rules);
    if (!group->public_key || !group->private_key)
        throw std::out_of_range(fmt::format("no key pair for reference {}", reference));
    KeyInfo ki = discovered_key(reference, key_info, *alg, *group);
    // Byte 4 of the key information is kept as-is. A non-zero byte 3 marks the public key as
    // readable.
    ki.pki_info = key_info[4];
    ki.public_key_readable = key_info[3] != 0;
    return ki;
}

} // namespace og
