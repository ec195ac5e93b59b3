// The attributes of public, private and secret keys beyond the common ones: from the
// key's kind, its algorithm and usage, and the certificate and public key of its
// container. Public numbers come from the container for public and private keys
// alike; private values are never shown.

#include <set>

#include "common/logging.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/api/token.h"
#include "p11/p11_util.h"
#include "middleware/crypto/x509_min.h"
#include "p11/p11_x509.h"
#include "p11/p11object.h"

namespace og::p11 {

namespace {

enum class Kind { SECRET, PUBLIC, PRIVATE };

Kind kind_of(const CryptoKey& key) {
    switch (key.type()) {
    case Object::Type::PUBLIC_KEY: return Kind::PUBLIC;
    case Object::Type::PRIVATE_KEY: return Kind::PRIVATE;
    default: return Kind::SECRET;
    }
}

P11Error invalid_type() { return P11Error(CKR_ATTRIBUTE_TYPE_INVALID, ""); }

// The public key and certificate of the key's container, as the key's own relations give
// them: the card answers those from its key group, where a search of the slot's contents
// would ask every object of the token for its slot. A key outside any container has neither.
std::optional<PublicKey> container_public_key(const CryptoKey& key) {
    if (!key.slot()) return std::nullopt;
    if (key.type() == Object::Type::PUBLIC_KEY) return PublicKey(key.token_ref(), key.id());
    if (key.type() != Object::Type::PRIVATE_KEY) return std::nullopt;
    auto pub = PrivateKey(key.token_ref(), key.id()).public_key();
    if (!pub) return std::nullopt;
    return *pub;
}

std::optional<Certificate> container_certificate_object(const CryptoKey& key) {
    if (!key.slot()) return std::nullopt;
    Ret<Certificate> cert = Error::Code::NOT_FOUND;
    if (key.type() == Object::Type::PUBLIC_KEY) cert = PublicKey(key.token_ref(), key.id()).certificate();
    if (key.type() == Object::Type::PRIVATE_KEY) cert = PrivateKey(key.token_ref(), key.id()).certificate();
    if (!cert) return std::nullopt;
    return *cert;
}

// The public key of the key's container, as DER SubjectPublicKeyInfo; nothing when any
// step fails.
std::optional<Bytes> container_spki(const CryptoKey& key) {
    try {
        auto pub = container_public_key(key);
        if (!pub) return std::nullopt;
        auto spki = pub->contents();
        if (!spki) return std::nullopt;
        return *spki;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The container's certificate, parsed; nothing when any step fails, a malformed
// certificate included.
std::shared_ptr<const crypto::X509Certificate> container_certificate(const CryptoKey& key,
                                                                     const CertificateParse& parse) {
    try {
        auto cert = container_certificate_object(key);
        if (!cert) return nullptr;
        auto der = cert->contents();
        if (!der) return nullptr;
        return parse.of(*der);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Container label, else the certificate's subject key identifier, else the container's
// public key UUID: the same identifier as the container's certificate. The certificate is
// read only when the label gives no identifier.
std::optional<Bytes> key_id(const CryptoKey& key, const CertificateParse& parse) {
    auto slot = key.slot();
    if (!slot) {
        // Only a card whose answers contradict each other lists a key outside every
        // container: the key shows no identifier, and its other attributes stay readable.
        OG_LOG(log::PKCS11, L_ERROR, "No key container for {}: {}", key, slot.error());
        return std::nullopt;
    }
    if (auto id = label_id(*slot)) return id;
    if (const auto cert = container_certificate(key, parse); cert && cert->subject_key_id())
        return der_octet_string(*cert->subject_key_id());
    if (auto pub = container_public_key(key)) {
        auto uuid = pub->uuid();
        return Bytes(uuid.begin(), uuid.end());
    }
    return std::nullopt;
}

// Every mechanism type the token offers for the key's algorithm, card-native or
// completed on the host; key-pair generation is not something done with a key.
std::set<CK_ULONG> allowed_mechanisms(const CryptoKey& key, const AlgorithmInfo& alg) {
    std::set<CK_ULONG> out;
    if (auto token = key.token_ref().lock())
        for (const auto& m : token->info().mechanisms)
            if (m.algorithm.alg == alg.alg) out.merge(mw_params_to_ck_mechs(m));
    if (out.empty()) {
        Mechanism bare{alg, CryptoParams{crypto::Padding::NO_PADDING, {}, {}, {}, {}}, true};
        out = mw_params_to_ck_mechs(bare);
    }
    out.erase(CKM_RSA_PKCS_KEY_PAIR_GEN);
    out.erase(CKM_EC_KEY_PAIR_GEN);
    return out;
}

bool usage(const AlgorithmInfo& alg, uint8_t bit) { return (alg.usage & bit) != 0; }

// Modulus, exponent, curve and point from the container's public key.
void public_material(CK_ATTRIBUTE_TYPE type, const CryptoKey& key, P11Attribute& a) {
    auto spki = container_spki(key);
    if (!spki) return;
    try {
        switch (type) {
        case CKA_MODULUS: a.set_value(rsa_public_numbers(*spki).modulus); break;
        case CKA_MODULUS_BITS: a.set_ulong(rsa_public_numbers(*spki).modulus_bits); break;
        case CKA_PUBLIC_EXPONENT: a.set_value(rsa_public_numbers(*spki).exponent); break;
        case CKA_EC_PARAMS: a.set_value(ec_public_numbers(*spki).params); break;
        case CKA_EC_POINT: a.set_value(ec_public_numbers(*spki).point); break;
        default: break;
        }
    } catch (const std::exception&) {
        // A key of the other family or a malformed encoding: no value.
    }
}

// CKA_SUBJECT, CKA_ID, the dates and CKA_PUBLIC_KEY_INFO of a public or private key;
// an answer still without value becomes an empty one.
void certificate_based(CK_ATTRIBUTE_TYPE type, const CryptoKey& key, const CertificateParse& parse,
                       P11Attribute& a) {
    // The identifier reads the certificate itself, only when the label gives none.
    const auto cert = type == CKA_ID ? nullptr : container_certificate(key, parse);
    switch (type) {
    case CKA_SUBJECT:
        if (cert) a.set_value(cert->subject());
        break;
    case CKA_START_DATE:
        if (cert) a.set_date(cert->not_before().tag, cert->not_before().text);
        break;
    case CKA_END_DATE:
        if (cert) a.set_date(cert->not_after().tag, cert->not_after().text);
        break;
    case CKA_PUBLIC_KEY_INFO:
        if (cert) {
            a.set_value(cert->subject_public_key_info());
        } else if (auto spki = container_spki(key)) {
            a.set_value(*spki);
        }
        break;
    case CKA_ID:
        if (auto id = key_id(key, parse)) a.set_value(std::move(*id));
        break;
    default: break;
    }
    if (!a.has_value()) a.set_value({});
}

} // namespace

Ret<P11Attribute, P11Error> key_attribute(CK_ATTRIBUTE_TYPE type, const CryptoKey& key,
                                          const CertificateParse& parse) {
    P11Attribute attr(type);
    OG_FUNC(log::PKCS11, attr, key);
    P11Attribute a(type);
    const Kind kind = kind_of(key);
    const bool secret = kind == Kind::SECRET, pub = kind == Kind::PUBLIC, priv = kind == Kind::PRIVATE;
    auto flag = [&](bool v) -> Ret<P11Attribute, P11Error> {
        a.set_bool(v ? CK_TRUE : CK_FALSE);
        return a;
    };

    switch (type) {
    case CKA_TRUSTED:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_WRAP_WITH_TRUSTED: return flag(false);
    // Reported for every card-held private or secret key, whatever its flags say: clients
    // then log in before each use, which every card accepts.
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_ALWAYS_AUTHENTICATE: return flag(!pub);
    case CKA_KEY_TYPE: a.set_ulong(mw_alg_to_ck_key_type(key.alg_info())); return a;
    case CKA_ALLOWED_MECHANISMS: a.set_ulong_array(allowed_mechanisms(key, key.alg_info())); return a;
    case CKA_ENCRYPT:
        if (priv) return invalid_type();
        return flag(usage(key.alg_info(), USAGE_ENCRYPT));
    case CKA_DECRYPT:
        if (pub) return invalid_type();
        return flag(usage(key.alg_info(), USAGE_ENCRYPT));
    case CKA_WRAP:
    case CKA_UNWRAP: return flag(usage(key.alg_info(), USAGE_ENCRYPT));
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
        if (!priv) return invalid_type();
        return flag(usage(key.alg_info(), USAGE_SIGN));
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
        if (priv) return invalid_type();
        return flag(usage(key.alg_info(), USAGE_SIGN));
    case CKA_DERIVE: return flag(usage(key.alg_info(), USAGE_WRAP));
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_KEY_GEN_MECHANISM:
        if (secret && type != CKA_KEY_GEN_MECHANISM) return invalid_type();
        return a;  // never revealed, or not known
    case CKA_WRAP_TEMPLATE:
    case CKA_UNWRAP_TEMPLATE: a.set_value({}); return a;
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_EC_PARAMS:
    case CKA_EC_POINT:
        if (secret) return invalid_type();
        public_material(type, key, a);
        return a;
    case CKA_ID:
        if (secret) {
            a.set_string(key.uuid());
            return a;
        }
        certificate_based(type, key, parse, a);
        return a;
    case CKA_SUBJECT:
    case CKA_START_DATE:
    case CKA_END_DATE:
    case CKA_PUBLIC_KEY_INFO:
        if (secret) return invalid_type();
        certificate_based(type, key, parse, a);
        return a;
    default: return invalid_type();
    }
}

} // namespace og::p11
