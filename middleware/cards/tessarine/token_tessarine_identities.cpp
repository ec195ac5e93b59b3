// The identities of the objects a Tessarine generation adds to the PIV data model: their
// tags, key references, key-pair groups and CA entries, answered from the generation's table.

#include "middleware/cards/tessarine/token_tessarine.h"

#include <stdexcept>

#include "common/logging.h"

namespace og {

// Extension objects are looked up by their id minus one, the value the extension table is indexed
// by. The PUK role answers with the PUK container's tag instead of the PIV model's. An extension
// object with no tag of its own borrows one from a member of its key pair, so nullopt means
// neither the object nor any object sharing its reference has a tag.
std::optional<Bytes> TessarineCard::find_tag(const ObjectVariant& object) const {
    if (is_piv_object(object)) {
        if (piv_object_of(object) == piv::Object::UNBLOCKING_PIN) return puk_container_tag();
        return PIVCard::find_tag(object);
    }
    const int value = as_Object(object).id() - 1;
    if (auto t = extension_tag(value)) return t;
    const auto ref = extension_reference(value);
    if (!ref) return std::nullopt;
    // A key pair's objects share the tag of the one that has its own.
    const auto [first, last] = extension_values();
    // The scan includes last and returns the first tagged value in table order, which may be the
    // object itself, already checked above.
    for (int other = first; other <= last; ++other)
        if (extension_reference(other) == ref)
            if (auto t = extension_tag(other)) return t;
    return std::nullopt;
}

// Unlike find_tag, this throws std::out_of_range when no tag is found. The log tells apart an
// object with no reference at all from one whose key-pair group has no tagged member.
Bytes TessarineCard::tag(const ObjectVariant object) const {
    if (is_piv_object(object) && piv_object_of(object) != piv::Object::UNBLOCKING_PIN) return PIVCard::tag(object);
    if (auto t = find_tag(object)) return *t;
    const int value = as_Object(object).id() - 1;
    if (!extension_reference(value))
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Trying to get tag of an object without a tag or reference: {}",
               extension_name(value));
    else
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Object tag not found for {}", object);
    throw std::out_of_range(fmt::format("Object tag not found for {}", object));
}

// Every extension value with this reference fills the bundle by its variant type, and a later
// value of the same type overwrites an earlier one. Types other than the four are skipped but
// still count as a match. Only when no extension value carries the reference does the PIV card's
// own grouping answer.
Ret<Token::PKIBundle> TessarineCard::related(const uint8_t reference) {
    OG_FUNC(log::MIDDLEWARE, reference);
    Token::PKIBundle bundle;
    bool found = false;
    const auto [first, last] = extension_values();
    for (int value = first; value <= last; ++value) {
        if (extension_reference(value) != reference) continue;
        found = true;
        const ObjectVariant object = extension_object(value);
        if (const auto* key = std::get_if<PrivateKey>(&object)) bundle.private_key = *key;
        else if (const auto* pub = std::get_if<PublicKey>(&object)) bundle.public_key = *pub;
        else if (const auto* cert = std::get_if<Certificate>(&object)) bundle.certificate = *cert;
        else if (const auto* slot = std::get_if<Slot>(&object)) bundle.slot = *slot;
    }
    if (found) return bundle;
    return PIVCard::related(reference);
}

std::optional<uint8_t> TessarineCard::find_key_reference(const ObjectVariant& object) const {
    if (is_piv_object(object)) return PIVCard::find_key_reference(object);
    return extension_reference(as_Object(object).id() - 1);
}

uint8_t TessarineCard::key_reference(ObjectVariant object) const {
    const auto ref = find_key_reference(object);
    // As the PIV card's lookup of a key reference it does not know.
    if (!ref) throw std::out_of_range("invalid unordered_map<K, T> key");
    return *ref;
}

std::optional<piv::Object> TessarineCard::piv_object_of_tag(const Bytes& tag) {
    for (const auto& [object, t] : piv::PIV_OBJECT_TAGS)
        if (t == tag) return object;
    return std::nullopt;
}

bool TessarineCard::is_extension_value(const ObjectVariant& object, int value) {
    return !is_piv_object(object) && as_Object(object).id() - 1 == value;
}

// Resolves the object's key-pair group and asks whether its slot lies in the CA range. A group
// without a slot, or any exception from the lookup, answers false.
bool TessarineCard::is_ca_object(const ObjectVariant& object) {
    if (is_piv_object(object)) return false;
    try {
        auto group = PIVCard::related(object);
        return group && group->slot && is_ca_slot(*group->slot);
    } catch (const std::exception&) {
        return false;
    }
}

bool TessarineCard::is_ca_slot(const Slot& slot) const {
    OG_FUNC(log::MIDDLEWARE, slot);
    const int value = slot.id() - 1;
    const int first = first_ca_slot_value();
    // The CA range holds 16 values from first_ca_slot_value(): with a first value F, slot ids F+1
    // to F+16 are CA slots (indexes 0 to 15), and F+17 is not.
    const bool ca = !is_piv_object(slot) && value >= first && value < first + 16;
    log_return_value(ca);
    return ca;
}

Ret<Slot> TessarineCard::construct_ca_slot(int ca_slot_idx) {
    OG_FUNC(log::MIDDLEWARE, ca_slot_idx);
    if (ca_slot_idx < 0 || ca_slot_idx > 15) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid CA slot index: {:x}", ca_slot_idx);
        return Error(Error::Code::UNSUPPORTED, "");
    }
    // std::get throws std::bad_variant_access if the table holds no Slot at that value.
    return std::get<Slot>(extension_object(first_ca_slot_value() + ca_slot_idx));
}

} // namespace og
