// T52Card object administration: the labels of slots, certificates and keys, the clearing of
// a slot and the destruction of single objects. The card is written first; the object-info
// map follows only what the card took, so a failed write leaves the token showing what the
// card still holds.

#include "common/logging.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/cards/tessarine/tessarine.h"

namespace og {

namespace {

using Type = og::Object::Type;
using Record = T52Card::ObjectInfo;

constexpr auto MARKER = tessarine::PropertyBundleCompression::MARKER;
const Bytes TAG_PUBLIC_KEY{0x68};
const Bytes TAG_DER_X509{0x70};
const Bytes TAG_INFO{0x71};
const Bytes TAG_MSCUID{0x72};

// A CA slot's certificate bundle lives under C0 + its index in the CA data container.
Bytes ca_bundle_tag(uint64_t slot_index) { return Bytes{static_cast<uint8_t>(0xC0 | (slot_index & 0x0F))}; }

Error from_reader(const SCReader::Error& e) { return Error(e.code, e.message); }

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The slot that holds a certificate or key, when the record names one that the card knows.
// Anything else ends the operation before a card command: its container is unknown.
std::optional<Slot> known_slot(const T52Card::ObjectInfoMap& infos, const Record& record) {
    if (!record.slot || !infos.count(ObjectVariant(*record.slot))) return std::nullopt;
    return *record.slot;
}

// The bundle of a CA slot with its certificate and the given label. A certificate that is
// there but cannot be read fails the whole: a bundle without it would remove it from the card.
Ret<Bytes> ca_slot_bundle(const Slot& slot, const std::string& label) {
    auto contents = slot.contents();
    if (!contents) return contents.error();
    Bytes der;
    if (contents->certificate) {
        auto read = contents->certificate->contents();
        if (!read) return read.error();
        der = std::move(*read);
    }
    return tessarine::pack_certificate_bundle(der, label, MARKER);
}

// Removes the record of `object` when it has one.
void forget(T52Card::ObjectInfoMap& infos, const std::optional<ObjectVariant>& object) {
    if (object) infos.erase(*object);
}

} // namespace

Ret<void> T52Card::_set_label(ObjectVariant& object, const std::string& new_label) {
    OG_FUNC(log::MIDDLEWARE, object, new_label);
    auto it = object_infos.find(object);
    if (it == object_infos.end()) return Error::Code::NOT_FOUND;
    const auto type = as_Object(object).type();

    std::optional<Slot> slot;
    if (type == Type::SLOT) {
        slot = std::get<Slot>(object);
    } else if (type == Type::CERTIFICATE || type == Type::PUBLIC_KEY || type == Type::PRIVATE_KEY) {
        slot = known_slot(object_infos, it->second);
        if (!slot) return Error::Code::NOT_FOUND;
    } else {
        return Error::Code::UNSUPPORTED;
    }
    const Record& where = *slot_record(*slot);

    // A CA slot and its certificate share one label: item 3 of the slot's certificate bundle.
    if (is_ca_slot(*slot) && (type == Type::SLOT || type == Type::CERTIFICATE)) {
        if (!where.slot_index) return Error::Code::NOT_FOUND;
        const Bytes tag = ca_bundle_tag(*where.slot_index);
        auto bundle = ca_slot_bundle(*slot, new_label);
        if (!bundle) return bundle.error();
        if (auto w = update_slot_struct(*slot, {{tag, *bundle}}); !w) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed setting label: {}", w.error());
            return w.error();
        }
        object_infos.at(ObjectVariant(*slot)).mscuid.id = new_label;
        if (auto cert = related(*slot); cert && cert->certificate)
            if (auto c = object_infos.find(ObjectVariant(*cert->certificate)); c != object_infos.end())
                c->second.mscuid.id = new_label;
        return {};
    }
    if (type == Type::SLOT) {
        if (!is_generic_slot(*slot)) return {};
        tessarine::MSCUID mscuid = where.mscuid;
        mscuid.id = new_label;
        if (auto w = update_slot_struct(*slot, {{TAG_MSCUID, mscuid.encode()}}); !w) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed setting label: {}", w.error());
            return w.error();
        }
        object_infos.at(ObjectVariant(*slot)).mscuid = mscuid;
        return {};
    }
    // The public key of a CA slot exists only in the host: the card has no place for its label.
    if (is_ca_slot(*slot)) return Error::Code::UNSUPPORTED;

    auto property = get_property_tag(type);
    if (!property) return property.error();
    const Bytes tag{static_cast<uint8_t>(*property)};
    // The key's own record may carry no buffer sizes: the slot's container is read.
    auto current = read_object_structures(where.aid, where.oid, where.tags_size, where.values_size);
    if (!current) return current.error();
    const Bytes bundle = tessarine::update_properties_bundle(
        current->get(tag).value_or(Bytes{}), {{tessarine::ObjectBundleProperty::LABEL, text_bytes(new_label)}}, MARKER);
    if (auto w = update_slot_struct(*slot, {{tag, bundle}}); !w) return w.error();
    object_infos.at(object).mscuid.id = new_label;
    return {};
}

Ret<void> T52Card::_clear_slot(Slot& slot) {
    OG_FUNC(log::MIDDLEWARE, slot);
    const Record* record = slot_record(slot);
    if (!record) return Error::Code::NOT_FOUND;
    asn1::TagValueMap removal;
    if (is_generic_slot(slot)) {
        removal = {{TAG_MSCUID, Bytes{}}};
    } else if (is_ca_slot(slot) && record->slot_index) {
        removal = {{ca_bundle_tag(*record->slot_index), Bytes{}}};
    } else {
        // Checked before anything is destroyed: a slot of no known kind keeps its objects.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown slot type for {}", slot);
        return Error::Code::UNSUPPORTED;
    }
    auto contents = slot.contents();
    if (!contents) return contents.error();
    if (auto r = destroy_contents(*contents); !r) return r;
    if (auto w = update_slot_struct(slot, removal); !w) return w.error();
    object_infos.at(ObjectVariant(slot)).mscuid = tessarine::MSCUID{};
    return {};
}

Ret<void> T52Card::_destroy(ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    auto it = object_infos.find(obj);
    if (it == object_infos.end()) return Error::Code::NOT_FOUND;
    const auto type = as_Object(obj).type();
    const Bytes aid = it->second.aid;
    const Bytes oid = it->second.oid;

    if (type == Type::CERTIFICATE) {
        const auto slot = known_slot(object_infos, it->second);
        if (!slot) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Certificate in unknown slot");
            return Error::Code::NOT_FOUND;
        }
        std::optional<ObjectVariant> host_only_key;
        if (is_generic_slot(*slot)) {
            if (auto w = update_slot_struct(*slot, {{TAG_DER_X509, Bytes{}}, {TAG_INFO, Bytes{}}}); !w) return w.error();
        } else if (is_ca_slot(*slot)) {
            auto contents = slot->contents();
            if (!contents) return contents.error();
            const Record& where = *slot_record(*slot);
            if (!where.slot_index) return Error::Code::NOT_FOUND;
            // The label stays with the slot; the certificate goes.
            const Bytes bundle = tessarine::pack_certificate_bundle({}, where.mscuid.id, MARKER);
            if (auto w = update_slot_struct(*slot, {{ca_bundle_tag(*where.slot_index), bundle}}); !w) return w.error();
            // A CA slot's public key is derived from its certificate and goes with it.
            if (contents->public_key) host_only_key = ObjectVariant(*contents->public_key);
        } else {
            return Error(Error::Code::UNSUPPORTED, fmt::format("Unknown slot type for {}", *slot));
        }
        forget(object_infos, host_only_key);
        object_infos.erase(obj);
        return {};
    }

    // Only keys are deleted on the card: a role or a data container has no key to destroy.
    if (type != Type::PUBLIC_KEY && type != Type::PRIVATE_KEY) return Error::Code::UNSUPPORTED;
    const auto slot = known_slot(object_infos, it->second);
    if (!slot) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot find slot for {}", obj);
        return Error::Code::NOT_FOUND;
    }
    if (type == Type::PUBLIC_KEY && is_ca_slot(*slot)) {
        object_infos.erase(obj);
        OG_LOG(log::MIDDLEWARE, L_INFO, "Synthesized CA public key removed");
        return {};
    }

    // The other half of the pair, found before any record goes.
    std::optional<ObjectVariant> other;
    if (type == Type::PUBLIC_KEY) {
        if (auto k = std::get<PublicKey>(obj).private_key()) other = ObjectVariant(*k);
    } else {
        if (auto k = std::get<PrivateKey>(obj).public_key()) other = ObjectVariant(*k);
    }
    if (auto s = select_app(aid); !s) return from_reader(s.error());
    for (const APDU& command : {v27::GC_SELECT_OBJECT(oid), v27::PKI_DESTROY_KEY()}) {
        auto sent = call_apdu(command);
        if (!sent) return sent.error();
    }
    // The card holds neither half any more: neither record stays, whatever the container
    // write below gives.
    forget(object_infos, other);
    object_infos.erase(obj);
    if (type == Type::PUBLIC_KEY || other) {
        if (auto w = update_slot_struct(*slot, {{TAG_PUBLIC_KEY, Bytes{}}}); !w) return w.error();
    }
    return {};
}

} // namespace og
