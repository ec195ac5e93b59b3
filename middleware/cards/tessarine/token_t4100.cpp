// T4100Card construction, the identities of the objects the card adds to the PIV data
// model (the extension applet's containers and sixteen CA entries C0-CF) and the access-
// control applet's registry of the card's applets.

#include "middleware/cards/tessarine/token_t4100.h"

#include <algorithm>

#include "common/logging.h"
#include "config/cache_registry.h"

namespace og {

namespace {

using O = T4100Card::Object;

constexpr int v(O o) { return static_cast<int>(o); }

// True for the sixteen values that start at `first`: CA_CERT_1 = 120 covers 120..135.
bool in_group(int value, O first) { return value >= v(first) && value < v(first) + 16; }

// The card key reference of an extension value, when it has one.
std::optional<uint8_t> reference_of(int value) {
    // Each CA group maps its index onto key references C0..CF: value 137, the second CA public
    // key, gives 0xC1; the containers and any other value have no reference.
    for (O first : {O::CA_CERT_1, O::CA_PUBLIC_KEY_1, O::CA_SLOT_1})
        if (in_group(value, first)) return static_cast<uint8_t>(0xC0 + value - v(first));
    return std::nullopt;
}

// The data-object tag of an extension value that has one of its own.
std::optional<Bytes> tag_of_value(int value) {
    // The freshness container and all sixteen CA certificates share one data object, so they
    // return the same tag.
    if (value == v(O::CACHE_FRESHNESS_CONTAINER) || in_group(value, O::CA_CERT_1))
        return T4100Card::FRESHNESS_AND_CA_TAG;
    if (value == v(O::PUK_CONTAINER)) return T4100Card::PUK_CONTAINER_TAG;
    if (value == v(O::PUK_PRESENCE_CONTAINER)) return T4100Card::PUK_PRESENCE_CONTAINER_TAG;
    return std::nullopt;
}

} // namespace

std::string t4100_object_name(int value) {
    // Names count from 1, so value 121 is Object::CA_CERT_2.
    if (in_group(value, O::CA_CERT_1)) return fmt::format("Object::CA_CERT_{}", value - v(O::CA_CERT_1) + 1);
    if (in_group(value, O::CA_PUBLIC_KEY_1))
        return fmt::format("Object::CA_PUBLIC_KEY_{}", value - v(O::CA_PUBLIC_KEY_1) + 1);
    if (in_group(value, O::CA_SLOT_1)) return fmt::format("Object::CA_SLOT_{}", value - v(O::CA_SLOT_1) + 1);
    switch (value) {
    case v(O::CACHE_FRESHNESS_CONTAINER): return "Object::CACHE_FRESHNESS_CONTAINER";
    case v(O::PUK_CONTAINER): return "Object::PUK_CONTAINER";
    case v(O::PUK_PRESENCE_CONTAINER): return "Object::PUK_PRESENCE_CONTAINER";
    // A value outside the three groups and the three containers gives an empty string.
    default: return "";
    }
}

T4100Card::T4100Card(std::shared_ptr<SCReader> r) : TessarineCard(std::move(r)) {
    add_native_mechanisms({{crypto::Alg::ECC_P256, 32}, {crypto::Alg::ECC_P384, 48}});
    // The qualified calls run this class's versions directly; a freshness value that cannot be
    // read leaves the last known value unset.
    if (auto freshness = T4100Card::_cache_freshness()) set_last_known_cache_freshness(*freshness);
    T4100Card::detect_lifecycle();
    show_given_label();
}

T4100Card::~T4100Card() { OG_FUNC(log::MIDDLEWARE); }

ObjectVariant T4100Card::object_from_id(int n) const {
    // Values below 117 belong to the PIV data model and go to the base class.
    if (n < FIRST_VALUE) return PIVCard::object_from_id(n);
    // The method is const, so the owning pointer is cast back to non-const for the handles, which
    // keep only a weak reference to the card.
    auto self = std::const_pointer_cast<Token>(weak_from_this().lock());
    std::weak_ptr<Token> ref = self;
    // Object ids are the value plus one; the three CA groups get typed handles, and the containers
    // 117..119 get a plain Object.
    if (in_group(n, O::CA_SLOT_1)) return Slot(ref, n + 1);
    if (in_group(n, O::CA_CERT_1)) return Certificate(ref, n + 1);
    if (in_group(n, O::CA_PUBLIC_KEY_1)) return PublicKey(ref, n + 1);
    return og::Object(ref, n + 1);
}

std::pair<int, int> T4100Card::extension_values() const { return {FIRST_VALUE, LAST_VALUE}; }
ObjectVariant T4100Card::extension_object(int value) const { return object_from_id(value); }
std::optional<Bytes> T4100Card::extension_tag(int value) const { return tag_of_value(value); }
std::optional<uint8_t> T4100Card::extension_reference(int value) const { return reference_of(value); }
std::string T4100Card::extension_name(int value) const { return t4100_object_name(value); }
Bytes T4100Card::puk_container_tag() const { return PUK_CONTAINER_TAG; }
int T4100Card::first_ca_slot_value() const { return v(O::CA_SLOT_1); }

// The value must yield a Certificate, or std::get throws std::bad_variant_access; slot_from_id
// needs a Slot in the same way.
Certificate T4100Card::certificate_from_id(int value) const { return std::get<Certificate>(object_from_id(value)); }
Slot T4100Card::slot_from_id(int value) const { return std::get<Slot>(object_from_id(value)); }

bool T4100Card::discovery_filter(int value, const PKIProps& props) {
    using PO = piv::Object;
    // Two value ranges and the PIV objects listed below are never discovered.
    if ((value >= 42 && value <= 65) || (value >= 67 && value <= 114)) return false;
    switch (static_cast<PO>(value)) {
    case PO::GLOBAL_PIN:
    case PO::APPLICATION_PIN:
    case PO::UNBLOCKING_PIN:
    case PO::ADMINISTRATION_KEY:
    case PO::CCC:
    case PO::SECURITY_OBJECT:
    case PO::CH_FACIAL_IMAGE:
    case PO::CH_FINGERPRINTS: return false;
    default: break;
    }
    // A value outside 17..40 that passes the checks above is kept; a value inside that range is
    // kept only when its key reference has a related bundle whose certificate is among
    // props.objects.
    if (value < 17 || value > 40) return true;
    const auto reference = piv::PIV_KEY_REFERENCES.find(static_cast<PO>(value));
    if (reference == piv::PIV_KEY_REFERENCES.end()) return false;
    auto bundle = PIVCard::related(reference->second);
    if (!bundle || !bundle->certificate) return false;
    const PO certificate = piv_object_of(*bundle->certificate);
    return std::find(props.objects.begin(), props.objects.end(), certificate) != props.objects.end();
}

T4100Card::EntryReadScope::EntryReadScope(T4100Card& c) : card(c) {
    // Only the outermost scope clears the copy, so each new phase starts from the registry while
    // nested scopes share one read.
    if (card.entry_scopes++ == 0) card.entry_copy.reset();
}

T4100Card::EntryReadScope::~EntryReadScope() {
    // The last scope to end drops the copy, so no entry read during a phase outlives it.
    if (--card.entry_scopes == 0) card.entry_copy.reset();
}

asn1::DERTLVMap T4100Card::family_entry() {
    if (entry_scopes > 0 && entry_copy) return *entry_copy;
    asn1::DERTLVMap read;
    // With no cache key or no stored entry the result is an empty map.
    if (const auto key = family_cache_key())
        if (auto entry = cache::get(Token::info().cache_freshness, *key)) read = std::move(*entry);
    // Even an empty read is kept, so later questions in the same scope do not go back to the
    // registry.
    if (entry_scopes > 0) entry_copy = read;
    return read;
}

void T4100Card::save_family_entry_tag(const Bytes& t, const Bytes& value, std::string_view error_text) {
    const auto key = family_cache_key();
    if (!key) return;
    // The whole entry is read, changed at one tag and written back whole, so its other tags are
    // preserved.
    asn1::DERTLVMap entry = family_entry();
    entry.set(t, value);
    if (auto saved = cache::replace(Token::info().cache_freshness, *key, entry); !saved) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}: {}", error_text, saved.error());
        // After a failed write the copy is dropped, so the next read goes to the registry instead
        // of serving a state that was never saved.
        entry_copy.reset();
    } else if (entry_scopes > 0) {
        // Outside a scope the written entry is not held in memory.
        entry_copy = std::move(entry);
    }
}

T4100Card::AppletList T4100Card::parse_applet_list(const Bytes& data) {
    AppletList out;
    size_t offset = 0;
    // Each record is the applet id, a byte not read here, the AID length and then the AID: 01 xx
    // 02 A0 00 gives AID A0 00 with id 1.
    while (offset + 3 < data.size()) {
        const uint8_t id = data[offset];
        const size_t n = data[offset + 2];
        // A record whose AID runs past the data ends parsing, and earlier records are kept.
        if (offset + 3 + n > data.size()) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "AID length overflows the buffer (need {}, have {})", n,
                   data.size() - offset - 3);
            break;
        }
        Bytes aid(data.begin() + static_cast<std::ptrdiff_t>(offset + 3),
                  data.begin() + static_cast<std::ptrdiff_t>(offset + 3 + n));
        OG_LOG(log::MIDDLEWARE, L_INFO, "Found applet {}, id {}", aid, id);
        // When an AID repeats, its first id is kept.
        if (std::none_of(out.begin(), out.end(), [&](const auto& r) { return r.first == aid; }))
            out.emplace_back(std::move(aid), id);
        offset += 3 + n;
    }
    return out;
}

Ret<T4100Card::AppletList> T4100Card::get_applet_list() {
    OG_FUNC(log::MIDDLEWARE);
    std::optional<Bytes> data = family_entry().get(APPLET_REGISTRY_TAG);
    // The card is asked only when no registry answer is stored; the raw answer is saved so later
    // calls skip the card, and a failure to save is only logged.
    if (!data) {
        auto answer = aca_exchange(APDU(0x00, 0x4C, 0x61, 0x00, 256));
        if (!answer) return answer.error();
        data = std::move(*answer);
        save_family_entry_tag(APPLET_REGISTRY_TAG, *data, "Error saving ACA properties cache");
    }
    return parse_applet_list(*data);
}

void T4100Card::set_applets(const AppletList& list) {
    applet_order = list;
    applet_ids.clear();
    // emplace keeps the first id of a repeated AID in applet_ids, while applet_order keeps every
    // record.
    for (const auto& [aid, id] : list) applet_ids.emplace(aid, id);
}

Ret<Bytes> T4100Card::get_applet_aid(uint8_t applet_short_id) {
    OG_FUNC(log::MIDDLEWARE, applet_short_id);
    // 0x1F always names the access-control applet, without looking at the registry.
    if (applet_short_id == 0x1F) return tessarine::ACA_AID;
    // When several AIDs share an id, the first record with that id, in the card's order, gives the
    // answer.
    for (const auto& [aid, id] : applet_order)
        if (id == applet_short_id) return aid;
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Applet with ID {} not found", applet_short_id);
    return Error(Error::Code::NOT_FOUND, "");
}

} // namespace og
