// T6200Card construction and the identities of the objects the card adds to the PIV
// data model: generic key pairs B0-BF, CA entries C0-CF, the secure-key-injection pair F0
// and two plain containers.

#include "middleware/cards/tessarine/token_t6200.h"

#include "common/logging.h"

namespace og {

namespace {

using O = T6200Card::Object;

// Converts an Object to its int value; being constexpr, it can also serve as a case label in the
// switch of t6200_object_name.
constexpr int v(O o) { return static_cast<int>(o); }

// Half-open range [first, first + count): GENERIC_CERT_1 = 117 with the default 16 covers 117 to
// 132, and 133 already belongs to the private keys.
bool in_group(int value, O first, int count = 16) { return value >= v(first) && value < v(first) + count; }

bool is_certificate_value(int value) { return in_group(value, O::GENERIC_CERT_1) || in_group(value, O::CA_CERT_1); }
// Only the generic group and the SKI pair have private-key values; the CA entries have a
// certificate, public key and slot but no private key.
bool is_private_key_value(int value) { return in_group(value, O::GENERIC_PRIVATE_KEY_1) || value == v(O::SKI_PRIVATE_KEY); }
bool is_public_key_value(int value) {
    return in_group(value, O::GENERIC_PUBLIC_KEY_1) || in_group(value, O::CA_PUBLIC_KEY_1) || value == v(O::SKI_PUBLIC_KEY);
}
bool is_slot_value(int value) {
    return in_group(value, O::GENERIC_SLOT_1) || in_group(value, O::CA_SLOT_1) || value == v(O::SKI_SLOT);
}

// The card key reference of an extension value, when it has one.
std::optional<uint8_t> reference_of(int value) {
    // Each generic group maps its index onto B0-BF; for example 150 (GENERIC_PUBLIC_KEY_1 + 1)
    // gives 0xB1.
    for (O first : {O::GENERIC_CERT_1, O::GENERIC_PRIVATE_KEY_1, O::GENERIC_PUBLIC_KEY_1, O::GENERIC_SLOT_1})
        if (in_group(value, first)) return static_cast<uint8_t>(0xB0 + value - v(first));
    // The CA groups map onto C0-CF in the same way; for example 215 (CA_SLOT_1) gives 0xC0.
    for (O first : {O::CA_CERT_1, O::CA_PUBLIC_KEY_1, O::CA_SLOT_1})
        if (in_group(value, first)) return static_cast<uint8_t>(0xC0 + value - v(first));
    // Values 231 to 233 (SKI private key, public key and slot) share 0xF0. The two containers, 181
    // and 182, reach nullopt because they hold no key.
    if (value >= v(O::SKI_PRIVATE_KEY) && value <= v(O::SKI_SLOT)) return uint8_t{0xF0};
    return std::nullopt;
}

// The data-object tag of an extension value, when it has one of its own.
std::optional<Bytes> tag_of_value(int value) {
    // Generic certificates get consecutive tags from 5F C1 60; for example value 120 gives 5F C1
    // 63.
    if (in_group(value, O::GENERIC_CERT_1)) return Bytes{0x5F, 0xC1, static_cast<uint8_t>(0x60 + value - v(O::GENERIC_CERT_1))};
    // Every CA certificate shares the one bundle tag, so a tag cannot tell which CA entry it
    // belongs to.
    if (in_group(value, O::CA_CERT_1)) return T6200Card::CA_BUNDLE_TAG;
    if (value == v(O::CACHE_FRESHNESS_CONTAINER)) return T6200Card::FRESHNESS_TAG;
    if (value == v(O::PUK_CONTAINER)) return T6200Card::PUK_CONTAINER_TAG;
    return std::nullopt;
}

} // namespace

// Builds a display name numbered from 1; for example 199 gives "Object::CA_PUBLIC_KEY_1". Values
// outside the extension range give an empty string.
std::string t6200_object_name(int value) {
    struct Group {
        O first;
        int count;
        const char* name;
    };
    static const Group groups[] = {
        {O::GENERIC_CERT_1, 16, "GENERIC_CERT_"},     {O::GENERIC_PRIVATE_KEY_1, 16, "GENERIC_PRIVATE_KEY_"},
        {O::GENERIC_PUBLIC_KEY_1, 16, "GENERIC_PUBLIC_KEY_"}, {O::GENERIC_SLOT_1, 16, "GENERIC_SLOT_"},
        {O::CA_CERT_1, 16, "CA_CERT_"},               {O::CA_PUBLIC_KEY_1, 16, "CA_PUBLIC_KEY_"},
        {O::CA_SLOT_1, 16, "CA_SLOT_"},
    };
    for (const auto& g : groups)
        if (in_group(value, g.first, g.count)) return fmt::format("Object::{}{}", g.name, value - v(g.first) + 1);
    switch (value) {
    case v(O::CACHE_FRESHNESS_CONTAINER): return "Object::CACHE_FRESHNESS_CONTAINER";
    case v(O::PUK_CONTAINER): return "Object::PUK_CONTAINER";
    case v(O::SKI_PRIVATE_KEY): return "Object::SKI_PRIVATE_KEY";
    case v(O::SKI_PUBLIC_KEY): return "Object::SKI_PUBLIC_KEY";
    case v(O::SKI_SLOT): return "Object::SKI_SLOT";
    default: return "";
    }
}

// Sizes are in bytes, so RSA 3072 gives 384 and P-256 gives 32. The freshness value is read before
// lifecycle detection and the label. If reading it fails, the last known freshness is left as it
// was.
T6200Card::T6200Card(std::shared_ptr<SCReader> r) : TessarineCard(std::move(r)) {
    add_native_mechanisms({{crypto::Alg::RSA_3072, 384},
                           {crypto::Alg::RSA_4096, 512},
                           {crypto::Alg::ECC_P256, 32},
                           {crypto::Alg::ECC_P384, 48}});
    if (auto freshness = T6200Card::_cache_freshness()) set_last_known_cache_freshness(*freshness);
    T6200Card::detect_lifecycle();
    show_given_label();
}

T6200Card::~T6200Card() { OG_FUNC(log::MIDDLEWARE); }

// Object ids are value + 1. Each object holds only a weak reference to the card; while no
// shared_ptr owns the card, that reference is empty. The groups do not overlap, so the order of
// the checks does not change the result. The two containers fall through to a plain og::Object.
ObjectVariant T6200Card::object_from_id(Object value) const {
    const int n = static_cast<int>(value);
    auto self = std::const_pointer_cast<Token>(weak_from_this().lock());
    std::weak_ptr<Token> ref = self;
    if (is_slot_value(n)) return Slot(ref, n + 1);
    if (is_certificate_value(n)) return Certificate(ref, n + 1);
    if (is_private_key_value(n)) return PrivateKey(ref, n + 1);
    if (is_public_key_value(n)) return PublicKey(ref, n + 1);
    return og::Object(ref, n + 1);
}

// Both ends are inclusive: 117 to 233.
std::pair<int, int> T6200Card::extension_values() const { return {FIRST_VALUE, LAST_VALUE}; }
ObjectVariant T6200Card::extension_object(int value) const { return object_from_id(static_cast<Object>(value)); }
std::optional<Bytes> T6200Card::extension_tag(int value) const { return tag_of_value(value); }
std::optional<uint8_t> T6200Card::extension_reference(int value) const { return reference_of(value); }
std::string T6200Card::extension_name(int value) const { return t6200_object_name(value); }
Bytes T6200Card::puk_container_tag() const { return PUK_CONTAINER_TAG; }
int T6200Card::first_ca_slot_value() const { return v(O::CA_SLOT_1); }

// Scans in ascending order and returns the first match. Because all CA certificates share the
// bundle tag, that tag resolves to CA_CERT_1. The freshness and PUK container tags resolve to
// their containers.
std::optional<T6200Card::Object> T6200Card::extension_of_tag(const Bytes& tag) {
    for (int value = FIRST_VALUE; value <= LAST_VALUE; ++value)
        if (auto t = tag_of_value(value); t && *t == tag) return static_cast<Object>(value);
    return std::nullopt;
}

// std::get throws std::bad_variant_access when the value is of another kind, for example
// certificate_from_id(GENERIC_SLOT_1).
Certificate T6200Card::certificate_from_id(Object value) const { return std::get<Certificate>(object_from_id(value)); }
PublicKey T6200Card::public_key_from_id(Object value) const { return std::get<PublicKey>(object_from_id(value)); }
Slot T6200Card::slot_from_id(Object value) const { return std::get<Slot>(object_from_id(value)); }

bool T6200Card::is_ski_slot(const Slot& slot) const {
    OG_FUNC(log::MIDDLEWARE, slot);
    // The id comparison is made only for slots outside the PIV data model. SKI_SLOT is 233, so the
    // matching slot id is 234.
    const bool ski = !is_piv_object(slot) && slot.id() - 1 == v(O::SKI_SLOT);
    log_return_value(ski);
    return ski;
}

// True only when the value has a key reference, related() finds a group for that reference, and
// the group's slot is a CA slot. The containers have no reference, so they give false.
bool T6200Card::is_ca_value(Object value) {
    const auto ref = reference_of(static_cast<int>(value));
    if (!ref) return false;
    auto group = related(*ref);
    return group && group->slot && is_ca_slot(*group->slot);
}

Ret<Bytes> T6200Card::load_ca_certificates_object() {
    OG_FUNC(log::MIDDLEWARE);
    // The PIV applet is selected before the bundle tag is read.
    if (auto s = select_piv_logged(); !s) return s.error();
    auto bundle = get_tag_buf(CA_BUNDLE_TAG);
    if (!bundle) return Error(bundle.error().code, bundle.error().message);
    return std::move(*bundle);
}

APDU T6200Card::CREATE_DATA_OBJECT(const Bytes& tag, const Bytes& rules) {
    asn1::DERTLVMap map;
    map.set(Bytes{0x5C}, tag);
    map.set(Bytes{0xA1}, rules);
    // The command is CLA 00, INS DB, P1 3F, P2 00. Its data holds the tag under 5C and the access
    // rules under A1, and Le is 0.
    return APDU(0x00, 0xDB, 0x3F, 0x00, map.encode(), 0);
}

Ret<asn1::DERTLVMap> T6200Card::update_object_struct(ObjectVariant object, const TagChanges& changes) {
    OG_FUNC(log::MIDDLEWARE, object);
    if (auto s = select_piv_logged(); !s) return s.error();
    const Bytes object_tag = tag(object);
    auto current = read_container_for_write(object);
    if (!current) return current.error();
    asn1::DERTLVMap content = std::move(current->map);
    // The container is created before PUT DATA, so the write targets an object that exists. The
    // PUK container gets the user-PIN-only rules.
    if (current->absent) {
        // Only a container the card reports missing is created.
        const Bytes& rules = is_puk_tag(object_tag) ? PUK_CONTAINER_RULES : DEFAULT_CONTAINER_RULES;
        if (auto created = call_apdu(CREATE_DATA_OBJECT(object_tag, rules)); !created) return created.error();
    }
    for (const auto& [t, value] : changes) {
        // An empty value removes its tag from the container; any other value adds the tag or
        // replaces it.
        if (value.empty())
            content.erase(t);
        else
            content.set(t, value);
    }
    const Bytes encoded = content.encode();
    if (auto answer = call_apdu(piv::PUT_DATA(object_tag, encoded)); !answer) return answer.error();
    // The caches are updated only after the card accepts PUT DATA, so they never hold content the
    // card refused.
    if (cacheable(object_tag)) persistent_cache.set(object_tag, encoded);
    discovery_cache.insert(object_tag);
    return content;
}

} // namespace og
