// TessarineCard objects: the family's container reads through its two caches, the CA
// slots of the CA bundle object, the key pairs that PKI discovery found, the applet
// profile, slot properties and the family's diagnostics.

#include "middleware/cards/tessarine/token_tessarine.h"

#include <cryptopp/filters.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

using crypto::der_of;

// Outer element of the GET_PUBLIC_KEY answer; get_pubder_from_card reads the key's parts from the
// elements nested in it.
const Bytes TAG_PUBLIC_KEY_TEMPLATE{0x7F, 0x49};
const Bytes TAG_ORVANE_PUBLIC_KEY{0x68};

// Each byte becomes one number in a JSON array, rather than a string.
nlohmann::json byte_array(const Bytes& b) {
    nlohmann::json out = nlohmann::json::array();
    for (auto v : b) out.push_back(v);
    return out;
}

} // namespace

// This overload and the next give an empty name for any value outside their listed enumerators.
std::string_view enum_name(TessarineCard::XauthKeyType t) {
    switch (t) {
    case TessarineCard::XauthKeyType::UNKNOWN: return "XauthKeyType::UNKNOWN";
    case TessarineCard::XauthKeyType::TDES_3K: return "XauthKeyType::TDES_3K";
    case TessarineCard::XauthKeyType::AES_128: return "XauthKeyType::AES_128";
    }
    return "";
}

std::string_view enum_name(TessarineCard::AppletInstanceForm f) {
    using F = TessarineCard::AppletInstanceForm;
    switch (f) {
    case F::PIV_EP: return "AppletInstanceForm::PIV_EP";
    case F::PIV_EXT: return "AppletInstanceForm::PIV_EXT";
    case F::PIV_EP_ENTERPRISE: return "AppletInstanceForm::PIV_EP_ENTERPRISE";
    case F::PIV_EP_ECANY: return "AppletInstanceForm::PIV_EP_ECANY";
    case F::PIV_EXT_ECANY: return "AppletInstanceForm::PIV_EXT_ECANY";
    case F::PIV_EP_ENTERPRISE_ECANY: return "AppletInstanceForm::PIV_EP_ENTERPRISE_ECANY";
    }
    return "";
}

Ret<asn1::DERTLVMap, SCReader::Error> TessarineCard::get_object_struct(ObjectVariant object) {
    // Decided before the log scope opens, so the read of the PUK container is logged masked. When
    // the object has no tag, tag() throws and logging stays unmasked.
    bool secret = false;
    try {
        secret = is_puk_tag(tag(object));
    } catch (const std::exception&) {
    }
    log::FunctionLogScope scope(secret, std::source_location::current(), log::MIDDLEWARE,
                                log::logging_enabled() ? fmt::format("object={},", object) : std::string());
    // While the discovery cache is active, a tagged object absent from it answers NOT_FOUND
    // without a card read. A cacheable object found in the persistent cache is answered from
    // there. Untagged objects, and every object when the discovery cache is inactive, go straight
    // to the card.
    if (discovery_cache_active) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Checking object {}", object);
        if (has_tag(object)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Should be in discovery cache");
            const Bytes t = tag(object);
            OG_LOG(log::MIDDLEWARE, L_INFO, "Tag {}", t);
            if (!discovery_cache.count(t)) {
                OG_LOG(log::MIDDLEWARE, L_INFO, "Object not found in discovery cache");
                return SCReader::Error(Error::Code::NOT_FOUND, "", CardStatus());
            }
            if (persistent_cache.contains(t) && cacheable(t)) {
                OG_LOG(log::MIDDLEWARE, L_INFO, "Found {} in persistent cache", t);
                try {
                    return persistent_cache.nested_map(t);
                } catch (const std::exception&) {
                    // A cached value that does not decode is read again from the card.
                    persistent_cache.erase(t);
                }
            }
        }
    }
    // Reads the object from the card. Each successful read of a cacheable tag overwrites the
    // persistent cache with its re-encoded map, and errors are returned unchanged.
    auto read = PIVCard::get_object_struct(object);
    if (read) {
        const Bytes t = tag(object);
        // The PUK container holds the PUK in clear, and what needs the PIN to be read must
        // not be readable without it: neither reaches the host's caches.
        if (cacheable(t)) {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Storing in persistent cache");
            persistent_cache.set(t, read->encode());
        }
    }
    return read;
}

// A CA slot is stored as one element of the CA bundle object, whose single-byte tag is the slot's
// key reference. Its value bundles the DER certificate with the slot's label from object_infos, if
// there is one, using the card's compression property. Other slots use the PIV layout.
Ret<PIVCard::TagChanges> TessarineCard::pack_certificate_struct(const Slot& slot, const Bytes& der_x509_cert) {
    OG_FUNC(log::MIDDLEWARE, slot);
    if (!is_ca_object(slot)) return PIVCard::pack_certificate_struct(slot, der_x509_cert);
    std::string label;
    if (auto it = object_infos.find(slot); it != object_infos.end()) label = it->second.mscuid.id;
    const Bytes t{key_reference(slot)};
    return TagChanges{{t, tessarine::pack_certificate_bundle(der_x509_cert, label, PROPERTY_BUNDLE_COMPRESSION())}};
}

Ret<void> TessarineCard::load_ca_certificates() {
    OG_FUNC(log::MIDDLEWARE);
    // All 16 CA slots are registered first with an empty entry, so they stay listed even when the
    // bundle object cannot be read or holds no element for them.
    for (int index = 0; index < 16; ++index) {
        auto slot = construct_ca_slot(index);
        if (!slot) continue;
        ObjectInfo entry;
        entry.uuid = object_uuid(*slot, {});
        object_infos[*slot] = std::move(entry);
    }
    auto bundle_object = load_ca_certificates_object();
    if (!bundle_object) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading CA GC object: {}", bundle_object.error());
        return bundle_object.error();
    }
    const Bytes& data = *bundle_object;
    // The items of all slots inflate within one budget, so an answer of many small items
    // that each inflate to the cap costs no more than one such item.
    tessarine::InflateBudget& budget = ca_inflate_budget;
    try {
        for (asn1::TLVIterator it(data.begin(), data.end()), end(data.end(), data.end()); !(it == end); ++it) {
            const asn1::Element element = *it;
            // Only one-byte tags with both top bits set name a CA slot, and their low four bits
            // are the index: 0xC3 gives index 3, while 0x83 and two-byte tags are skipped. Bits 4
            // and 5 are not looked at, so 0xD3 also gives index 3, and a later element then
            // overwrites the entries of the earlier one.
            if (element.tag.size() != 1 || (element.tag[0] & 0xC0) != 0xC0) continue;
            const int index = element.tag[0] & 0x0F;
            auto slot = construct_ca_slot(index);
            if (!slot) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error constructing CA slot object {:x}: {}", index, slot.error());
                continue;
            }
            const auto items = tessarine::parse_properties_bundle(element.value, PROPERTY_BUNDLE_COMPRESSION(), &budget);
            // Exceeding the shared budget ends the whole load with INVALID_DATA, and the entries
            // made for earlier elements stay.
            if (budget.exceeded) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "CA GC object inflates to more than {} bytes", MAX_DECOMPRESSED_SIZE);
                return Error(Error::Code::INVALID_DATA, "CA certificates inflate beyond the size limit");
            }
            // An element that yields no items keeps the empty entry registered above.
            if (items.empty()) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate bundle for CA slot {:x}", index);
                continue;
            }
            std::string label;
            if (auto l = items.find(static_cast<uint32_t>(tessarine::ObjectBundleProperty::LABEL)); l != items.end())
                label.assign(l->second.begin(), l->second.end());
            if (auto c = items.find(static_cast<uint32_t>(tessarine::ObjectBundleProperty::DER_CERTIFICATE));
                c != items.end()) {
                // The certificate entry goes on the certificate object of the slot's key-pair
                // group, not on the slot. Without such an object, or when the certificate does not
                // parse, the slot keeps its empty entry, because its own entry is replaced only at
                // the end of the loop.
                auto group = related(ObjectVariant(*slot));
                if (!group || !group->certificate) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "No certificate object related to CA slot {:x}", index);
                    continue;
                }
                AlgorithmInfo alg;
                try {
                    alg = AlgorithmInfo::from_x509_cert(crypto::X509Certificate(c->second));
                } catch (const std::exception& e) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing certificate for slot {:x}: {}", index, e.what());
                    continue;
                }
                ObjectInfo cert_entry;
                cert_entry.uuid = object_uuid(*group->certificate, c->second);
                cert_entry.mscuid.id = label;
                cert_entry.alg_info = alg;
                cert_entry.contents = c->second;
                object_infos[*group->certificate] = std::move(cert_entry);
                (void)synthesise_public_key_from_certificate(*group->certificate);
            }
            // Also reached for an element that holds only a label, so the slot shows its label
            // even without a certificate.
            ObjectInfo slot_entry;
            slot_entry.uuid = object_uuid(*slot, {});
            slot_entry.mscuid.id = label;
            object_infos[*slot] = std::move(slot_entry);
        }
    } catch (const std::exception& e) {
        // A truncated element ends the walk; the slots read so far stay and loading goes on.
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading CA GC object: {}", e.what());
        return Error(Error::Code::INVALID_DATA, e.what());
    }
    return {};
}

namespace {

// Tag 68 of a certificate container holds the modulus big-endian, as key generation
// writes it, or an EC SubjectPublicKeyInfo. The error's message says why there is none.
Ret<Bytes> pubder_from_container(TessarineCard& card, const Certificate& certificate, const AlgorithmInfo& algorithm) {
    auto container = card.get_object_struct(certificate);
    // The read error's code and message are kept.
    if (!container) return Error(container.error().code, container.error().message);
    const auto value = container->get(TAG_ORVANE_PUBLIC_KEY);
    if (!value) return Error(Error::Code::NOT_FOUND, "no public key (tag 0x68) in the container");
    try {
        // EC content is parsed only to check it, then returned as given. RSA content is taken as
        // the modulus and combined with the fixed PIV public exponent into a DER key. Any parse
        // exception becomes INVALID_DATA.
        if (!crypto::is_rsa(algorithm)) {
            (void)crypto::ecc_public_key_from_der(*value);
            return *value;
        }
        auto key = crypto::rsa_public_key(PIVCard::PIV_RSA_PUBLIC_EXPONENT, *value);
        if (!key) return key.error();
        return der_of(**key);
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, e.what());
    }
}

} // namespace

// Each key pair is recorded even when no public key is found, with an empty SPKI. Sources are
// tried in this order: the certificate contents already in object_infos, a public-key read from
// the card when the key allows it, then the public key held in the certificate container.
void TessarineCard::load_key_pairs(std::vector<KeyInfo> infos) {
    OG_FUNC(log::MIDDLEWARE);
    for (auto& ki : infos) {
        // Each key's algorithm and size are registered as a native mechanism for any usage,
        // whether or not its public key is found.
        add_native_mechanism(AlgorithmInfo{ki.algorithm.alg, ki.algorithm.size, USAGE_ANY, 0});

        Bytes spki;
        if (ki.certificate && object_infos.count(*ki.certificate)) {
            const auto& contents = object_infos.at(*ki.certificate).contents;
            if (contents && !contents->empty()) {
                try {
                    spki = crypto::X509Certificate(*contents).subject_public_key_info();
                } catch (const std::exception& e) {
                    OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting public key for key ref {}, from the certificate: {}",
                           ki.key_reference, e.what());
                }
            }
        }
        if (spki.empty() && ki.public_key_readable) {
            if (auto der = get_pubder_from_card(ki))
                spki = std::move(*der);
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting public key for key ref {}", ki.key_reference);
        }
        if (spki.empty() && ki.certificate) {
            if (auto der = pubder_from_container(*this, *ki.certificate, ki.algorithm))
                spki = std::move(*der);
            else
                OG_LOG(log::MIDDLEWARE, L_ERROR,
                       "Error getting public key for key ref {}, keeping the keypair, but pub key contents won't be "
                       "available: {}",
                       ki.key_reference, der.error().message);
        }

        AlgorithmInfo alg = ki.algorithm;
        // The key's usage comes from the slot's MSCUID, or from a default MSCUID when the slot has
        // no entry.
        if (auto it = object_infos.find(ki.slot); it != object_infos.end())
            alg.usage = it->second.mscuid.key_usage();
        else
            alg.usage = tessarine::MSCUID{}.key_usage();
        OG_LOG(log::MIDDLEWARE, L_INFO, "Adding keypair ref={:x}, pub={}, priv={}, usage={}", ki.key_reference,
               ki.public_key, ki.private_key, unsigned(alg.usage));
        (void)record_key_pair(ki.public_key, ki.private_key, spki, alg);
    }
}

Ret<Bytes> TessarineCard::get_pubder_from_card(const KeyInfo& ki) {
    OG_FUNC(log::MIDDLEWARE, ki.key_reference, ki.algorithm_id);
    if (auto s = select_piv_logged(); !s) return s.error();
    // A transport failure becomes COMMUNICATION_ERROR, and a status that is not a success is
    // mapped to its error code.
    auto answer = reader->transmit(tessarine::GET_PUBLIC_KEY(ki.key_reference, ki.algorithm_id));
    if (!answer) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GENERATE KEYPAIR (0x01): {}", answer.error());
        return Error(Error::Code::COMMUNICATION_ERROR, "");
    }
    const auto& [data, status] = *answer;
    if (!status.ok()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error in GENERATE KEYPAIR (0x01): {}", status);
        return Error(error_code_from_status(ecard_status(status)), "");
    }
    try {
        // RSA keys take the modulus from element 81 and the exponent from element 82. EC keys take
        // the point from element 86, with the curve taken from the algorithm. A missing element
        // makes at() throw, which is caught below.
        const auto key = asn1::DERTLVMap(data).nested_map(TAG_PUBLIC_KEY_TEMPLATE);
        if (crypto::is_rsa(ki.algorithm)) {
            Bytes modulus = key.at(Bytes{0x81});
            auto rsa = crypto::rsa_public_key(key.at(Bytes{0x82}), modulus);
            if (!rsa) return rsa.error();
            return der_of(**rsa);
        }
        if (crypto::is_ecc(ki.algorithm)) return der_of(*crypto::ecc_public_key(ki.algorithm.alg, key.at(Bytes{0x86})));
    } catch (const std::exception& e) {
        // An answer without the public-key template or its elements is a failed read.
        return Error(Error::Code::INVALID_DATA, fmt::format("Public key answer not readable: {}", e.what()));
    }
    // Reached only for an algorithm that is neither RSA nor ECC.
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unsupported algorithm for reading using GENERATE KEYPAIR: {}", ki.algorithm);
    return Error(Error::Code::UNSUPPORTED, "");
}

// Only a single byte with one of the six listed values changes the profile, and that byte is cast
// straight to AppletInstanceForm. A wrong size or any other byte is logged, and the previous
// profile stays.
void TessarineCard::set_profile_from_value(const Bytes& value) {
    if (value.size() != 1) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Unexpected Applet Instance Form value size {}. Should be just one byte.",
               value.size());
        return;
    }
    switch (value[0]) {
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x13:
    case 0x14:
    case 0x15:
        profile = static_cast<AppletInstanceForm>(value[0]);
        OG_LOG(log::MIDDLEWARE, L_INFO, "Detected Applet Instance Form: {}", enum_name(profile));
        return;
    default: OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid/Unsupported Applet Instance Form");
    }
}

uint8_t TessarineCard::_slot_properties(const Slot& slot) const {
    OG_FUNC(log::MIDDLEWARE, slot);
    // CA slots answer a fixed 8 instead of the properties Token computes.
    const uint8_t bits = is_ca_slot(slot) ? 8 : Token::_slot_properties(slot);
    log_return_value(bits);
    return bits;
}

nlohmann::json TessarineCard::_diagnostics() {
    OG_FUNC(log::MIDDLEWARE);
    nlohmann::json doc = PIVCard::_diagnostics();
    // The lock is taken only after the PIV diagnostics return, and it covers the reads of the
    // family fields.
    std::lock_guard lock(card_mutex);
    doc["type"] = "Tessarine";
    doc["applets"] = {{"ACA", byte_array(applets)}, {"PIVExt", byte_array(piv_ext)}};
    doc["tessarine_properties"] = {
        {"fips", fips},
        {"managed", managed},
        {"puk", has_puk},
        {"pin", {{"minimum", pin_min_length}, {"maximum", pin_max_length}, {"format", pin_format}}},
        {"xauth", {{"usable", xauth_usable}, {"key_type", std::string(enum_name(xauth_key_type))}}},
        {"profile", std::string(enum_name(profile))},
    };
    return doc;
}

Ret<std::vector<Bytes>> TessarineCard::encode_components(const crypto::RSACRT& key, const EncodingOptions& options) {
    // The records carry the private key's components.
    OG_FUNC_MASKED(log::MIDDLEWARE, options.layout);
    // Only the low byte of the format is kept: a format of 0x102 gives 0x02.
    const uint8_t format = static_cast<uint8_t>(static_cast<int32_t>(options.format) & 0xFF);
    struct Entry {
        uint8_t format;
        uint8_t tag;
        const Bytes* component;
    };
    std::vector<Entry> entries;
    // The layouts differ only in which of tags A4 to A8 each CRT component gets and in their
    // order. Layout 0 also appends the modulus under A1, always in format 0. An unknown layout
    // succeeds with no records.
    switch (options.layout) {
    case 0:
        entries = {{format, 0xA4, &key.prime1}, {format, 0xA5, &key.prime2},  {format, 0xA6, &key.coefficient},
                   {format, 0xA7, &key.exponent1}, {format, 0xA8, &key.exponent2}, {0x00, 0xA1, &key.modulus}};
        break;
    case 1:
        entries = {{format, 0xA4, &key.prime1}, {format, 0xA5, &key.prime2}, {format, 0xA6, &key.exponent1},
                   {format, 0xA7, &key.exponent2}, {format, 0xA8, &key.coefficient}};
        break;
    case 2:
        entries = {{format, 0xA4, &key.prime1}, {format, 0xA5, &key.prime2}, {format, 0xA7, &key.exponent1},
                   {format, 0xA8, &key.exponent2}, {format, 0xA6, &key.coefficient}};
        break;
    default: return std::vector<Bytes>{};
    }
    std::vector<Bytes> out;
    for (const auto& e : entries) {
        auto record = encode_component(*e.component, e.tag, e.format);
        // The first component that fails to encode fails the whole key, and no records are
        // returned.
        if (!record)
            return Error(Error::Code::INVALID_DATA,
                         fmt::format("Invalid encoding of component {}: {}", unsigned(e.tag), record.error()));
        out.push_back(std::move(*record));
    }
    return out;
}

Ret<Bytes> TessarineCard::encode_component(const Bytes& component, uint8_t tag, uint8_t format) {
    Bytes data;
    // Format 0 takes the component as a DER INTEGER and keeps its value without leading zero
    // bytes. Any other format uses the bytes as given.
    if (format != 0) {
        data = component;
    } else {
        auto parsed = asn1::DERTLVMap::parse(component);
        if (!parsed)
            return Error(Error::Code::INVALID_DATA,
                         fmt::format("Invalid encoding of component {}: {}", component, parsed.error()));
        auto integer = parsed->get(Bytes{0x02});
        if (!integer) return Error(Error::Code::INVALID_DATA, "Component holds no INTEGER");
        data = trim_leading(*integer, Bytes{0x00});
    }
    // Values are left-padded with zeros to a multiple of 8 bytes: 130 bytes gain 6 to make 136,
    // while 128 stay as they are. A 129-byte INTEGER with a leading 00 trims to 128 and needs no
    // padding.
    if (data.size() % 8) data.insert(data.begin(), 8 - data.size() % 8, 0x00);
    const Bytes length = tessarine::encode_der_length(data.size());
    // encode_der_length gives nothing for sizes above 65535, and such a component is refused.
    if (length.empty())
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Cannot import an RSA key with a component of size > 65535: {}", data.size()));
    // The record is the format, the tag, an outer length, the inner length, the data and a
    // trailing 0x00. The outer length covers the inner length field plus the data, and neither
    // length counts the trailing 0x00.
    Bytes out{format, tag};
    const Bytes outer = tessarine::encode_der_length(length.size() + data.size());
    out.insert(out.end(), outer.begin(), outer.end());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(0x00);
    return out;
}

// key_info must hold at least four bytes: the algorithm id, the key size id, then two flags, with
// byte 3 setting pki_flag_a and byte 2 setting pki_flag_b. The group must already carry a public
// key, a private key and a slot, which are dereferenced; the certificate may be absent.
TessarineCard::KeyInfo TessarineCard::discovered_key(uint8_t reference, const Bytes& key_info,
                                                     const AlgorithmInfo& alg, const Token::PKIBundle& group) {
    KeyInfo ki;
    ki.key_reference = reference;
    ki.algorithm_id = key_info[0];
    ki.key_size_id = key_info[1];
    ki.pki_flag_a = key_info[3] != 0;
    ki.pki_flag_b = key_info[2] != 0;
    ki.algorithm = alg;
    ki.public_key = *group.public_key;
    ki.private_key = *group.private_key;
    ki.certificate = group.certificate;
    ki.slot = *group.slot;
    return ki;
}

// A record that does not parse, or has no non-empty 48 element, is always kept. Otherwise only the
// first record for each key reference (the first byte of 48) is kept, and later ones are counted
// as repeats.
bool TessarineCard::PropertyRecords::first_key(const Bytes& record) {
    auto parsed = asn1::DERTLVMap::parse(record);
    if (!parsed) return true;
    const auto reference = parsed->get(Bytes{0x48});
    if (!reference || reference->empty()) return true;
    if (keys.insert(reference->front()).second) return true;
    ++repeated;
    return false;
}

// Objects are kept once per tag, and their repeats add to the same counter as repeated key
// records.
bool TessarineCard::PropertyRecords::first_object(const Bytes& tag) {
    if (objects.insert(tag).second) return true;
    ++repeated;
    return false;
}

void TessarineCard::PropertyRecords::log_repeats() const {
    if (repeated) OG_LOG(log::MIDDLEWARE, L_ERROR, "Ignoring {} repeated records of the PIVExt properties", repeated);
}

// Only the PIV_EP and PIV_EP_ECANY profiles mark the signature key; every other profile, and every
// other reference, answers false.
bool TessarineCard::signature_key_pin_always(uint8_t reference) const {
    return (profile == AppletInstanceForm::PIV_EP || profile == AppletInstanceForm::PIV_EP_ECANY) &&
           reference == piv::PIV_KEY_REFERENCES.at(piv::Object::SIG_PRIVATE_KEY);
}

Ret<PIVCard::ObjectInfo> TessarineCard::piv_object_info(const ObjectVariant& object) {
    // The PUK role is listed whatever a read of its container would answer, and keeps
    // nothing of it: the container is not read at all.
    if (piv_object_of(object) == piv::Object::UNBLOCKING_PIN) {
        ObjectInfo entry;
        entry.uuid = object_uuid(object, {});
        return entry;
    }
    return PIVCard::object_info_from_card(object);
}

std::optional<Bytes> TessarineCard::ca_certificate_in(const ObjectVariant& object,
                                                      const std::optional<asn1::DERTLVMap>& container) {
    // A container the card did not give, or one without this slot's element, holds no certificate.
    if (!container) return std::nullopt;
    // The element is looked up by the single-byte key reference, as pack_certificate_struct writes
    // it. key_reference throws std::out_of_range for an object without one. Inflation draws on the
    // same budget that load_ca_certificates uses.
    const auto element = container->get(Bytes{key_reference(object)});
    if (!element) return std::nullopt;
    auto items = tessarine::parse_properties_bundle(*element, PROPERTY_BUNDLE_COMPRESSION(), &ca_inflate_budget);
    auto c = items.find(static_cast<uint32_t>(tessarine::ObjectBundleProperty::DER_CERTIFICATE));
    if (c == items.end()) return std::nullopt;
    return std::move(c->second);
}

} // namespace og
