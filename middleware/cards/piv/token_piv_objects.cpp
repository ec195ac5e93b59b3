// PIVCard object identities: the token object of a PIV object value, its key reference,
// the data-object tag under which its data lies, its key group, the card's object list
// and an object's label.

#include "middleware/cards/piv/token_piv.h"

#include <algorithm>
#include <stdexcept>

#include "common/logging.h"

namespace og {

namespace {

// The text of a failed table lookup; our own, so it reads the same with every library.
[[noreturn]] void throw_missing_key() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

// Casts the raw piv::Object value and checks whether the set holds it; the argument is the enum
// value itself, not a token id.
bool in(const std::set<piv::Object>& set, int value) { return set.count(static_cast<piv::Object>(value)) != 0; }

} // namespace

// Turns a raw piv::Object value into the token object of its kind by testing the role, slot,
// certificate, public-key, private-key and symmetric-key sets in that order, so the first set that
// holds the value decides the kind; a value in none of them becomes a plain Object. The card is
// reached through weak_from_this, and const_pointer_cast is needed only because this method is
// const.
ObjectVariant PIVCard::object_from_id(int value) const {
    auto self = std::const_pointer_cast<Token>(weak_from_this().lock());
    std::weak_ptr<Token> ref = self;
    // Token ids are the PIV value plus one, e.g. value 0 gives id 1; _uuid and the roles file's
    // is() undo or repeat this offset, so all three must change together.
    const int id = value + 1;
    if (in(piv::PIV_ROLE_OBJECTS, value)) return Role(ref, id);
    if (in(piv::PIV_SLOT_OBJECTS, value)) return Slot(ref, id);
    if (in(piv::PIV_CERTIFICATE_OBJECTS, value)) return Certificate(ref, id);
    if (in(piv::PIV_PUBLIC_KEY_OBJECTS, value)) return PublicKey(ref, id);
    if (in(piv::PIV_PRIVATE_KEY_OBJECTS, value)) return PrivateKey(ref, id);
    if (in(piv::PIV_SYMMETRIC_KEY_OBJECTS, value)) return SymmetricKey(ref, id);
    return Object(ref, id);
}

// std::get throws std::bad_variant_access when object_from_id gives another kind for this value.
Certificate PIVCard::certificate_from_id(int value) const { return std::get<Certificate>(object_from_id(value)); }
PublicKey PIVCard::public_key_from_id(int value) const { return std::get<PublicKey>(object_from_id(value)); }
Slot PIVCard::slot_from_id(int value) const { return std::get<Slot>(object_from_id(value)); }
Role PIVCard::role_from_id(int value) const { return std::get<Role>(object_from_id(value)); }

// A key reference exists only for objects listed in piv::PIV_KEY_REFERENCES; nullopt for the rest.
std::optional<uint8_t> PIVCard::find_key_reference(const ObjectVariant& object) const {
    auto it = piv::PIV_KEY_REFERENCES.find(piv_object_of(object));
    if (it == piv::PIV_KEY_REFERENCES.end()) return std::nullopt;
    return it->second;
}

// Throws std::out_of_range through throw_missing_key for an object without a key reference;
// callers that may pass such objects check has_key_reference first.
uint8_t PIVCard::key_reference(ObjectVariant object) const {
    const auto reference = PIVCard::find_key_reference(object);
    if (!reference) throw_missing_key();
    return *reference;
}

bool PIVCard::has_key_reference(const ObjectVariant& object) const { return find_key_reference(object).has_value(); }

// The object's own tag wins; otherwise the tag of the first object in PIV_KEY_REFERENCES that
// shares its key reference and has a tag is used, so a key without a data object of its own reads
// from the container of its group.
std::optional<Bytes> PIVCard::find_tag(const ObjectVariant& object) const {
    if (auto it = piv::PIV_OBJECT_TAGS.find(piv_object_of(object)); it != piv::PIV_OBJECT_TAGS.end()) return it->second;
    const auto reference = find_key_reference(object);
    if (!reference) return std::nullopt;
    for (const auto& [value, ref] : piv::PIV_KEY_REFERENCES) {
        if (ref != *reference) continue;
        if (auto t = piv::PIV_OBJECT_TAGS.find(value); t != piv::PIV_OBJECT_TAGS.end()) return t->second;
    }
    return std::nullopt;
}

// Throws std::out_of_range naming the object when find_tag finds nothing; has_tag is the
// non-throwing test.
Bytes PIVCard::tag(const ObjectVariant obj) const {
    OG_FUNC(log::MIDDLEWARE, obj);
    const ObjectVariant& object = obj;
    auto found = find_tag(object);
    if (!found) throw std::out_of_range(fmt::format("Object tag not found for {}", object));
    log_return_value(*found);
    return *found;
}

bool PIVCard::has_tag(const ObjectVariant& object) const { return find_tag(object).has_value(); }

// Only objects with a key reference belong to a key group; any other object is logged and gives
// NOT_FOUND, with the PIV enum name in the log when the object is a PIV object.
Ret<Token::PKIBundle> PIVCard::related(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    const ObjectVariant& object = obj;
    if (has_key_reference(object)) return related(key_reference(object));
    if (is_piv_object(object))
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Related called on an object without a reference: {}", piv_object_of(object));
    else
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Related called on an object without a reference: {}", object);
    return Error(Error::Code::NOT_FOUND, fmt::format("Object {} not found", object));
}

// Collects every table entry with this reference and files each by kind; a later entry of the same
// kind overwrites an earlier one, and roles or plain objects are ignored. It never fails and never
// checks object_infos, so members may be absent from the card; bundle_member in the keys file
// filters them.
Ret<Token::PKIBundle> PIVCard::related(const uint8_t reference) {
    OG_FUNC(log::MIDDLEWARE, reference);
    Token::PKIBundle bundle;
    for (const auto& [value, ref] : piv::PIV_KEY_REFERENCES) {
        if (ref != reference) continue;
        auto object = object_from_id(static_cast<int>(value));
        if (auto* k = std::get_if<PrivateKey>(&object)) bundle.private_key = *k;
        else if (auto* p = std::get_if<PublicKey>(&object)) bundle.public_key = *p;
        else if (auto* c = std::get_if<Certificate>(&object)) bundle.certificate = *c;
        else if (auto* s = std::get_if<Slot>(&object)) bundle.slot = *s;
    }
    return bundle;
}

// Loads lazily: an empty map triggers load_objects_from_card, so a card that yields no objects
// reloads on every call.
std::vector<ObjectVariant> PIVCard::_objects() {
    if (object_infos.empty()) load_objects_from_card();
    std::vector<ObjectVariant> out;
    out.reserve(object_infos.size());
    for (const auto& [object, info] : object_infos) out.push_back(object);
    // Id order: the same list on every run, whatever the map's layout.
    std::sort(out.begin(), out.end(),
              [](const ObjectVariant& a, const ObjectVariant& b) { return as_Object(a).id() < as_Object(b).id(); });
    return out;
}

// Throws std::out_of_range for an unknown object; otherwise the MSCUID id is preferred, then the
// PIV enum name, then a fixed placeholder.
std::string PIVCard::_label(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    const ObjectVariant& object = obj;
    auto it = object_infos.find(object);
    if (it == object_infos.end()) throw_missing_key();
    std::string label;
    if (!it->second.mscuid.id.empty())
        label = it->second.mscuid.id;
    else if (is_piv_object(object))
        label = std::string(piv::enum_name(piv_object_of(object)));
    else
        label = "UNKNOWN OBJECT";
    log_return_value(label);
    return label;
}

} // namespace og
