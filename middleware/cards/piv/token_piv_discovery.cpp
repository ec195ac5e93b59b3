// PIVCard object discovery: which objects the card holds, read one data object at a
// time, with the keys derived from the certificates or from the public key that key
// generation left in a container.

#include "middleware/cards/piv/token_piv.h"

#include "common/logging.h"

namespace og {

namespace {

// Both folded access errors count as a refusal; object_info_from_card then keeps the object listed
// without its container.
bool access_denied(const SCReader::Error& e) {
    const auto folded = ecard_status(e.status);
    return folded == ECardStatus::ERROR_ACCESS_SECDOM || folded == ECardStatus::ERROR_ACCESS;
}

// Caps the number of retired certificates read: a key-history count byte of 48 is cut to 20.
constexpr size_t MAX_RETIRED = 20;
const Bytes TAG_KEYS_WITH_CERTIFICATES{0xC1};
const Bytes TAG_PAIRING_CODE{0x99};

} // namespace

// Order matters. The cache is loaded first so the reads below can be served from it. The
// key-history object must be read in the first pass before its retired certificates are added. The
// keys are derived last, from the certificate or container entries already read. The cache is
// stored at the end with what the reads added.
void PIVCard::load_objects_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    (void)load_cache();
    std::vector<piv::Object> values;
    for (int v = 0; v < piv::PIV_OBJECT_COUNT; ++v) {
        const auto o = static_cast<piv::Object>(v);
        // Ids 46 to 65 and every private and public key object are left out of the first pass; the
        // keys come from the slot loop below.
        if ((v >= 46 && v <= 65) || piv::PIV_PRIVATE_KEY_OBJECTS.count(o) || piv::PIV_PUBLIC_KEY_OBJECTS.count(o))
            continue;
        values.push_back(o);
    }
    load_object_infos(values);
    load_historical_certificates_from_card();

    for (auto value : piv::PIV_SLOT_OBJECTS) {
        // Card data of any shape must not end discovery: a slot whose keys cannot be
        // derived is left without them.
        try {
            auto group = related(slot_from_id(static_cast<int>(value)));
            if (!group || !group->certificate || !group->public_key) continue;
            const Certificate& cert = *group->certificate;
            const PublicKey& pub = *group->public_key;
            if (object_infos.count(pub)) continue;
            // A known certificate decides the slot: if its key cannot be derived, tag 68 is not
            // tried. Without a certificate entry, tag 68 is read instead.
            if (object_infos.count(cert) && !synthesise_public_key_from_certificate(cert)) continue;
            if (!object_infos.count(pub) && !synthesize_public_key_from_orvane_pubkey_tag(cert)) continue;
            // The private key's entry is made only once the public key has contents. Its uuid
            // comes from the same SubjectPublicKeyInfo, as in record_key_pair, and its algorithm
            // is copied from the public key.
            if (!group->private_key) continue;
            const auto spki = pub.contents();
            if (!spki) continue;
            ObjectInfo entry;
            entry.uuid = object_uuid(*group->private_key, *spki);
            entry.alg_info = pub.alg_info();
            object_infos[*group->private_key] = std::move(entry);
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Keys of {} left out: {}", value, e.what());
        }
    }
    persist_cache();
}

// Objects are read independently: an error result leaves that object out of object_infos, and the
// loop goes on.
void PIVCard::load_object_infos(const std::vector<piv::Object>& values) {
    for (auto value : values) {
        const auto object = object_from_id(static_cast<int>(value));
        try {
            auto info = object_info_from_card(object);
            if (info) object_infos[object] = std::move(*info);
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Object {} left out: {}", value, e.what());
        }
    }
}

// Builds one object's entry from its data object. Every object starts with a uuid from empty
// contents, which certificates later replace with one from their DER. A refused read, or any
// failed read of a Role, keeps the object without a container. Malformed data drops the object;
// any other failure drops it too unless it is a Slot, which stays listed empty.
Ret<PIVCard::ObjectInfo> PIVCard::object_info_from_card(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    const ObjectVariant& object = obj;
    ObjectInfo info;
    info.uuid = object_uuid(object, {});
    if (needs_pin_to_read(object) && listed_by_card(object)) return info;
    if (has_tag(object)) {
        auto container = get_object_struct(object);
        if (container) {
            info.container = std::move(*container);
        } else {
            const auto& e = container.error();
            if (access_denied(e) || std::holds_alternative<Role>(object)) return info;
            if (e.code == Error::Code::INVALID_DATA) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Object {} container has invalid format on card, ignoring the object.",
                       object);
                return Error(e.code, e.message);
            }
            if (!std::holds_alternative<Slot>(object)) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading object container for {}: {}", object, e);
                return Error(e.code, e.message);
            }
        }
    }
    // Read again at each use instead (pin_protected_contents).
    if (needs_pin_to_read(object)) info.container.reset();
    switch (as_Object(object).type()) {
    case Object::Type::SLOT:
        if (info.container) {
            if (auto m = extract_slot_mscuid(*info.container))
                info.mscuid = std::move(*m);
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to parse MSCUID tag for slot {}: {}", object, m.error());
        }
        return info;
    case Object::Type::CERTIFICATE:
        if (info.container) {
            // A certificate container that does not yield a valid certificate drops the object.
            auto cert = extract_certificate_data(*info.container);
            if (!cert) return cert.error();
            info.uuid = object_uuid(object, *cert);
            info.contents = std::move(*cert);
        }
        return info;
    case Object::Type::PUBLIC_KEY:
    case Object::Type::PRIVATE_KEY:
        // Key objects never get an entry from a read; they come only from derivation or from key
        // generation.
        return Error(Error::Code::NOT_FOUND,
                     "PIV does not provide a way to check whether a public/private key exists. Assuming it does not.");
    case Object::Type::SYMMETRIC_KEY:
        // The secure-messaging key has no data object of its own; a card that holds one
        // also holds its certificate signer object, so that object's absence means no key.
        if (is_piv_object(object) && piv_object_of(object) == piv::Object::SECURE_MESSAGING_KEY) {
            auto signer = get_object_struct(object_from_id(static_cast<int>(piv::Object::SECURE_MESSAGING_CERT)));
            // Only a NOT_FOUND answer removes the key; any other failure keeps it listed.
            if (!signer && signer.error().code == Error::Code::NOT_FOUND)
                return Error(Error::Code::NOT_FOUND, "The card holds no secure-messaging key.");
        }
        return info;
    default:
        if (is_piv_object(object) && piv_object_of(object) == piv::Object::PAIRING_CODE && info.container)
            info.contents = info.container->get(TAG_PAIRING_CODE);
        return info;
    }
}

bool PIVCard::listed_by_card(const ObjectVariant&) const { return false; }

// Reads the retired certificates that the key-history object counts in its C1 tag, which must be
// exactly one byte. A count of 3 loads the first three retired-certificate objects; any count
// above 20 loads twenty.
void PIVCard::load_historical_certificates_from_card() {
    OG_FUNC(log::MIDDLEWARE);
    const auto history = object_from_id(static_cast<int>(piv::Object::KEY_HISTORY));
    auto it = object_infos.find(history);
    if (it == object_infos.end() || !it->second.container) return;
    const auto count = it->second.container->get(TAG_KEYS_WITH_CERTIFICATES);
    if (!count || count->size() != 1) return;
    const size_t n = std::min<size_t>((*count)[0], MAX_RETIRED);
    load_object_infos({piv::PIV_RETIRED_CERTIFICATE_OBJECTS.begin(),
                       piv::PIV_RETIRED_CERTIFICATE_OBJECTS.begin() + static_cast<std::ptrdiff_t>(n)});
}

} // namespace og
