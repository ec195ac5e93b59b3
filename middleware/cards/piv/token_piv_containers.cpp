// PIV certificate containers: packing a certificate, reading the certificate and the
// slot's MSCUID out of a container, the public key kept under tag 68, and registering a
// key group's public key from its certificate or from tag 68.

#include "middleware/cards/piv/token_piv.h"

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>

#include "common/compression.h"
#include "common/exception.h"
#include "common/logging.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

using piv::CERTIFICATE;
using piv::tag_of;

// The longest tag-68 value that is an EC SubjectPublicKeyInfo (P-384 takes 120 bytes);
// anything longer is an RSA modulus.
constexpr size_t MAX_EC_SPKI = 120;

using crypto::der_of;

// Big-endian bytes of n in the fewest bytes its value needs, with no sign byte: 65537 gives 01 00
// 01, and a 2048-bit modulus gives 256 bytes.
Bytes unsigned_bytes(const CryptoPP::Integer& n) {
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

} // namespace

// Builds the value kept under tag 68 for a new key. For RSA it is only the modulus taken from the
// DER SubjectPublicKeyInfo; for any other algorithm it is the SubjectPublicKeyInfo bytes as given.
// synthesize_public_key_from_orvane_pubkey_tag tells the two apart by length alone: values above
// MAX_EC_SPKI bytes are read as a modulus and the rest as EC SubjectPublicKeyInfo.
Ret<Bytes> PIVCard::encode_orvane_public_key(const Bytes& spki, const AlgorithmInfo& alg) {
    Bytes value;
    if (crypto::is_rsa(alg)) {
        try {
            // Throws when spki is not an RSA key; the catch below turns that into INVALID_DATA.
            const auto key = crypto::rsa_public_key_from_der(spki);
            // Tag 68 holds the modulus alone and is read back with 65537: any other
            // exponent would come back as a different key.
            if (key.GetPublicExponent() != CryptoPP::Integer(65537)) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "RSA public exponent {} cannot be kept under tag 0x68",
                       unsigned_bytes(key.GetPublicExponent()));
                return Error(Error::Code::INVALID_DATA,
                             "RSA public exponent is not 65537; tag 0x68 can only hold keys with exponent 65537.");
            }
            // A 2048-bit key yields 256 bytes here, well above MAX_EC_SPKI, so the reader takes it
            // back as RSA.
            value = unsigned_bytes(key.GetModulus());
        } catch (const std::exception& e) {
            OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid public key {}, RSA modulus extraction error: {}", spki, e.what());
            return Error(Error::Code::INVALID_DATA, "Failed getting RSA modulus.");
        }
    } else {
        value = spki;
    }
    // An empty spki on the non-RSA path ends here.
    if (value.empty()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Invalid public key, modulus or DER encoding is empty: {}", spki);
        return Error(Error::Code::INVALID_DATA, "Failed getting RSA modulus or DER encoding.");
    }
    return value;
}

// Returns tag changes, not a whole container: update_object_struct merges them into what the
// slot's container already holds, so tag 68 and other tags stay. INFO set to 01 marks the
// certificate as compressed, which extract_certificate_data checks before it decompresses. The
// MSCUID comes from the slot's in-memory entry, so a key spec set beforehand goes out with it.
Ret<PIVCard::TagChanges> PIVCard::pack_certificate_struct(const Slot& slot, const Bytes& der_x509_cert) {
    OG_FUNC(log::MIDDLEWARE, slot, der_x509_cert);
    const Bytes compressed = gzip_compress(der_x509_cert);
    const Bytes mscuid = slot_entry(slot).mscuid.encode();
    return TagChanges{{tag_of(CERTIFICATE::DER_X509), compressed},
                      {tag_of(CERTIFICATE::INFO), Bytes{0x01}},
                      {tag_of(CERTIFICATE::MSCUID), mscuid}};
}

Ret<Bytes> PIVCard::extract_certificate_data(const asn1::DERTLVMap& container) {
    OG_FUNC(log::MIDDLEWARE);
    // A container without the certificate tag is treated as malformed data, not as an absent
    // certificate.
    auto found = container.get(tag_of(CERTIFICATE::DER_X509));
    if (!found) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to find tag {} in response: invalid unordered_map<K, T> key",
               CERTIFICATE::DER_X509);
        return Error(Error::Code::INVALID_DATA, "Failed to find DER_X509 tag in cert buffer on card");
    }
    Bytes cert = std::move(*found);
    if (cert.empty()) return Error(Error::Code::INVALID_DATA, "DER_X509 tag in cert buffer on card is empty");
    // INFO 01 means the bytes are compressed; INFO 00, an empty INFO or no INFO at all means they
    // are stored as plain DER.
    if (auto info = container.get(tag_of(CERTIFICATE::INFO)); info && !info->empty() && (*info)[0] != 0x00) {
        auto plain = decompress(cert);
        if (!plain) return Error(Error::Code::INVALID_DATA, "Failed to decompress certificate on card");
        cert = std::move(*plain);
    }
    // The parse only checks that the bytes form a certificate; the parsed object is dropped and
    // the DER bytes are returned.
    try {
        (void)crypto::X509Certificate(cert);
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Failed to decode certificate on card: {}", e.what());
        return Error(Error::Code::INVALID_DATA, "Failed to decode certificate on card");
    }
    return cert;
}

Ret<tessarine::MSCUID> PIVCard::extract_slot_mscuid(const asn1::DERTLVMap& container) {
    OG_FUNC(log::MIDDLEWARE);
    const auto value = container.get(tag_of(CERTIFICATE::MSCUID));
    // No MSCUID tag gives NOT_AVAILABLE, while a tag that does not decode returns the decoder's
    // own error; object_info_from_card logs the latter and leaves the slot's MSCUID at its
    // default.
    if (!value) return Error(Error::Code::NOT_AVAILABLE, "MSCUID not found");
    auto m = tessarine::MSCUID::decode(*value);
    if (!m) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot parse MSCUID data {}: {}", *value, m.error());
        return m.error();
    }
    return *m;
}

// Replaces any entry already kept for key. contents keeps the SubjectPublicKeyInfo, and
// add_native_mechanism records alg for the card.
void PIVCard::register_public_key(const PublicKey& key, const Bytes& spki, const AlgorithmInfo& alg) {
    ObjectInfo entry;
    entry.uuid = object_uuid(key, spki);
    entry.alg_info = alg;
    entry.contents = spki;
    object_infos[key] = std::move(entry);
    add_native_mechanism(alg);
}

// Both entries take their uuid from the same spki, and only the public one keeps it as contents;
// an empty spki leaves the public contents unset. The handles passed in are returned as the pair.
KeyPair PIVCard::record_key_pair(const PublicKey& public_key, const PrivateKey& private_key, const Bytes& spki,
                                 const AlgorithmInfo& alg) {
    ObjectInfo pub;
    pub.uuid = object_uuid(public_key, spki);
    pub.alg_info = alg;
    if (!spki.empty()) pub.contents = spki;
    ObjectInfo priv;
    priv.uuid = object_uuid(private_key, spki);
    priv.alg_info = alg;
    object_infos[public_key] = std::move(pub);
    object_infos[private_key] = std::move(priv);
    return KeyPair{public_key, private_key};
}

// Derives the public key of a certificate's key group from the certificate's own
// SubjectPublicKeyInfo. A failure here makes load_objects_from_card skip the slot without trying
// tag 68.
Ret<void> PIVCard::synthesise_public_key_from_certificate(const Certificate& cert) {
    OG_FUNC(log::MIDDLEWARE, cert);
    auto group = related(ObjectVariant(cert));
    if (!group || !group->public_key) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No related public key object exists");
        return Error::Code::NOT_FOUND;
    }
    auto der = cert.contents();
    if (!der) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No certificate content");
        return Error::Code::NOT_AVAILABLE;
    }
    auto key = certificate_key(*der);
    if (!key) return key.error();
    auto& [spki, alg] = *key;
    // Only the key behind SIG_CERT gets the AUTH_ALWAYS property bit; the tag-68 path below sets
    // it the same way.
    if (cert == certificate_from_id(static_cast<int>(piv::Object::SIG_CERT)))
        alg.keyprops |= static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS);
    register_public_key(*group->public_key, spki, alg);
    return {};
}

// Used by load_objects_from_card when the slot has no certificate entry: it reads the public key
// that key generation left under tag 68, through get_object_struct and so possibly from the object
// cache.
Ret<void> PIVCard::synthesize_public_key_from_orvane_pubkey_tag(const Certificate& cert) {
    OG_FUNC(log::MIDDLEWARE);
    auto group = related(ObjectVariant(cert));
    if (!group || !group->public_key) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No related public key object exists");
        return Error::Code::NOT_FOUND;
    }
    auto container = get_object_struct(cert);
    if (!container) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No slot content");
        return Error::Code::NOT_AVAILABLE;
    }
    const auto value = container->get(tag_of(CERTIFICATE::ORVANE_PUBLIC_KEY));
    if (!value) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "No Orvane public key tag in cert buffer");
        return Error::Code::NOT_AVAILABLE;
    }
    // Placeholder that every successful branch below overwrites.
    AlgorithmInfo alg{crypto::Alg::UNSUPPORTED, 0, USAGE_ANY, 0};
    Bytes spki;
    try {
        // Length alone picks the form: a P-256 SubjectPublicKeyInfo of 91 bytes is parsed as EC,
        // and a 256-byte RSA-2048 modulus as RSA with PIV_RSA_PUBLIC_EXPONENT.
        if (value->size() <= MAX_EC_SPKI) {
            const auto key = crypto::ecc_public_key_from_der(*value);
            spki = *value;
            alg = AlgorithmInfo::from_ecc_key(key);
        } else {
            const auto key = crypto::rsa_public_key(PIV_RSA_PUBLIC_EXPONENT, *value);
            if (!key) {
                OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing Orvane public key tag 0x68 for {}: {}", cert, key.error());
                return Error::Code::INVALID_DATA;
            }
            // Re-encoded as DER so that the stored contents have the same form as on the
            // certificate path.
            spki = der_of(**key);
            alg = AlgorithmInfo::from_rsa_key(dynamic_cast<const CryptoPP::RSAFunction&>(**key));
        }
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing Orvane public key tag 0x68 for {}: {}", cert, e.what());
        return Error::Code::INVALID_DATA;
    }
    if (cert == certificate_from_id(static_cast<int>(piv::Object::SIG_CERT)))
        alg.keyprops |= static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS);
    OG_LOG(log::MIDDLEWARE, L_INFO, "Detected key pair from Orvane tag 0x68 for {} (alg={})", cert, alg);
    register_public_key(*group->public_key, spki, alg);
    return {};
}

} // namespace og
