// T6200 object loading: PKI discovery, then the containers it reported, read through the
// family caches (warm from the family cache entry while the card's freshness value stays),
// the CA slots, the key pairs and the access-control applet's properties.

#include "middleware/cards/tessarine/token_t6200.h"

#include <utility>

#include "common/logging.h"
#include "config/cache_registry.h"

namespace og {

namespace {

using O = T6200Card::Object;

// The FCI and proprietary tags form the nesting path into the ACA answer. The remaining tags are
// read from that inner map by apply_aca_properties.
const Bytes TAG_FCI{0x6F};
const Bytes TAG_PROPRIETARY{0xA5};
const Bytes TAG_XAUTH_INFO{0x20};
const Bytes TAG_PIN_POLICY{0x31};
const Bytes TAG_FIPS{0x24};
const Bytes TAG_MANAGED{0x25};
const Bytes TAG_APPLETS{0x01};

} // namespace

// Walks every PIV object number except three skipped ranges and the two role objects. The role
// objects are loaded only after the ACA properties are applied in load_objects_from_card.
void T6200Card::load_piv_object_infos() {
    std::vector<piv::Object> values;
    for (int n = 0; n < piv::PIV_OBJECT_COUNT; ++n) {
        if ((n >= 42 && n <= 65) || (n >= 67 && n <= 90) || (n >= 91 && n <= 114)) continue;
        if (n == static_cast<int>(piv::Object::UNBLOCKING_PIN) || n == static_cast<int>(piv::Object::ADMINISTRATION_KEY))
            continue;
        values.push_back(static_cast<piv::Object>(n));
    }
    load_object_infos(values);
}

void T6200Card::load_slot_object_infos() {
    std::vector<Object> values;
    // The 16 generic slots are consecutive Object values starting at GENERIC_SLOT_1; the SKI slot
    // is added after them.
    for (int i = 0; i < 16; ++i) values.push_back(static_cast<Object>(static_cast<int>(O::GENERIC_SLOT_1) + i));
    values.push_back(O::SKI_SLOT);
    load_extension_object_infos(values);
}

void T6200Card::load_extension_object_infos(const std::vector<Object>& values) {
    for (auto value : values) {
        const auto object = object_from_id(value);
        try {
            // A failed read leaves any earlier entry for the object in place. A thrown exception
            // skips just this object.
            if (auto info = object_info_from_card(object)) object_infos[object] = std::move(*info);
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Object {} left out: {}", value, e.what());
        }
    }
}

void T6200Card::load_objects_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    // The freshness value is read at the start and compared at the end. Only when it is unchanged
    // are the loaded entry bytes passed on as what was stored.
    const Bytes freshness = Token::info().cache_freshness;
    (void)PIVCard::wipe_cache();

    // The family entry is read from the registry once per load.
    const auto key = family_cache_key();
    asn1::DERTLVMap working;
    Bytes stored;
    // The registry is consulted only with a non-empty freshness value and a family key. stored
    // keeps the entry's encoding as loaded, before discovery adds to it.
    if (!freshness.empty() && key)
        if (auto entry = cache::get(freshness, *key)) {
            working = std::move(*entry);
            stored = working.encode();
        }
    // discover_pki may add the PIVExt properties answer to working.
    PKIProps props = discover_pki(working);

    // The cache is reset before restoring, so no data from an earlier load survives when the entry
    // holds none.
    persistent_cache = asn1::DERTLVMap();
    if (auto data = working.get(PIV_DATA_CACHE_TAG)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached PIV data");
        try {
            persistent_cache = asn1::DERTLVMap(*data);
        } catch (const std::exception& e) {
            // A damaged entry would break the token in every process until the card
            // changes: drop it and load as if nothing were cached.
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error restoring data cache: {}", e.what());
            persistent_cache = asn1::DERTLVMap();
            // Resetting working also drops the PIVExt properties discovery put there, so the entry
            // saved at the end lacks them and the next load asks the card again.
            working = asn1::DERTLVMap();
            if (key) (void)cache::erase(*key);
        }
    }

    seed_from_info_load();
    ca_inflate_budget = {};

    // discovery_cache holds the tags that discovery reported. It is active only while object infos
    // and CA certificates load, and is cleared before key pairs are loaded.
    discovery_cache.clear();
    for (auto value : props.piv_objects)
        if (auto it = piv::PIV_OBJECT_TAGS.find(value); it != piv::PIV_OBJECT_TAGS.end()) discovery_cache.insert(it->second);
    for (auto value : props.extension_objects) discovery_cache.insert(tag(object_from_id(value)));
    discovery_cache_active = true;

    load_piv_object_infos();
    load_slot_object_infos();
    // The reported objects are loaded again by number, which also reaches reported objects inside
    // the ranges the fixed list skipped.
    load_object_infos(props.piv_objects);
    load_extension_object_infos(props.extension_objects);

    // The certificates are gathered first, so the walk over object_infos ends before any synthesis
    // call.
    std::vector<Certificate> certificates;
    for (const auto& [object, entry] : object_infos)
        if (const auto* c = std::get_if<Certificate>(&object)) certificates.push_back(*c);
    for (const auto& c : certificates)
        if (!synthesise_public_key_from_certificate(c))
            OG_LOG(log::MIDDLEWARE, L_INFO, "Cannot synthesise public key for certificate {}", c);

    (void)load_ca_certificates();
    discovery_cache_active = false;
    discovery_cache.clear();
    load_key_pairs(std::move(props.key_infos));

    Bytes aca_answer;
    // exchange consumes the answer from life-cycle detection, so it serves at most one load.
    auto detected = std::exchange(lifecycle_aca_answer, std::nullopt);
    // The order is: an answer cached in the entry, then the one from detection, then a fresh
    // select. Only a new answer is written into working.
    if (auto cached = working.get(ACA_PROPERTIES_TAG)) {
        aca_answer = std::move(*cached);
    } else if (detected) {
        // The life-cycle detection of this load selected the ACA already: its answer stands.
        aca_answer = std::move(*detected);
        working.set(ACA_PROPERTIES_TAG, aca_answer);
    } else {
        auto selected = select_aca();
        if (!selected) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", selected.error());
            // Returning here skips loading the role objects and saving the family entry.
            return;
        }
        aca_answer = *selected;
        working.set(ACA_PROPERTIES_TAG, aca_answer);
    }
    try {
        apply_aca_properties(aca_answer);
        load_object_infos({piv::Object::ADMINISTRATION_KEY, piv::Object::UNBLOCKING_PIN});
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing ACA response: {}", e.what());
    }

    working.set(PIV_DATA_CACHE_TAG, persistent_cache.encode());
    // No entry is kept for a card whose freshness value could not be read.
    if (const Bytes version = Token::info().cache_freshness; !version.empty())
        save_family_entry(version, working, version == freshness ? stored : Bytes{});
}

void T6200Card::apply_aca_properties(const Bytes& answer) {
    // Each at() throws if its tag is missing. The caller catches that, and fields set before the
    // throw keep their values.
    const auto props = asn1::DERTLVMap(answer).nested_map(TAG_FCI).nested_map(TAG_PROPRIETARY);
    const Bytes& xauth = props.at(TAG_XAUTH_INFO);
    if (xauth.size() >= 5) {
        // The key type is set only when byte 0 is non-zero and byte 2 equals 0x01. xauth_usable
        // then follows any known key type, including one set earlier.
        if (xauth[0] != 0 && xauth[2] == 0x01) {
            if (xauth[3] == 0x02)
                xauth_key_type = XauthKeyType::AES_128;
            else if (xauth[3] == 0x03)
                xauth_key_type = XauthKeyType::TDES_3K;
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown XAUTH key size {}", xauth[3]);
        }
        if (xauth_key_type != XauthKeyType::UNKNOWN) xauth_usable = true;
        has_puk = xauth[4] != 0;
    }
    const Bytes& policy = props.at(TAG_PIN_POLICY);
    if (policy.size() >= 6) {
        pin_min_length = policy[3];
        pin_max_length = policy[4];
        // pin_format changes only when byte 5 is 0xA5; otherwise it keeps its previous value. Like
        // fips and managed below, it is only ever set here, never cleared.
        if (policy[5] == 0xA5) pin_format = 1;
    }
    const Bytes& fips_flag = props.at(TAG_FIPS);
    if (!fips_flag.empty() && fips_flag[0] == 0xA5) fips = true;
    const Bytes& managed_flag = props.at(TAG_MANAGED);
    if (!managed_flag.empty() && managed_flag[0] == 0xA5) managed = true;
    applets = props.at(TAG_APPLETS);
}

Ret<PIVCard::ObjectInfo> T6200Card::object_info_from_card(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    if (is_piv_object(obj)) return piv_object_info(obj);
    ObjectInfo info;
    info.uuid = object_uuid(obj, {});
    // The PUK container is listed whatever a read would answer, and the host keeps nothing
    // of it: it is not read at all.
    if (is_extension_value(obj, static_cast<int>(O::PUK_CONTAINER))) return info;
    if (has_tag(obj))
        if (auto container = get_object_struct(obj)) info.container = std::move(*container);
    // id() minus one gives the Object value, the same offset _label uses. The CA range covers 16
    // consecutive values from CA_CERT_1.
    const int value = as_Object(obj).id() - 1;
    const bool ca_certificate = value >= static_cast<int>(O::CA_CERT_1) && value < static_cast<int>(O::CA_CERT_1) + 16;
    if (ca_certificate && is_ca_object(obj)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "CA certificate {}", static_cast<Object>(value));
        if (auto der = ca_certificate_in(obj, info.container)) {
            info.uuid = object_uuid(obj, *der);
            info.contents = std::move(*der);
        }
        return info;
    }
    switch (as_Object(obj).type()) {
    case og::Object::Type::PRIVATE_KEY:
        // Private keys are never read from the card. The existing info is returned, or
        // NOT_AVAILABLE if there is none.
        if (auto it = object_infos.find(obj); it != object_infos.end()) return it->second;
        return Error(Error::Code::NOT_AVAILABLE, "Private key not available.");
    case og::Object::Type::SLOT:
        if (info.container) {
            if (auto m = extract_slot_mscuid(*info.container))
                info.mscuid = std::move(*m);
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to parse MSCUID tag for slot {}: {}", obj, m.error());
        }
        return info;
    case og::Object::Type::CERTIFICATE:
        if (info.container) {
            auto der = extract_certificate_data(*info.container);
            // A certificate that cannot be extracted fails the whole object, whereas a bad slot
            // MSCUID only logs.
            if (!der) return der.error();
            info.uuid = object_uuid(obj, *der);
            info.contents = std::move(*der);
        }
        return info;
    default: return info;
    }
}

} // namespace og
