// T4100 object loading: applet registry, access rules, PKI discovery, then the containers
// it reported (warm from the family cache entry while the card's freshness value stays),
// the CA slots, the key pairs and the access-control applet's properties with the PIN
// roles; and the extension applet that holds the card's own containers.

#include "middleware/cards/tessarine/token_t4100.h"

#include <utility>

#include "common/logging.h"
#include "config/config_registry.h"

namespace og {

namespace {

using O = T4100Card::Object;
using PO = piv::Object;

// Tags in the access-control applet's properties answer that apply_aca_properties reads. Each is
// looked up with at() inside the try block of load_objects_from_card, so a failed lookup ends the
// whole ACA part of the load at the catch there.
const Bytes TAG_XAUTH{0x20};
const Bytes TAG_XAUTH_KEY{0x21};
const Bytes TAG_PIN_ROLES{0x32};
const Bytes TAG_PIN_POLICY{0x31};
const Bytes TAG_FIPS{0x24};
const Bytes TAG_MANAGED{0x25};
const Bytes TAG_APPLETS{0x01};

} // namespace

// The steps run in a fixed order: applet list, access rules, PKI discovery, restoring the data
// cache, the CA slots, the objects, the key pairs, the ACA properties with the roles, and last the
// family-entry save. Without an applet list it returns at once, and nothing is saved.
void T4100Card::load_objects_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    EntryReadScope entry_scope(*this);
    (void)PIVCard::wipe_cache();
    // Cleared before the listing, so a failed listing leaves no applets from an earlier load.
    applet_ids.clear();
    applet_order.clear();
    auto applets_found = get_applet_list();
    if (!applets_found) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error loading list of card applets: {}", applets_found.error());
        return;
    }
    set_applets(*applets_found);
    (void)parse_acrs();
    PKIProps props = discover_pki();

    // Taken before any card read. The save at the end compares it with the value read then, to
    // tell whether the freshness value moved during this load.
    const Bytes read_version = Token::info().cache_freshness;
    asn1::DERTLVMap working = family_entry();
    // The family entry's encoding as read, before this load adds anything. It goes to the save
    // only when the freshness value did not move.
    const Bytes stored = working.encode();
    persistent_cache = asn1::DERTLVMap();
    // persistent_cache has just been emptied and is rebuilt here from the cached PIV data. Tags
    // that do not decode are skipped.
    if (auto data = working.get(PIV_DATA_CACHE_TAG)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Have cached PIV data");
        try {
            // This inner stored is the decoded PIV data cache and shadows the outer encoding. If
            // parsing throws, the entries already set stay in persistent_cache.
            const asn1::DERTLVMap stored(*data);
            for (const auto& t : stored.tags()) {
                auto decoded = asn1::decode_from_tag(t);
                if (decoded) persistent_cache.set(*decoded, stored.at(t));
            }
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error restoring data cache: {}", e.what());
        }
    }

    // The freshness container also holds the CA certificates: the information load's read
    // of it serves the CA slots below, the other reads the objects.
    const std::optional<Bytes> freshness_container = info_load_reads.get(FRESHNESS_AND_CA_TAG);
    // Taken out before seed_from_info_load, so that call never sees the freshness container. The
    // container reaches the CA load through loaded_ca_container instead.
    info_load_reads.erase(FRESHNESS_AND_CA_TAG);
    seed_from_info_load();
    ca_inflate_budget = {};
    // Set only for the span of load_ca_certificates. While it is set, load_ca_certificates_object
    // returns it without selecting the extension applet. It is reset right after, so later calls
    // read the card.
    loaded_ca_container = freshness_container;

    // Holds the object tags that PKI discovery reported, and is active only across the CA and
    // object-info loads. Reported values with no entry in PIV_OBJECT_TAGS are dropped.
    discovery_cache.clear();
    for (auto value : props.objects)
        if (auto it = piv::PIV_OBJECT_TAGS.find(value); it != piv::PIV_OBJECT_TAGS.end()) discovery_cache.insert(it->second);
    discovery_cache_active = true;
    (void)load_ca_certificates();
    loaded_ca_container.reset();
    load_filtered_object_infos(props);
    load_object_infos(props.objects);
    discovery_cache_active = false;
    discovery_cache.clear();
    load_key_pairs(std::move(props.key_infos));

    std::optional<Bytes> aca_answer = working.get(ACA_PROPERTIES_TAG);
    // std::exchange also clears lifecycle_aca_answer when the family entry already has an answer.
    // An answer from one detection is never carried into a later load.
    auto detected = std::exchange(lifecycle_aca_answer, std::nullopt);
    if (!aca_answer && detected) {
        // The life-cycle detection of this load asked the ACA already: its answer stands.
        aca_answer = std::move(detected);
        working.set(ACA_PROPERTIES_TAG, *aca_answer);
    }
    if (!aca_answer) {
        // These early returns skip the data-cache write and save_family_entry below. The family
        // entry keeps only what it held before, plus the tables that parse_acrs saved itself.
        if (auto s = select_aca(); !s) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Error selecting ACA: {}", s.error());
            return;
        }
        auto answer = reader->transmit(ACA_GET_PROPERTIES());
        if (!answer) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", answer.error());
            return;
        }
        if (answer->second.ok()) {
            aca_answer = answer->first;
            working.set(ACA_PROPERTIES_TAG, answer->first);
        } else {
            // Only a real answer is kept: an error stored here would stand for every
            // process until the card's freshness value moves.
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GET PROPERTIES: {}", answer->second);
        }
    }
    // apply_puk_rule reads the marker from persistent_cache, so it has to follow the restore
    // above. The role objects are loaded after the properties because the PIN policy and has_puk
    // are set by then.
    if (aca_answer) {
        try {
            apply_aca_properties(*aca_answer);
            apply_puk_rule();
            load_object_infos({PO::GLOBAL_PIN, PO::APPLICATION_PIN, PO::ADMINISTRATION_KEY, PO::UNBLOCKING_PIN});
            // The PUK container is an object of the token beside the PUK role; neither
            // keeps the value (object_info_from_card leaves it on the card).
            if (has_puk) {
                // This runs only when has_puk is set. Without a PUK, no container entry is made.
                const auto container = object_from_id(static_cast<int>(O::PUK_CONTAINER));
                if (auto entry = object_info_from_card(container)) object_infos[container] = std::move(*entry);
            }
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing ACA response: {}", e.what());
        }
    }

    try {
        // Only tags that pass cacheable are written back, each re-encoded with encode_to_tag. This
        // mirrors the decode_from_tag restore at the start.
        asn1::DERTLVMap stored;
        for (const auto& t : persistent_cache.tags())
            if (cacheable(t)) stored.set(asn1::encode_to_tag(t), persistent_cache.at(t));
        working.set(PIV_DATA_CACHE_TAG, stored.encode());
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error restoring data cache: {}", e.what());
    }
    const Bytes version = Token::info().cache_freshness;
    // If the freshness value changed since the start, for example through a write during this
    // load, an empty Bytes goes in place of the encoding that was read.
    save_family_entry(version, working, version == read_version ? stored : Bytes{});
}

// It only ever sets xauth_usable, fips and managed to true and never clears them. For example, an
// xauth value of {0x01,0x00} with an xauth key value of {0x01} gives xauth_usable true and
// challenge_type 0.
void T4100Card::apply_aca_properties(const Bytes& answer) {
    const asn1::DERTLVMap props(answer);
    const Bytes& xauth = props.at(TAG_XAUTH);
    const Bytes& xauth_key = props.at(TAG_XAUTH_KEY);
    if (xauth.at(0) != 0 && xauth_key.at(0) == 1) xauth_usable = true;
    challenge_type = xauth.at(1) != 0 ? 1 : 0;
    (void)props.at(TAG_PIN_ROLES);
    const Bytes& policy = props.at(TAG_PIN_POLICY);
    // A policy shorter than five bytes leaves the PIN lengths and format as they were.
    if (policy.size() >= 5) {
        pin_min_length = policy[0];
        pin_max_length = policy[1];
        if (policy[4] == 0xA5) pin_format = 1;
    }
    const Bytes& fips_flag = props.at(TAG_FIPS);
    if (!fips_flag.empty() && fips_flag[0] == 1) fips = true;
    const Bytes& managed_flag = props.at(TAG_MANAGED);
    // A one-byte value carries no management bit: the card is taken as not managed.
    if (managed_flag.size() >= 2 && (managed_flag[1] & 0x02) == 0) managed = true;
    applets = props.at(TAG_APPLETS);
}

// The marker comes from persistent_cache when it holds one. If the held value does not parse, or
// none is held, the marker is read from the card. has_puk is only ever set here, never cleared.
void T4100Card::apply_puk_rule() {
    // The marker held in the family entry (read at this freshness value) is not asked again.
    const auto object = object_from_id(static_cast<int>(O::PUK_PRESENCE_CONTAINER));
    // The marker starts as NOT_FOUND so that every branch below has a value to replace.
    Ret<asn1::DERTLVMap, SCReader::Error> marker = SCReader::Error(Error::Code::NOT_FOUND, "", CardStatus());
    if (auto held = persistent_cache.get(tag(object))) {
        try {
            marker = asn1::DERTLVMap(*held);
        } catch (const std::exception&) {
            marker = get_object_struct(object);
        }
    } else {
        marker = get_object_struct(object);
    }
    if (marker) {
        if (auto value = marker->get(PUK_PRESENCE_TAG); value && value->at(0) == 0x01) {
            has_puk = true;
            return;
        }
    }
    // With no marker present, or a marker other than 0x01, the configuration key alone can still
    // declare a PUK.
    if (config::get_key(config::T4100_ENFORCE_PUK_EXISTENCE)) has_puk = true;
}

// Every PIV object id is tried in turn. An object that throws is logged and skipped, so one bad
// object never stops the rest. A failed Ret leaves object_infos untouched for that object.
void T4100Card::load_filtered_object_infos(const PKIProps& props) {
    for (int value = 0; value < piv::PIV_OBJECT_COUNT; ++value) {
        if (!discovery_filter(value, props)) continue;
        const auto object = PIVCard::object_from_id(value);
        try {
            if (auto entry = object_info_from_card(object)) object_infos[object] = std::move(*entry);
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Object {} left out: {}", object, e.what());
        }
    }
}

// PIV objects go to piv_object_info. Other objects get their uuid, and their container is read
// only when they have a tag.
Ret<PIVCard::ObjectInfo> T4100Card::object_info_from_card(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    if (is_piv_object(obj)) return piv_object_info(obj);
    ObjectInfo entry;
    entry.uuid = object_uuid(obj, {});
    // The PUK container, which everyone may read, is not read at all.
    if (is_extension_value(obj, static_cast<int>(O::PUK_CONTAINER))) return entry;
    if (has_tag(obj))
        if (auto container = get_object_struct(obj)) entry.container = std::move(*container);
    // id() is one above the Object value. CA_CERT_1 through CA_CERT_1+15 count as CA slots, and
    // CA_CERT_1+16 does not.
    const int value = as_Object(obj).id() - 1;
    const int first = static_cast<int>(O::CA_CERT_1);
    if (value >= first && value < first + 16 && is_ca_object(obj)) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "CA certificate {}", static_cast<O>(value));
        if (auto der = ca_certificate_in(obj, entry.container)) entry.contents = std::move(*der);
    }
    return entry;
}

// Only the freshness/CA container and the two PUK containers live in the extension applet. Every
// other tag selects the PIV applet.
Ret<Bytes, SCReader::Error> T4100Card::select_buf_piv_app(Bytes t) {
    OG_FUNC(log::MIDDLEWARE, t);
    if (t == FRESHNESS_AND_CA_TAG || t == PUK_CONTAINER_TAG || t == PUK_PRESENCE_CONTAINER_TAG)
        return select_app(EXTENSION_APPLET_AID);
    return select_piv_app();
}

// The SCReader errors are turned into plain Error, keeping their code and message.
Ret<Bytes> T4100Card::load_ca_certificates_object() {
    OG_FUNC(log::MIDDLEWARE);
    if (loaded_ca_container) return *loaded_ca_container;
    if (auto s = select_app(EXTENSION_APPLET_AID); !s) return Error(s.error().code, s.error().message);
    auto bundle = get_tag_buf(FRESHNESS_AND_CA_TAG);
    if (!bundle) return Error(bundle.error().code, bundle.error().message);
    return std::move(*bundle);
}

Ret<asn1::DERTLVMap> T4100Card::update_object_struct(ObjectVariant object, const TagChanges& changes) {
    OG_FUNC(log::MIDDLEWARE, object);
    // The guard is disarmed whenever no 9B authentication was done here. Only slots on an admin_9b
    // card authenticate first.
    Clear9bGuard guard(*this);
    if (std::holds_alternative<Slot>(object) && admin_9b) {
        if (auto a = authenticate_9b(); !a) return a.error();
    } else {
        guard.armed = false;
    }
    auto written = PIVCard::update_object_struct(object, changes);
    // A successful write of a cacheable tag replaces that tag's entry in persistent_cache, so the
    // next family-entry save stores the new contents. A failed write leaves the cache as it was.
    if (written) {
        const Bytes t = tag(object);
        if (cacheable(t)) persistent_cache.set(t, written->encode());
    }
    return written;
}

std::string T4100Card::_label(const ObjectVariant& object) {
    if (is_piv_object(object)) return PIVCard::_label(object);
    // The MSCUID id comes first. Otherwise the name is taken from the same id()-1 index that
    // object_info_from_card uses.
    const auto& entry = object_infos.at(object);
    if (!entry.mscuid.id.empty()) return entry.mscuid.id;
    return t4100_object_name(as_Object(object).id() - 1);
}

} // namespace og
