// T52Card certificate and key data: labels, certificates and public keys as a key
// container or a CA data container keeps them, the card's public-key answers, and the
// public-key records derived from certificates.

#include <algorithm>

#include <cryptopp/filters.h>

#include "common/compression.h"
#include "common/logging.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

// Card answers carry the modulus (81) and the exponent (82) inside this template.
const Bytes TAG_PUBLIC_KEY_TEMPLATE{0x7F, 0x49};
const Bytes TAG_MODULUS{0x81};
const Bytes TAG_EXPONENT{0x82};
// 65537 in big-endian form. It is used for container keys, whose records keep only the modulus.
const Bytes RSA_EXPONENT{0x01, 0x00, 0x01};

// The buffer's enumerator value is used directly as its one-byte tag.
Bytes tag_of(T52Card::PKI_BUFFER b) { return Bytes{static_cast<uint8_t>(b)}; }

using crypto::der_of;

// The SubjectPublicKeyInfo of an RSA key given big-endian; throws when it cannot be built.
Bytes rsa_spki(const Bytes& exponent, const Bytes& modulus) {
    // A failure with an empty message still throws with a fixed text.
    auto key = crypto::rsa_public_key(exponent, modulus);
    if (!key) throw Exception(key.error().message.empty() ? "invalid RSA public key" : key.error().message);
    return der_of(**key);
}

} // namespace

// Returns an empty string when the property tag or the label inside its bundle is absent.
std::string T52Card::extract_bundle_label(const asn1::DERTLVMap& structure, PKI_BUFFER property) {
    OG_FUNC(log::MIDDLEWARE, property);
    auto value = structure.get(tag_of(property));
    if (!value) return {};
    const auto items = tessarine::parse_properties_bundle(*value, tessarine::PropertyBundleCompression::MARKER);
    auto label = items.find(static_cast<uint32_t>(tessarine::ObjectBundleProperty::LABEL));
    if (label == items.end()) return {};
    return std::string(label->second.begin(), label->second.end());
}

Ret<tessarine::PropertyBundle> T52Card::extract_cert_props(const asn1::DERTLVMap& structure, uint64_t slot_index) {
    OG_FUNC(log::MIDDLEWARE, slot_index);
    // Uses only the low byte of the index: index 2 reads tag 0xC2, the tag _import_certificate
    // writes for CA slots.
    auto value = structure.get(Bytes{uint8_t(0xC0 | (slot_index & 0xFF))});
    if (!value) return Error(Error::Code::NOT_FOUND, "Certificate bundle tag not found");
    return tessarine::parse_properties_bundle(*value, tessarine::PropertyBundleCompression::MARKER);
}

Ret<Bytes> T52Card::extract_der_cert(const asn1::DERTLVMap& structure) {
    OG_FUNC(log::MIDDLEWARE);
    auto value = structure.get(tag_of(PKI_BUFFER::DER_X509));
    if (!value) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "No DER_X509 tag in certificate object");
        return Error::Code::NOT_FOUND;
    }
    auto info_byte = structure.get(tag_of(PKI_BUFFER::INFO));
    // The certificate is decompressed only when the INFO entry exists and its first byte is
    // non-zero. An absent, empty or 00 entry returns the bytes as stored.
    if (info_byte && !info_byte->empty() && (*info_byte)[0] != 0x00) {
        auto inflated = decompress(*value);
        if (!inflated) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Error decompressing X.509 certificate: {}", inflated.error());
            return inflated.error();
        }
        return *inflated;
    }
    return *value;
}

Ret<Bytes> T52Card::extract_der_pubkey(const asn1::DERTLVMap& structure) {
    OG_FUNC(log::MIDDLEWARE);
    try {
        // A missing tag throws from at() and ends as NOT_AVAILABLE.
        Bytes modulus = structure.at(tag_of(PKI_BUFFER::ORVANE_PUBLIC_KEY));
        // Containers store the modulus byte-reversed, so it is flipped back to big-endian. The
        // exponent is always taken as 65537.
        std::reverse(modulus.begin(), modulus.end());
        return rsa_spki(RSA_EXPONENT, modulus);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error getting public key data: {}", e.what());
        return Error::Code::NOT_AVAILABLE;
    }
}

Ret<v27::RSAPublicKey> T52Card::parse_public_key(const Bytes& data) {
    OG_FUNC(log::MIDDLEWARE, data);
    const asn1::DERTLVMap answer(data);
    // Only a template holding both tags yields a key. Tags 81 and 82 found outside 7F49 give
    // INVALID_DATA.
    if (answer.contains(TAG_PUBLIC_KEY_TEMPLATE)) {
        const auto key = answer.nested_map(TAG_PUBLIC_KEY_TEMPLATE);
        if (key.contains(TAG_MODULUS) && key.contains(TAG_EXPONENT))
            return v27::RSAPublicKey{key.at(TAG_MODULUS), key.at(TAG_EXPONENT)};
    }
    return Error(Error::Code::INVALID_DATA, "Unrecognized public key data");
}

namespace {

// Entries are keyed by prefix plus oid, so each object of an applet gets its own entry in the
// applet's nested map.
Bytes public_key_cache_key(const Bytes& oid) {
    Bytes key_id = T52Card::PUBLIC_KEY_KEY_PREFIX;
    key_id.insert(key_id.end(), oid.begin(), oid.end());
    return asn1::encode_to_tag(key_id);
}

} // namespace

void T52Card::cache_public_key(const Bytes& aid, const Bytes& oid, const Bytes& der) {
    const Bytes applet_key = asn1::encode_to_tag(aid);
    asn1::DERTLVMap nested;
    // Read, modify and write the applet's nested map. An undecodable map is replaced by an empty
    // one, which drops the applet's other cached entries.
    if (applet_data_cache.contains(applet_key)) {
        try {
            nested = applet_data_cache.nested_map(applet_key);
        } catch (const std::exception&) {
            nested = asn1::DERTLVMap();
        }
    }
    // Replaces any key cached earlier for this oid.
    nested.set(public_key_cache_key(oid), der);
    applet_data_cache.set(applet_key, nested.encode());
}

Ret<Bytes> T52Card::get_der_pubkey_from_card(const Bytes& aid, const Bytes& oid) {
    OG_FUNC(log::MIDDLEWARE, aid, oid);
    const Bytes applet_key = asn1::encode_to_tag(aid);
    if (applet_data_cache.contains(applet_key)) {
        try {
            // An absent entry falls through to the card, just as an undecodable one does.
            if (auto cached = applet_data_cache.nested_map(applet_key).get(public_key_cache_key(oid))) return *cached;
        } catch (const std::exception&) {
            // An undecodable entry is read again from the card.
        }
    }
    auto sel = select_app(aid);
    if (!sel) return Error(sel.error().code, sel.error().message);
    auto r = call_apdu(v27::GC_SELECT_OBJECT(oid));
    if (!r) return r.error();
    r = call_apdu(v27::PKI_GET_PUBLIC_KEY());
    if (!r) return r.error();
    Bytes der;
    try {
        // The answer must hold the template with both tags. Otherwise the result is INTERNAL_ERROR
        // and nothing is cached.
        const auto key = asn1::DERTLVMap(*r).nested_map(TAG_PUBLIC_KEY_TEMPLATE);
        der = rsa_spki(key.at(TAG_EXPONENT), key.at(TAG_MODULUS));
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error reading public key from card using GENERATE KEY: {}", e.what());
        return Error::Code::INTERNAL_ERROR;
    }
    // Cached only after a key has been built, so failures are asked of the card again next time.
    cache_public_key(aid, oid, der);
    return der;
}

Ret<void> T52Card::synthesise_public_key_from_certificate(const Certificate& cert) {
    OG_FUNC(log::MIDDLEWARE, cert);
    // The certificate must have a related public key, whose record this method replaces.
    auto bundle = related(ObjectVariant(cert));
    if (!bundle || !bundle->public_key) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "No public key related to this certificate");
        return Error::Code::NOT_FOUND;
    }
    auto cert_record = object_infos.find(ObjectVariant(cert));
    std::optional<Bytes> der;
    // The stored record's contents take precedence over the certificate object's own contents.
    if (cert_record != object_infos.end()) der = cert_record->second.contents;
    if (!der) {
        if (auto c = cert.contents()) der = *c;
    }
    if (!der) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No certificate content");
        return Error::Code::NOT_AVAILABLE;
    }
    // Yields the SubjectPublicKeyInfo and algorithm that the certificate carries.
    auto key = certificate_key(*der);
    if (!key) return key.error();
    auto& [spki, alg] = *key;
    ObjectInfo record;
    record.uuid = object_uuid(*bundle->public_key, spki);
    record.alg_info = alg;
    record.contents = spki;
    // The public key inherits the certificate's slot only when the certificate has a record.
    if (cert_record != object_infos.end()) record.slot = cert_record->second.slot;
    // Any existing public-key record, such as one read from the container, is replaced.
    object_infos[*bundle->public_key] = std::move(record);
    return {};
}

} // namespace og
