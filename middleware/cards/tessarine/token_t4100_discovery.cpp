// T4100 PKI discovery: the PIVExt properties of the PIV applet list the card's data
// objects and key pairs; the answer is kept in the family cache entry, so an unchanged
// card is not asked again. Parsing them also sets the instance form, installs the default
// access rules of the PIV objects and finds an applet-managed 9B administration key.

#include "middleware/cards/tessarine/token_t4100.h"

#include "common/logging.h"

namespace og {

namespace {

// These are the tags of the properties answer: the outer object, its instance form and version,
// the entries for data objects, key objects and XAUTH keys, and the fields inside them.
const Bytes TAG_PROPERTIES{0x53};
const Bytes TAG_INSTANCE_FORM{0x39};
const Bytes TAG_VERSION{0x01};
const Bytes TAG_GC_OBJECT{0x50};
const Bytes TAG_PKI_OBJECT{0x51};
const Bytes TAG_XAUTH_OBJECT{0x54};
const Bytes TAG_DATA_OBJECT_TAG{0x47};
const Bytes TAG_KEY_INFO{0x43};
const Bytes TAG_KEY_REFERENCE{0x48};
const Bytes TAG_KEY_NUMBER{0x49};

// The elements of a TLV sequence in their order (throws on malformed data).
std::vector<asn1::Element> elements(const Bytes& data) {
    std::vector<asn1::Element> out;
    // Walks the whole sequence up to data.end(); a malformed element throws from the iterator, and
    // callers catch that.
    for (asn1::TLVIterator it(data.begin(), data.end()), end(data.end(), data.end()); !(it == end); ++it)
        out.push_back(*it);
    return out;
}

// The first data object of the properties answer: the card describes itself in that one
// object, so whatever follows it (padding some cards append) is not read. `trailing` tells
// whether anything follows (throws on a malformed first object).
asn1::Element first_element(const Bytes& data, bool& trailing) {
    // Only the first element is dereferenced, so a malformed tail after it does not throw here.
    asn1::TLVIterator it(data.begin(), data.end());
    const asn1::TLVIterator end(data.end(), data.end());
    asn1::Element first = *it;
    ++it;
    trailing = !(it == end);
    return first;
}

} // namespace

// Maps the card's algorithm and size identifiers through a fixed table. The algorithm id picks the
// row and the size id must then match: (0x11, 0x04) gives ECC_P256 of 32 bytes, while (0x11, 0x06)
// gives INVALID_DATA. An id not in the table is INVALID_DATA too.
Ret<AlgorithmInfo> T4100Card::keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id) {
    OG_FUNC(log::MIDDLEWARE, algorithm_id, key_size_id);
    struct Row {
        uint8_t id, size_id;
        crypto::Alg alg;
        uint64_t bytes;
    };
    static const Row rows[] = {{0x07, 0x20, crypto::Alg::RSA_2048, 256},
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

APDU T4100Card::PIVEXT_GET_PROPERTIES() { return APDU(0x00, 0xCB, 0x3F, 0xFF, Bytes{0x5C, 0x03, 0xFF, 0xFF, 0x7F}, 256); }

Ret<Bytes> T4100Card::get_pivext_properties() {
    OG_FUNC(log::MIDDLEWARE);
    // A cached answer returns without selecting the applet. Only a fresh read selects PIV, and its
    // answer is saved, so a second call returns the saved bytes.
    if (auto cached = family_entry().get(PIVEXT_PROPERTIES_TAG)) return std::move(*cached);
    if (auto s = select_piv_app(); !s) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error selecting PIVExt: {}", s.error());
        return Error(s.error().code, s.error().message);
    }
    auto answer = reader->transmit(PIVEXT_GET_PROPERTIES());
    if (!answer) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", answer.error());
        return Error(answer.error().code, answer.error().message);
    }
    // A transport success with a refusing status word is reported as COMMUNICATION_ERROR, and
    // nothing is cached.
    if (!answer->second.ok()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", answer->second);
        return Error(Error::Code::COMMUNICATION_ERROR, "");
    }
    save_family_entry_tag(PIVEXT_PROPERTIES_TAG, answer->first, "Error saving PIVExt properties cache");
    return answer->first;
}

void T4100Card::detect_admin_9b() {
    OG_FUNC(log::MIDDLEWARE);
    // Cleared first, so any early return leaves the card without a 9B admin key.
    admin_9b = false;
    auto properties = get_pivext_properties();
    if (!properties) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to get PIV properties: {}", properties.error());
        return;
    }
    // A malformed answer must not make the card unrecognisable (the constructor runs this):
    // it is treated as an answer without properties.
    try {
        bool trailing = false;
        const auto top = first_element(*properties, trailing);
        if (top.tag != TAG_PROPERTIES) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to parse PIV properties");
            return;
        }
        // Only XAUTH entries inside the properties object are read. If several entries match, the
        // last one's key number is kept.
        for (const auto& e : elements(top.value))
            if (e.tag == TAG_XAUTH_OBJECT) process_xauth_properties(e.value);
    } catch (const std::exception&) {
        // Reset again because an XAUTH entry read before the malformed element may already have
        // set it.
        admin_9b = false;
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to parse PIV properties");
    }
}

void T4100Card::process_xauth_properties(const Bytes& value) {
    // A matching entry is exactly 9 bytes, holds reference 9B and has a one-byte key number. A
    // missing tag throws from at() and is only logged here, leaving admin_9b as it was.
    if (value.size() != 9) return;
    try {
        const asn1::DERTLVMap map(value);
        if (map.at(TAG_KEY_REFERENCE) != Bytes{0x9B}) return;
        const Bytes& number = map.at(TAG_KEY_NUMBER);
        if (number.size() != 1) return;
        admin_9b_key_number = number[0];
        admin_9b = true;
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing XAUTH object properties '{}': {}", value, e.what());
    }
}

T4100Card::PKIProps T4100Card::discover_pki() {
    OG_FUNC(log::MIDDLEWARE);
    auto properties = get_pivext_properties();
    if (!properties) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting PIVExt properties: {}", properties.error());
        return {};
    }
    // An empty answer yields empty properties without any parsing.
    if (properties->empty()) return {};
    PKIProps props;
    PropertyRecords seen;
    try {
        bool trailing = false;
        const auto top = first_element(*properties, trailing);
        if (top.tag != TAG_PROPERTIES) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid GET_PROPERTIES response: expected data content tag {}, got {}",
                   TAG_PROPERTIES, top.tag);
            return {};
        }
        // Trailing data is only logged; the properties come from the first object alone.
        if (trailing) OG_LOG(log::MIDDLEWARE, L_INFO, "Ignoring the data after the PIVExt properties object");
        const Bytes& body = top.value;
        // The whole body is read as a map only to get the instance form; the ordered elements are
        // walked below.
        const asn1::DERTLVMap whole(body);
        if (auto form = whole.get(TAG_INSTANCE_FORM))
            set_profile_from_value(*form);
        else
            OG_LOG(log::MIDDLEWARE, L_ERROR, "GET PROPERTIES missing Applet Instance Form (tag {})", TAG_INSTANCE_FORM);
        // Default rules are installed before any entry is read, so apply_rule finds the PIV
        // applet's rules.
        install_default_acrs();
        // For an object tag, parses that object's own rule list in the PIV applet, falling back to
        // the applet-wide list. If the applet has no rules, nothing is parsed.
        auto apply_rule = [&](const Bytes& t) {
            auto applet = object_acrs.find(piv::PIV_AID);
            if (applet == object_acrs.end()) return;
            if (auto list = applet->second.find(tag_to_oid(t)); list != applet->second.end())
                (void)parse_acr_entry(list->second, piv::PIV_AID);
            else if (auto wide = applet->second.find(APPLET_WIDE_OID); wide != applet->second.end())
                (void)parse_acr_entry(wide->second, piv::PIV_AID);
        };
        for (const auto& element : elements(body)) {
            if (element.tag == TAG_VERSION) {
                piv_ext = element.value;
                OG_LOG(log::MIDDLEWARE, L_INFO, "PIVExt applet version: {}", piv_ext);
            } else if (element.tag == TAG_GC_OBJECT) {
                const Bytes t = asn1::DERTLVMap(element.value).at(TAG_DATA_OBJECT_TAG);
                // Repeated data object tags are skipped after the first. An unknown tag still has
                // its rule applied, although no object is listed for it.
                if (!seen.first_object(t)) continue;
                if (auto p = piv_object_of_tag(t))
                    props.objects.push_back(*p);
                else
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown GC object tag: {}", t);
                apply_rule(t);
            } else if (element.tag == TAG_PKI_OBJECT) {
                // Repeated key entries, compared on the whole value, are skipped after the first.
                // The reference is read first, so a missing or empty one throws and the catch
                // drops only this entry.
                if (!seen.first_key(element.value)) continue;
                try {
                    const asn1::DERTLVMap map(element.value);
                    const uint8_t reference = map.at(TAG_KEY_REFERENCE).at(0);
                    bool usable = false;
                    if (auto ki = pki_object(element.value, usable)) props.key_infos.push_back(std::move(*ki));
                    // A key with an unsupported algorithm or no related objects stays unusable,
                    // and its objects are not listed.
                    if (!usable) continue;
                    for (const auto& [object, ref] : piv::PIV_KEY_REFERENCES) {
                        const int n = static_cast<int>(object);
                        // Only objects whose enum value lies in 42 to 65 and whose key reference
                        // matches are listed, each with its rule applied.
                        if (n < 42 || n > 65 || ref != reference) continue;
                        props.objects.push_back(object);
                        apply_rule(piv::object_tag(object));
                    }
                } catch (const std::exception& e) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing PKI object properties '{}': {}", element.value,
                           e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        // A malformed element outside a key entry discards everything gathered so far and returns
        // empty properties.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing PIVExt response: {}", e.what());
        return {};
    }
    seen.log_repeats();
    return props;
}

// Builds the KeyInfo of one key entry and sets usable when its objects should be listed. A throw
// here drops only this entry in discover_pki.
std::optional<TessarineCard::KeyInfo> T4100Card::pki_object(const Bytes& value, bool& usable) {
    const asn1::DERTLVMap map(value);
    const Bytes& key_info = map.at(TAG_KEY_INFO);
    const Bytes& reference_bytes = map.at(TAG_KEY_REFERENCE);
    // A short key information or an empty reference drops this key alone.
    if (key_info.size() < 4) throw std::out_of_range(fmt::format("key information of {} bytes", key_info.size()));
    if (reference_bytes.empty()) throw std::out_of_range("empty key reference");
    const uint8_t reference = reference_bytes[0];
    auto alg = keyinfo2algorithm(key_info[0], key_info[1]);
    if (!alg) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "PKI object {} with unsupported crypto mech: alg={}, size={}", reference,
               key_info[0], key_info[1]);
        return std::nullopt;
    }
    auto group = related(reference);
    if (!group) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Related objects for PKI object reference {} not found", reference);
        return std::nullopt;
    }
    // Keys for which signature_key_pin_always holds get AUTH_ALWAYS added to their properties.
    if (signature_key_pin_always(reference)) alg->keyprops |= static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS);
    // When key info bytes 2 and 3 are both zero, the key is usable but gets no KeyInfo, and the
    // related group need not be complete.
    if (key_info[2] == 0 && key_info[3] == 0) {
        usable = true;
        return std::nullopt;
    }
    // Otherwise the group must hold all four of public key, private key, certificate and slot.
    if (!group->public_key || !group->private_key || !group->certificate || !group->slot)
        throw std::out_of_range(fmt::format("no key pair for reference {}", reference));
    usable = true;
    const bool extended = profile == AppletInstanceForm::PIV_EXT || profile == AppletInstanceForm::PIV_EXT_ECANY;
    KeyInfo ki = discovered_key(reference, key_info, *alg, *group);
    ki.pki_info = 0;
    // The public key counts as readable only when byte 3 is nonzero and the profile is one of the
    // two PIV_EXT forms.
    ki.public_key_readable = key_info[3] != 0 && extended;
    return ki;
}

} // namespace og
