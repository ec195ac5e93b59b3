// T52Card object discovery: the roles, the applet list and the access rules from the ACA,
// then the containers of every generic-container and PKI applet turned into slots,
// certificates and keys, the CA slots of the card-data applet and its two special
// containers.

#include <algorithm>
#include <utility>

#include "common/logging.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

// Rebuilds object_infos, which maps each token object to the card location and contents it comes
// from. load_objects_from_card clears the previous load, reads roles, the applet list and access
// rules, then walks the applets in AID order. PIV end points only supply the AID mapping. Every
// other applet goes through discover_applet_objects, which records the card-data applet's special
// containers and CA slots and hands each PKI container to load_key_slot. pki_slot_counter is
// shared across applets, and object_info_from_card later reads a recorded container on demand to
// derive contents and UUIDs.
constexpr int CA_SLOT_1 = 99;
constexpr int GENERIC_SLOT_1 = 83;
// Caps the key slots per load. The count is slots already filled plus this applet's containers
// that failed to fill one.
constexpr uint64_t PKI_SLOTS = 32;
constexpr uint8_t INS_READ_BUFFER = 0x52;
const Bytes MSCUID_TAG{0x72};

// True when the AID begins with NIST_RID; an AID shorter than it never matches.
bool is_piv_endpoint(const Bytes& aid) {
    return aid.size() >= T52Card::NIST_RID.size() &&
           std::equal(T52Card::NIST_RID.begin(), T52Card::NIST_RID.end(), aid.begin());
}

AlgorithmInfo ca_slot_algorithm() { return AlgorithmInfo{crypto::Alg::UNSUPPORTED, 0, USAGE_ANY, 0}; }

// Copies the map's keys into ascending order, so iteration order does not depend on the map type.
template <typename M>
std::vector<typename M::key_type> sorted_keys(const M& m) {
    std::vector<typename M::key_type> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

void T52Card::load_objects_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    // Every map and counter this load fills starts empty, so nothing from an earlier load survives
    // a failure part way through.
    applet_map.clear();
    object_infos.clear();
    // The end-point mapping is this load's too: one it cannot read leaves no mapping, never
    // the previous load's (keys would be listed and used under containers they left).
    piv_ep_mapping.clear();
    pki_slot_counter = 0;
    (void)load_cache();
    // Without roles or an applet list nothing more is discovered, and the cache is not persisted.
    if (auto r = discover_roles(); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error loading roles from card: {}", r.error());
        return;
    }
    auto list = get_applet_list();
    if (!list) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error loading list of card applets: {}", list.error());
        return;
    }
    applet_map = std::move(*list);
    (void)parse_acrs();
    // Applets in ascending AID order: the same card gives every key the same slot, id and
    // UUID on every load and in every process.
    for (const auto& aid : sorted_keys(applet_map)) {
        // A PIV end point contributes only the mapping. When several read successfully, the last
        // one in AID order is kept.
        if (is_piv_endpoint(aid)) {
            if (auto mapping = discover_piv_aid_mapping(aid))
                piv_ep_mapping = std::move(*mapping);
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error loading PIV AID mapping: {}", mapping.error());
            continue;
        }
        (void)discover_applet_objects(aid, applet_map.at(aid));
    }
    persist_cache();
    // The first load after construction skips lifecycle detection and clears the flag, so every
    // later load runs the detection.
    if (!std::exchange(lifecycle_detected_at_construction, false)) (void)detect_lifecycle();
}

Ret<void> T52Card::discover_applet_objects(const Bytes& applet_aid, uint8_t /*applet_id*/) {
    OG_FUNC(log::MIDDLEWARE, applet_aid);
    const Bytes& aid = applet_aid;
    // A properties failure ends this applet with that error before gc_applet_version changes.
    auto props = get_applet_properties(aid);
    if (!props) return props.error();
    gc_applet_version = props->applet_info;
    OG_LOG(log::MIDDLEWARE, L_INFO, "Applet version: {}", gc_applet_version);
    try {
        auto base_record = [&](const ObjectVariant& object, const Bytes& content, const Bytes& oid, uint64_t t,
                               uint64_t v) { return container_record(object, content, aid, oid, t, v); };
        // Only the card-data applet carries the unlock-code, CA-data and cache-freshness
        // containers, and its OIDs are visited in sorted order.
        if (aid == CARD_DATA_APPLET_AID) {
            for (const auto& oid : sorted_keys(props->gc_buffers)) {
                const auto sizes = props->gc_buffers.at(oid);
                OG_LOG(log::MIDDLEWARE, L_INFO, "Object buffers: TAGS: {}, VALUES: {}", sizes.tags_size,
                       sizes.values_size);
                if (oid == UNLOCK_CODE_OID) {
                    // Read with a values size of zero, the structure only shows whether
                    // UNLOCK_CODE_TAG is present; no value is kept.
                    auto s = read_object_structures(aid, oid, sizes.tags_size, 0);
                    if (!s) {
                        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to read UNLOCK CODE object structure: {}", s.error());
                        continue;
                    }
                    // The PUK is emulated only when XAUTH is usable, the challenge type is 0, the
                    // tag is present and the values buffer is at least 8. Both the unblocking PIN
                    // and the PUK container then point at this container.
                    if (xauth_usable && xauth_challenge_type == 0 && s->contains(UNLOCK_CODE_TAG) &&
                        sizes.values_size >= 8) {
                        OG_LOG(log::MIDDLEWARE, L_INFO, "Enabled, static XAuth - emulate PUK");
                        unblocking_pin_usable = true;
                        for (auto value : {Object::UNBLOCKING_PIN, Object::PUK_CONTAINER}) {
                            const auto object = object_from_id(value);
                            object_infos[object] = base_record(object, {}, oid, sizes.tags_size, sizes.values_size);
                        }
                    }
                } else if (CA_DATA_OIDS.count(oid)) {
                    // A CA container whose allowed INS_READ_BUFFER list has at most one entry is
                    // skipped without being read.
                    if (allowed_object_op(aid, oid, INS_READ_BUFFER).size() <= 1) continue;
                    auto s = read_object_structures(aid, oid, sizes.tags_size, sizes.values_size);
                    if (!s) {
                        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading data object {}: {}", oid, s.error());
                        continue;
                    }
                    for (const auto& tag : s->tags()) {
                        // Only one-byte tags with high nibble 0xC name a CA slot, and the low
                        // nibble is the index. Example: tag 0xC3 gives n = 3 and slot id 99 + 3 =
                        // 102.
                        if (tag.size() != 1 || (tag[0] & 0xF0) != 0xC0) continue;
                        const uint64_t n = tag[0] & 0x0F;
                        const auto slot = object_from_id<Slot>(CA_SLOT_1 + int(n));
                        auto bundle_of = related(slot);
                        if (!bundle_of || !bundle_of->certificate) continue;
                        const auto cert = *bundle_of->certificate;
                        auto items = extract_cert_props(*s, n);
                        if (!items) {
                            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate bundle: {}", items.error());
                            continue;
                        }
                        std::string label;
                        if (auto l = items->find(3); l != items->end()) label.assign(l->second.begin(), l->second.end());
                        // Items 3 and 17 are used as the label and the DER certificate. A DER that
                        // fails to parse skips the slot entirely, so the filling loop below gives
                        // it a record without a label.
                        if (auto der = items->find(17); der != items->end()) {
                            try {
                                (void)crypto::X509Certificate(der->second);
                            } catch (const std::exception& e) {
                                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate: {}", e.what());
                                continue;
                            }
                            auto r = base_record(cert, der->second, oid, sizes.tags_size, sizes.values_size);
                            r.mscuid.id = label;
                            r.contents = der->second;
                            r.slot = slot;
                            r.slot_index = n;
                            object_infos[cert] = std::move(r);
                            (void)synthesise_public_key_from_certificate(cert);
                        }
                        auto r = base_record(slot, {}, oid, sizes.tags_size, sizes.values_size);
                        r.mscuid.id = label;
                        r.alg_info = ca_slot_algorithm();
                        r.slot = slot;
                        r.slot_index = n;
                        object_infos[slot] = std::move(r);
                    }
                    // Every index from 0 to 15 ends with a slot record: ids 99 to 114 that got
                    // none above get a bare one.
                    for (uint64_t n = 0; n < 16; ++n) {
                        const auto slot = object_from_id<Slot>(CA_SLOT_1 + int(n));
                        if (object_infos.count(slot)) continue;
                        auto r = base_record(slot, {}, oid, sizes.tags_size, sizes.values_size);
                        r.alg_info = ca_slot_algorithm();
                        r.slot = slot;
                        r.slot_index = n;
                        object_infos[slot] = std::move(r);
                    }
                } else if (oid == CACHE_FRESHNESS_OID) {
                    const auto object = object_from_id(Object::CACHE_FRESHNESS_CONTAINER);
                    object_infos[object] = base_record(object, {}, oid, sizes.tags_size, sizes.values_size);
                }
            }
        }
        // The card holds no more key containers than it has slots: containers that gave no
        // key count too, so properties listing thousands of them cost no more commands than
        // a full card; the rest are ignored with one line.
        uint64_t unfilled = 0, ignored = 0;
        for (const auto& oid : sorted_keys(props->pki_objects)) {
            const auto& key = props->pki_objects.at(oid);
            // Example: with 30 slots filled by earlier applets and 2 failed containers here, 30 +
            // 2 >= 32, so every later container is only counted as ignored.
            if (pki_slot_counter + unfilled >= PKI_SLOTS) {
                ++ignored;
                continue;
            }
            // The card class signs and decrypts with RSA-2048 alone (its mechanism since
            // construction): a container's key of another kind adds no mechanism.
            const auto slot = object_from_id<Slot>(GENERIC_SLOT_1 + int(pki_slot_counter));
            // A slot id outside the generic range is logged and passed over without being counted
            // as unfilled.
            if (!is_generic_slot(slot)) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Ran out of PKI slots for applet {} and object {}", aid, oid);
                continue;
            }
            ++unfilled;  // until the container fills its slot below
            OG_LOG(log::MIDDLEWARE, L_INFO, "Trying to fill slot {}", slot);
            if (key.has_private_key) OG_LOG(log::MIDDLEWARE, L_INFO, "Slot {} contains private key", slot);
            if (key.has_public_key) OG_LOG(log::MIDDLEWARE, L_INFO, "Slot {} contains initialized public key", slot);
            OG_LOG(log::MIDDLEWARE, L_INFO, "Object buffers: TAGS: {}, VALUES: {}", key.tags_size, key.values_size);
            auto s = read_object_structures(aid, oid, key.tags_size, key.values_size);
            if (!s) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading object structures: {}", s.error());
                continue;
            }
            // The largest buffer sizes seen only ever grow here.
            largest_tags_size = std::max(largest_tags_size, key.tags_size);
            largest_values_size = std::max(largest_values_size, key.values_size);
            // The counter advances only when load_key_slot accepts the slot, so the next container
            // tries the same slot id.
            if (load_key_slot(slot, aid, oid, key, *s, pki_slot_counter)) {
                ++pki_slot_counter;
                --unfilled;
            }
        }
        if (ignored)
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Ran out of slots for applet {}: {} key containers ignored", aid, ignored);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing GET PROPERTIES response: {}", e.what());
        return Error::Code::INVALID_DATA;
    }
    return {};
}

Ret<T52Card::ObjectInfo> T52Card::object_info_from_card(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    // An object without a record gets one holding only a UUID computed from empty content.
    auto it = object_infos.find(obj);
    if (it == object_infos.end()) {
        ObjectInfo bare;
        bare.uuid = object_uuid(obj, Bytes());
        return bare;
    }
    ObjectInfo r = it->second;
    // A record without a full location is returned without reading the card. Private-key records
    // are built with zero sizes, so they always leave here.
    if (r.aid.empty() || r.oid.empty() || r.tags_size == 0 || r.values_size == 0) return r;
    const auto& o = as_Object(obj);
    // Object ids are enum values plus one.
    const int value = o.id() - 1;
    // The unlock code never enters a record: the card keeps it.
    if (value == static_cast<int>(Object::UNBLOCKING_PIN) || value == static_cast<int>(Object::PUK_CONTAINER))
        return r;
    if (o.type() == og::Object::Type::PRIVATE_KEY)
        return Error(Error::Code::NOT_FOUND, "We do not support reading private keys at the moment.");
    // Every call reads the container again, and the record's structure and contents come from that
    // read.
    auto s = read_object_structures(r.aid, r.oid, r.tags_size, r.values_size);
    if (!s) return s.error();
    r.structure = *s;
    r.contents = s->encode();
    auto parse_cert = [&](const Bytes& der) -> Ret<Bytes> {
        try {
            return crypto::X509Certificate(der).subject_public_key_info();
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to decode certificate on card: {}", e.what());
            return Error(Error::Code::INVALID_DATA, "Failed to decode certificate on card");
        }
    };
    switch (o.type()) {
    case og::Object::Type::SLOT:
        // A slot takes its MSCUID from the container. One that fails to decode is logged, and the
        // slot keeps the MSCUID from its discovered record.
        if (auto raw = s->get(MSCUID_TAG)) {
            if (auto m = tessarine::MSCUID::decode(*raw))
                r.mscuid = *m;
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to parse MSCUID tag {} for slot {}: {}", *raw, obj,
                       m.error());
        }
        return r;
    case og::Object::Type::CERTIFICATE: {
        if (!r.slot) return Error(Error::Code::INVALID_DATA, "Missing slot for the certificate");
        Bytes der;
        // A generic slot holds a single DER certificate. A CA slot holds indexed items, and the
        // index comes from the slot's record, or 0 when there is no record or no index.
        if (is_generic_slot(*r.slot)) {
            auto d = extract_der_cert(*s);
            if (!d) return Error(Error::Code::INVALID_DATA, "DER_X509 tag in cert buffer on card is invalid");
            der = *d;
        } else if (is_ca_slot(*r.slot)) {
            auto slot_record = object_infos.find(ObjectVariant(*r.slot));
            const uint64_t index =
                slot_record != object_infos.end() && slot_record->second.slot_index ? *slot_record->second.slot_index : 0;
            auto items = extract_cert_props(*s, index);
            if (!items) return items.error();
            auto item = items->find(17);
            if (item == items->end()) return Error(Error::Code::NOT_FOUND, "Certificate on card missing");
            der = item->second;
        } else {
            return Error(Error::Code::INVALID_DATA, fmt::format("Unknown slot {}", *r.slot));
        }
        // The DER must parse as a certificate before its UUID and contents are set from it.
        if (auto p = parse_cert(der); !p) return p.error();
        r.uuid = object_uuid(obj, der);
        r.contents = der;
        return r;
    }
    // A public key is derived from its container's certificate, and both its UUID and contents are
    // the subject public key info.
    case og::Object::Type::PUBLIC_KEY: {
        auto d = extract_der_cert(*s);
        if (!d) return Error(Error::Code::INVALID_DATA, "DER_X509 tag in cert buffer on card is invalid");
        auto spki = parse_cert(*d);
        if (!spki) return spki.error();
        r.uuid = object_uuid(obj, *spki);
        r.contents = *spki;
        return r;
    }
    default: return r;
    }
}

// Only the UUID (from object and content), AID, OID and buffer sizes are set; every other field
// keeps its default.
T52Card::ObjectInfo T52Card::container_record(const ObjectVariant& object, const Bytes& content, const Bytes& aid,
                                              const Bytes& oid, uint64_t tags_size, uint64_t values_size) {
    ObjectInfo r;
    r.uuid = object_uuid(object, content);
    r.aid = aid;
    r.oid = oid;
    r.tags_size = tags_size;
    r.values_size = values_size;
    return r;
}

bool T52Card::load_key_slot(const Slot& slot, const Bytes& aid, const Bytes& oid, const v27::PKIObjectProperties& key,
                            const asn1::DERTLVMap& structure, uint64_t slot_index) {
    auto bundle = related(slot);
    // A slot without all four related objects is rejected and takes no slot number.
    if (!bundle || !bundle->certificate || !bundle->public_key || !bundle->private_key || !bundle->slot) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "No related objects for PKI slot {}", slot);
        return false;
    }
    std::optional<ObjectInfo> private_record, cert_record, public_record;
    if (key.has_private_key) {
        // Zero buffer sizes make object_info_from_card return this record without reading the
        // card.
        private_record = container_record(*bundle->private_key, {}, aid, oid, 0, 0);
        private_record->alg_info = key.algorithm;
        private_record->slot = slot;
    }
    auto key_record = [&](const ObjectVariant& object, const Bytes& content) {
        auto r = container_record(object, content, aid, oid, key.tags_size, key.values_size);
        r.alg_info = key.algorithm;
        r.contents = content;
        r.slot = slot;
        return r;
    };
    // Public key sources are tried in this order: the container's certificate, then the key read
    // from the card when the container reports one, then a key in the structure. A certificate
    // that fails to parse rejects the whole slot.
    if (auto der = extract_der_cert(structure)) {
        Bytes spki;
        try {
            spki = crypto::X509Certificate(*der).subject_public_key_info();
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate: {}", e.what());
            return false;
        }
        cert_record = key_record(*bundle->certificate, *der);
        public_record = key_record(*bundle->public_key, spki);
    }
    if (!public_record && key.has_public_key) {
        if (auto spki = get_der_pubkey_from_card(aid, oid)) public_record = key_record(*bundle->public_key, *spki);
    }
    if (!public_record) {
        if (auto spki = extract_der_pubkey(structure)) public_record = key_record(*bundle->public_key, *spki);
    }
    // With a public key present, the private key's UUID is computed from the public key's
    // contents.
    if (public_record && public_record->contents && private_record)
        private_record->uuid = object_uuid(*bundle->private_key, *public_record->contents);
    tessarine::MSCUID mscuid;
    if (auto raw = structure.get(MSCUID_TAG)) {
        if (auto decoded = tessarine::MSCUID::decode(*raw)) {
            mscuid = *decoded;
            OG_LOG(log::MIDDLEWARE, L_INFO, "Has slot info: {}", *raw);
        } else {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error decoding MSCUID: {}", decoded.error());
        }
    }
    if (cert_record) cert_record->mscuid.id = extract_bundle_label(structure, PKI_BUFFER::CERT_PROPERTY);
    if (public_record) public_record->mscuid.id = extract_bundle_label(structure, PKI_BUFFER::PUBKEY_PROPERTY);
    if (private_record) private_record->mscuid.id = extract_bundle_label(structure, PKI_BUFFER::PRIVKEY_PROPERTY);
    auto slot_record = container_record(slot, {}, aid, oid, key.tags_size, key.values_size);
    slot_record.mscuid = mscuid;
    slot_record.alg_info = key.algorithm;
    slot_record.slot = slot;
    slot_record.slot_index = slot_index;
    // The slot record is always stored, and the certificate record whenever one parsed. A public
    // key is stored only together with a private key, so a container holding just a public key
    // gets no key record.
    object_infos[slot] = std::move(slot_record);
    if (cert_record) object_infos[*bundle->certificate] = std::move(*cert_record);
    if (public_record && private_record) {
        object_infos[*bundle->public_key] = std::move(*public_record);
        object_infos[*bundle->private_key] = std::move(*private_record);
    } else if (private_record) {
        object_infos[*bundle->private_key] = std::move(*private_record);
    } else {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Missing key, skipping key details");
    }
    return true;
}

} // namespace og
