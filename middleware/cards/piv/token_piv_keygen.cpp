// PIVCard changes of what the card holds: key generation, certificate import, object
// removal, slot clearing and slot labels. Every container write goes through
// update_object_struct.

#include "middleware/cards/piv/token_piv.h"

#include <cryptopp/filters.h>

#include "common/exception.h"
#include "common/logging.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

using piv::CERTIFICATE;
using piv::tag_of;

// Slot property: key generation writes the public key into the container.
constexpr uint8_t PROPERTY_WRITES_PUBLIC_KEY = 0x08;

using crypto::der_of;

// Whether two SubjectPublicKeyInfo name the same key; an RSA key compares by its numbers,
// so encodings that differ in form (parameters, leading zeros) still match.
bool same_public_key(const Bytes& a, const Bytes& b) {
    // Equal bytes match at once. Otherwise both keys are tried as RSA. If either fails to parse as
    // RSA, the pair is tried as EC, comparing the point and the subgroup order. A pair that parses
    // as neither is not the same key.
    if (a == b) return true;
    try {
        const auto ka = crypto::rsa_public_key_from_der(a);
        const auto kb = crypto::rsa_public_key_from_der(b);
        return ka.GetModulus() == kb.GetModulus() && ka.GetPublicExponent() == kb.GetPublicExponent();
    } catch (const std::exception&) {
    }
    try {
        const auto ka = crypto::ecc_public_key_from_der(a);
        const auto kb = crypto::ecc_public_key_from_der(b);
        return ka.GetPublicElement().x == kb.GetPublicElement().x && ka.GetPublicElement().y == kb.GetPublicElement().y &&
               ka.GetGroupParameters().GetSubgroupOrder() == kb.GetGroupParameters().GetSubgroupOrder();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// operator[] creates a default entry for a slot not yet known, so callers that write the MSCUID
// through this reference also add the slot.
PIVCard::ObjectInfo& PIVCard::slot_entry(const Slot& slot) { return object_infos[slot]; }

// Reads the card's copy, not the cache. No certificate tag means false. A certificate that cannot
// be extracted or parsed counts as another key's, so the result is true. Otherwise the result is
// true only when the certificate's public key differs from spki. Read failures are returned as
// errors.
Ret<bool> PIVCard::holds_other_certificate(const Slot& slot, const Bytes& spki) {
    auto container = read_container_for_write(slot);
    if (!container) return container.error();
    if (!container->map.contains(tag_of(CERTIFICATE::DER_X509))) return false;
    auto der = extract_certificate_data(container->map);
    if (!der) return true;
    auto certificate = crypto::X509Certificate::parse(*der);
    return !certificate || !same_public_key(certificate->subject_public_key_info(), spki);
}

// Generates the key on the card. For a slot with PROPERTY_WRITES_PUBLIC_KEY, it then changes the
// slot's container in one write: the certificate and INFO go out, and tag 68 and the MSCUID with
// the new key spec come in. Without that property nothing is written, and an encoding error is
// returned after the card already holds the key.
Ret<KeyPair> PIVCard::_generate_keypair(const Slot& slot, AlgorithmInfo alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    if (auto s = select_piv_logged(); !s) return s.error();
    auto pair = piv_generate_keypair(slot, alg);
    if (!pair) return pair.error();
    // Set before the write so that the MSCUID encoded below carries the new key spec.
    slot_entry(slot).mscuid.key_spec = static_cast<uint8_t>(alg.to_keyspec());
    auto spki = pair->public_key.contents();
    if (!spki) return spki.error();
    // Encoded for every slot; without PROPERTY_WRITES_PUBLIC_KEY, only its error is used, and it
    // is returned at once.
    auto encoded = encode_orvane_public_key(*spki, alg);
    if (!(slot.properties() & PROPERTY_WRITES_PUBLIC_KEY)) {
        if (!encoded) return encoded.error();
        return *pair;
    }

    // A new key makes the slot's certificate stale: it leaves the container with the
    // same write, so the token never shows it beside the new key.
    TagChanges changes{{tag_of(CERTIFICATE::DER_X509), Bytes{}}, {tag_of(CERTIFICATE::INFO), Bytes{}}};
    // A key tag 68 cannot hold faithfully leaves no tag 68 at all.
    changes.emplace_back(tag_of(CERTIFICATE::ORVANE_PUBLIC_KEY), encoded ? *encoded : Bytes{});
    changes.emplace_back(tag_of(CERTIFICATE::MSCUID), slot_entry(slot).mscuid.encode());
    auto written = update_object_struct(slot, changes);
    // The certificate belongs to the old key whether or not the write went through.
    auto group = related(ObjectVariant(slot));
    // dropped is true only when a certificate entry was present and was erased.
    const bool dropped = group && group->certificate && object_infos.erase(*group->certificate);
    if (!written) {
        // The container still names the old key: its public key must not stand beside the new one.
        if (group && group->public_key) object_infos.erase(*group->public_key);
        return written.error();
    }
    if (dropped) OG_LOG(log::MIDDLEWARE, L_INFO, "Certificate of {} removed: the slot holds a new key", slot);
    // Reached after a successful write that removed tag 68: the card keeps the new key, and the
    // caller gets the encoding error.
    if (!encoded) return encoded.error();
    return *pair;
}

// Runs GENERATE ASYMMETRIC KEY PAIR for the slot's key reference and turns the answer into a DER
// SubjectPublicKeyInfo: RSA from its modulus and exponent, EC from the point on the curve alg
// names. The native mechanism is recorded as soon as the card answers, before the answer is
// parsed.
Ret<KeyPair> PIVCard::piv_generate_keypair(const Slot& slot, AlgorithmInfo alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    const uint8_t ref = key_reference(slot);
    const auto piv_alg = piv::algo2piv(alg.alg);
    // An algorithm with no PIV code fails here, before anything is sent to the card.
    if (!piv_alg) return Error(Error::Code::UNSUPPORTED, fmt::format("Algorithm {} is not supported by the PIV standard", alg));
    auto answer = call_apdu(piv::GENERATE_ASYMMETRIC_KEYPAIR(*piv_alg, ref, {}));
    if (!answer) return answer.error();
    const Bytes& body = *answer;
    add_native_mechanism(AlgorithmInfo{alg.alg, alg.size, alg.usage, alg.keyprops});

    Bytes spki;
    try {
        const auto key = piv::parse_public_key(body);
        if (const auto* rsa = std::get_if<piv::RSAPublicKey>(&key)) {
            auto rsa_key = crypto::rsa_public_key(rsa->exponent, rsa->modulus);
            if (!rsa_key) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Generated RSA public key refused: {}", rsa_key.error());
                return rsa_key.error();
            }
            spki = der_of(**rsa_key);
        } else
            spki = der_of(*crypto::ecc_public_key(alg.alg, std::get<piv::ECCPublicKey>(key).point));
    } catch (const std::out_of_range& e) {
        auto text = fmt::format(
            "GENERATE_ASYMMETRIC_KEYPAIR response ({}) missing a required tag (one of 0x81, 0x82, 0x86): {}", body, e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, std::move(text));
    } catch (const std::exception& e) {
        auto text = fmt::format("Could not DER-TLV (or CryptoPP) decode GENERATE_ASYMMETRIC_KEYPAIR response ({}): {}",
                                body, e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, std::move(text));
    }

    // record_key_pair stores entries for the group's key objects, not for the slot.
    auto group = related(ObjectVariant(slot));
    if (!group || !group->public_key || !group->private_key) {
        auto text = fmt::format("No related public/private key objects for slot {}", slot);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::NOT_FOUND, std::move(text));
    }
    return record_key_pair(*group->public_key, *group->private_key, spki, alg);
}

// Writes a certificate into a slot that is already known. A certificate that does not parse is
// still written, with no algorithm info. The key spec is taken from the certificate only while the
// slot's is still 0, so one set by key generation stays.
Ret<Certificate> PIVCard::_import_certificate(const Slot& slot, const Bytes& der_encoded_x509_cert) {
    OG_FUNC(log::MIDDLEWARE, slot, der_encoded_x509_cert);
    const Bytes& der = der_encoded_x509_cert;
    if (!object_infos.count(slot)) return Error::Code::NOT_FOUND;
    auto group = related(ObjectVariant(slot));
    if (!group || !group->certificate)
        return Error(Error::Code::INTERNAL_ERROR, "Slot does not have an associated certificate object");
    std::optional<AlgorithmInfo> alg;
    try {
        alg = AlgorithmInfo::from_x509_cert(crypto::X509Certificate(der));
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to decode certificate on card: {}", e.what());
    }
    if (alg && slot_entry(slot).mscuid.key_spec == 0) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Setting key spec for slot {}; cert says {}", slot, unsigned(alg->usage));
        slot_entry(slot).mscuid.key_spec = static_cast<uint8_t>(alg->to_keyspec());
    }
    // Only the certificate, INFO and MSCUID tags change; tag 68 and the container's other tags
    // stay.
    auto packed = pack_certificate_struct(slot, der);
    if (!packed) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to pack cert buffer: {}", packed.error());
        return packed.error();
    }
    auto written = update_object_struct(slot, *packed);
    if (!written) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to update cert buffer: {}", written.error());
        return written.error();
    }
    // The in-memory entry keeps the merged container returned by the write, so it matches what the
    // card now holds.
    const Certificate& cert = *group->certificate;
    ObjectInfo entry;
    entry.uuid = object_uuid(cert, der);
    entry.container = std::move(*written);
    entry.alg_info = alg;
    entry.contents = der;
    object_infos[cert] = std::move(entry);
    // A failure here is only logged: the certificate is written and stays listed.
    if (!synthesise_public_key_from_certificate(cert))
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to synthesise public key from imported certificate");
    return cert;
}

// Destroys what the slot holds first. Only then are the in-memory MSCUID reset and the MSCUID tag
// removed, so a failed destroy leaves both as they were.
Ret<void> PIVCard::_clear_slot(Slot& slot) {
    OG_FUNC(log::MIDDLEWARE, slot);
    auto contents = slot.contents();
    if (!contents) return contents.error();
    if (auto r = destroy_contents(*contents); !r) return r;
    slot_entry(slot).mscuid = tessarine::MSCUID{};
    auto written = update_object_struct(slot, TagChanges{{tag_of(CERTIFICATE::MSCUID), Bytes{}}});
    if (!written) return written.error();
    return {};
}

// Key objects are only removed from object_infos, with no card write. A certificate loses its DER
// and INFO tags while its container keeps the rest, such as the MSCUID and tag 68. Other kinds go
// to SmartCard::_destroy.
Ret<void> PIVCard::_destroy(ObjectVariant& obj) {
    OG_FUNC(log::MIDDLEWARE, obj);
    ObjectVariant& object = obj;
    if (!object_infos.count(object)) return Error::Code::NOT_FOUND;
    if (std::holds_alternative<PublicKey>(object) || std::holds_alternative<PrivateKey>(object)) {
        object_infos.erase(object);
        return {};
    }
    if (std::holds_alternative<Certificate>(object)) {
        if (auto s = select_piv_logged(); !s) return s.error();
        auto written = update_object_struct(object, TagChanges{{tag_of(CERTIFICATE::DER_X509), Bytes{}}, {tag_of(CERTIFICATE::INFO), Bytes{}}});
        if (!written) return written.error();
        object_infos.erase(object);
        return {};
    }
    return SmartCard::_destroy(object);
}

// Only a known Slot takes a label: the label is kept as the MSCUID id and written back as the
// slot's MSCUID tag.
Ret<void> PIVCard::_set_label(ObjectVariant& object, const std::string& new_label) {
    OG_FUNC(log::MIDDLEWARE, object, new_label);
    const std::string& label = new_label;
    if (!std::holds_alternative<Slot>(object) || !object_infos.count(object)) return Error::Code::NOT_FOUND;
    auto& entry = object_infos[object];
    entry.mscuid.id = label;
    auto written = update_object_struct(object, TagChanges{{tag_of(CERTIFICATE::MSCUID), entry.mscuid.encode()}});
    if (!written) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed setting label: {}", written.error());
        return written.error();
    }
    return {};
}

} // namespace og
