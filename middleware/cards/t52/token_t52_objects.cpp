// T52Card object identities: the token object of each value, the objects that share a
// key slot, and the lookups through which token objects ask about one object. They read
// the object-info map that discovery fills and send nothing, except _objects (which loads
// an empty map) and _get_contents (which reads contents not yet known).

#include <algorithm>
#include <stdexcept>

#include "common/logging.h"
#include "middleware/cards/piv/piv.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

namespace {

// Maps each card object value (the object id minus one) to a typed token object by fixed value
// ranges, and answers per-object questions (label, slot, companions, contents, AIDs, algorithm)
// from the object_infos records, keyed by the object variant. Slots tie objects together in two
// ways: related reads the RELATED_OBJECTS table of value to slot value, while the companion
// lookups match records whose slots share a uuid. Most lookups turn a missing record into
// NOT_FOUND or an empty answer, but _label and _get_contents throw std::out_of_range instead.
// _get_contents fills in contents on first request.
constexpr int ROLES_FIRST = 0, ROLES_LAST = 2;
constexpr int GENERIC_CERT_FIRST = 3, CA_CERT_LAST = 34;
constexpr int PRIVATE_KEY_FIRST = 35, PRIVATE_KEY_LAST = 50;
constexpr int PUBLIC_KEY_FIRST = 51, PUBLIC_KEY_LAST = 82;
// Slot values 83..98 are generic and 99..114 are CA, so object_from_id's single slot test covers
// both runs.
constexpr int GENERIC_SLOT_FIRST = 83, GENERIC_SLOT_LAST = 98;
constexpr int CA_SLOT_FIRST = 99, CA_SLOT_LAST = 114;

bool between(int v, int lo, int hi) { return v >= lo && v <= hi; }
// Object ids are one more than the card value: id 1 is value 0, and object_from_id adds the one
// back.
int value_of(const og::Object& o) { return o.id() - 1; }
// Values 0..116 are the ones this code names; related rejects objects outside this span before its
// table lookup.
bool stands_for_value(const og::Object& o) { return between(value_of(o), 0, 116); }

// Thrown when an object has no record, with the same exception type and a message shaped like that
// of unordered_map::at.
[[noreturn]] void throw_missing_record() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

template <typename V>
const og::Object& held(const V& v) {
    // Returns the og::Object base of whichever alternative the variant holds, so records can be
    // looked up by it.
    return std::visit([](const auto& o) -> const og::Object& { return o; }, v);
}

} // namespace

// Ranges are tried in order and do not overlap. Values 115 and 116, and any value outside 0..114,
// fall through to a plain og::Object. Example: value 60 lies in 51..82, so it becomes a PublicKey
// with id 61. The token is held only by weak reference.
ObjectVariant T52Card::object_from_id(int value) const {
    auto self = std::const_pointer_cast<Token>(weak_from_this().lock());
    std::weak_ptr<Token> ref = self;
    const int id = value + 1;
    if (between(value, ROLES_FIRST, ROLES_LAST)) return Role(ref, id);
    if (between(value, GENERIC_SLOT_FIRST, CA_SLOT_LAST)) return Slot(ref, id);
    if (between(value, GENERIC_CERT_FIRST, CA_CERT_LAST)) return Certificate(ref, id);
    if (between(value, PUBLIC_KEY_FIRST, PUBLIC_KEY_LAST)) return PublicKey(ref, id);
    if (between(value, PRIVATE_KEY_FIRST, PRIVATE_KEY_LAST)) return PrivateKey(ref, id);
    return og::Object(ref, id);
}

bool T52Card::is_ca_slot(const Slot& slot) { return between(value_of(slot), CA_SLOT_FIRST, CA_SLOT_LAST); }

bool T52Card::is_generic_slot(const Slot& slot) {
    return between(value_of(slot), GENERIC_SLOT_FIRST, GENERIC_SLOT_LAST);
}

std::optional<int> T52Card::slot_number(const Slot& slot) {
    // Numbers each slot within its run from 1: value 83 gives generic slot 1 and value 114 gives
    // CA slot 16. Any other value has no number.
    if (is_generic_slot(slot)) return value_of(slot) - GENERIC_SLOT_FIRST + 1;
    if (is_ca_slot(slot)) return value_of(slot) - CA_SLOT_FIRST + 1;
    return std::nullopt;
}

// The object's own entry in RELATED_OBJECTS gives its slot value. Every other value mapped to that
// same slot then fills the private key, public key or certificate by range. The slot's own entry
// is skipped, and if two values of one kind share a slot, the one iterated last wins. A value
// missing from the table is INVALID_DATA.
Ret<Token::PKIBundle> T52Card::related(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    const auto& o = as_Object(obj);
    if (!stands_for_value(o)) return Error::Code::INVALID_DATA;
    auto it = RELATED_OBJECTS.find(value_of(o));
    if (it == RELATED_OBJECTS.end()) return Error::Code::INVALID_DATA;
    const int s = it->second;
    Token::PKIBundle bundle;
    bundle.slot = object_from_id<Slot>(s);
    for (const auto& [value, slot] : RELATED_OBJECTS) {
        if (slot != s || value == s) continue;
        if (between(value, PRIVATE_KEY_FIRST, PRIVATE_KEY_LAST))
            bundle.private_key = object_from_id<PrivateKey>(value);
        else if (between(value, PUBLIC_KEY_FIRST, PUBLIC_KEY_LAST))
            bundle.public_key = object_from_id<PublicKey>(value);
        else if (between(value, GENERIC_CERT_FIRST, CA_CERT_LAST))
            bundle.certificate = object_from_id<Certificate>(value);
    }
    return bundle;
}

// Only certificates, public keys and private keys have a PKI buffer tag; every other type is
// UNSUPPORTED.
Ret<T52Card::PKI_BUFFER> T52Card::get_property_tag(og::Object::Type type) {
    switch (type) {
    case og::Object::Type::CERTIFICATE: return PKI_BUFFER::CERT_PROPERTY;
    case og::Object::Type::PUBLIC_KEY: return PKI_BUFFER::PUBKEY_PROPERTY;
    case og::Object::Type::PRIVATE_KEY: return PKI_BUFFER::PRIVKEY_PROPERTY;
    default: return Error::Code::UNSUPPORTED;
    }
}

std::string T52Card::_label(const ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    auto it = object_infos.find(obj);
    if (it == object_infos.end()) throw_missing_record();
    // An identifier held in the record takes precedence over any name derived below.
    std::string label = it->second.mscuid.id;
    if (label.empty()) {
        // Otherwise the first PIV object, in enum order 0..116, whose container AID is among this
        // object's AIDs lends its name. Failing that, the T52 object name for the value is used.
        const auto aids = _aids(obj);
        for (int p = 0; p <= 116 && label.empty(); ++p) {
            auto container = piv::container_aid_from_object(static_cast<piv::Object>(p));
            if (container && aids.count(*container)) label = std::string(piv::enum_name(static_cast<piv::Object>(p)));
        }
        if (label.empty()) label = std::string(t52_object_name(value_of(as_Object(obj))));
    }
    log_return_value(label);
    return label;
}

uint8_t T52Card::_slot_properties(const Slot& slot) const {
    OG_FUNC(log::MIDDLEWARE, slot);
    // CA slots report a fixed 8 instead of the base properties; generic slots and any other slot
    // use the Token default.
    const uint8_t r = is_ca_slot(slot) ? 8 : Token::_slot_properties(slot);
    log_return_value(r);
    return r;
}

Ret<Slot> T52Card::_get_slot(const CertificateOrKey& object) {
    auto it = object_infos.find(to_variant(held(object)));
    // An object that has a record but no slot in it is NOT_FOUND, just like an unknown object.
    if (it == object_infos.end() || !it->second.slot) return Error::Code::NOT_FOUND;
    return *it->second.slot;
}

namespace {

// The first object of kind T among the token's objects whose slot is the given one.
template <typename T>
Ret<T> companion(T52Card& card, const T52Card::ObjectInfoMap& infos, const og::Object& of) {
    auto it = infos.find(to_variant(of));
    if (it == infos.end() || !it->second.slot) return Error::Code::NOT_FOUND;
    // Slots are compared by uuid rather than by object, so any record whose slot has the same uuid
    // counts. The first match in the order Token::objects() yields is returned.
    const std::string slot_uuid = card._uuid(*it->second.slot);
    for (const auto& candidate : card.Token::objects()) {
        const auto* t = std::get_if<T>(&candidate);
        if (!t) continue;
        auto rec = infos.find(candidate);
        if (rec == infos.end() || !rec->second.slot) continue;
        if (card._uuid(*rec->second.slot) == slot_uuid) {
            log_return_value(*t);
            return *t;
        }
    }
    return Error::Code::NOT_FOUND;
}

} // namespace

// Each of the three companion lookups passes the base object out of its narrower variant; they
// differ only in the kind of object sought.
Ret<Certificate> T52Card::_get_certificate(const PublicOrPrivateKey& key) {
    OG_FUNC(log::MIDDLEWARE, key);
    return companion<Certificate>(*this, object_infos, held(key));
}

Ret<PublicKey> T52Card::_get_public_key(const PrivateKeyOrCertificate& private_key_or_cert) {
    OG_FUNC(log::MIDDLEWARE, private_key_or_cert);
    return companion<PublicKey>(*this, object_infos, held(private_key_or_cert));
}

Ret<PrivateKey> T52Card::_get_private_key(const PublicKeyOrCertificate& public_key_or_cert) {
    OG_FUNC(log::MIDDLEWARE, public_key_or_cert);
    return companion<PrivateKey>(*this, object_infos, held(public_key_or_cert));
}

Ret<Bytes> T52Card::_get_contents(const ObjectVariant& object) {
    OG_FUNC_MASKED(log::MIDDLEWARE, object);
    auto it = object_infos.find(object);
    if (it == object_infos.end()) throw_missing_record();
    // Both unlock-code values are refused before any card read, even when the record already holds
    // contents.
    const int value = value_of(as_Object(object));
    // The unlock code stays on the card: whoever unblocks the PIN brings it.
    if (value == static_cast<int>(Object::UNBLOCKING_PIN) || value == static_cast<int>(Object::PUK_CONTAINER))
        return Error::Code::NOT_AVAILABLE;
    // Only a record without contents triggers a read. When the card returns none either, the
    // answer is NOT_AVAILABLE, and the next call reads again.
    if (!it->second.contents) {
        auto fresh = object_info_from_card(object);
        if (!fresh) return fresh.error();
        // The record is looked up again instead of reusing the earlier iterator, because the card
        // read may have changed the map. A record gone by then throws.
        it = object_infos.find(object);
        if (it == object_infos.end()) throw_missing_record();
        // The read adds the contents and the structure they came in, nothing else: the
        // attributes shown before it (label, identifier, access) were made of the rest of
        // the record, and a read changes no attribute.
        it->second.contents = std::move(fresh->contents);
        if (fresh->structure) it->second.structure = std::move(fresh->structure);
    }
    if (it->second.contents) return *it->second.contents;
    return Error::Code::NOT_AVAILABLE;
}

std::string T52Card::_uuid(const ObjectVariant& object) {
    if (auto it = object_infos.find(object); it != object_infos.end()) return it->second.uuid;
    // An unknown object gets a descriptive string instead of an error, so callers always receive a
    // string.
    return fmt::format("NON_EXISTANT object with id: {}", value_of(as_Object(object)));
}

std::set<Bytes> T52Card::_aids(const ObjectVariant& object) {
    std::set<Bytes> out;
    auto it = object_infos.find(object);
    if (it == object_infos.end()) return out;
    const auto& r = it->second;
    // The AID is the record's aid cut to at most APPLET_RID's length, with the oid appended. For
    // example, with a 5-byte APPLET_RID and a 7-byte aid, 5 bytes are kept and a 2-byte oid brings
    // the AID to 7 bytes.
    Bytes aid(r.aid.begin(), r.aid.begin() + long(std::min(r.aid.size(), APPLET_RID.size())));
    aid.insert(aid.end(), r.oid.begin(), r.oid.end());
    out.insert(aid);
    // An oid that the PIV end-point mapping knows adds its PIV container AID as a second entry.
    if (auto m = piv_ep_mapping.find(r.oid); m != piv_ep_mapping.end()) out.insert(m->second);
    return out;
}

std::vector<ObjectVariant> T52Card::_objects() {
    // An empty map counts as not yet loaded; if the card yields nothing, the load repeats on every
    // call.
    if (object_infos.empty()) load_objects_from_card();
    std::vector<ObjectVariant> out;
    out.reserve(object_infos.size());
    for (const auto& [object, record] : object_infos) out.push_back(object);
    // Id order: the same list on every run, whatever the map's layout.
    std::sort(out.begin(), out.end(),
              [](const ObjectVariant& a, const ObjectVariant& b) { return as_Object(a).id() < as_Object(b).id(); });
    return out;
}

AlgorithmInfo T52Card::_alg_info(const CryptoKey& key) const {
    if (auto it = object_infos.find(to_variant(key)); it != object_infos.end() && it->second.alg_info)
        return *it->second.alg_info;
    return Token::_alg_info(key);
}

} // namespace og
