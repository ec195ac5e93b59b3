// The attributes of a certificate object beyond the common ones, from its DER
// encoding (parsed once while it stays the same, and only for the fields that need it)
// and the objects of its key container.

#include "common/logging.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/x509_min.h"
#include "p11/p11_x509.h"
#include "p11/p11object.h"

namespace og::p11 {

std::optional<Bytes> label_id(const Slot& slot) {
    auto label = slot.label();
    label = label.substr(0, label.find('\0'));
    if (label.empty()) return std::nullopt;
    return Bytes(label.begin(), label.end());
}

namespace {

// Container label, else subject key identifier (as OCTET STRING), else the public
// key's UUID, else the certificate's SHA-1: keys of the container follow the same order.
template <typename View>
Bytes certificate_id(const Certificate& cert, View&& view, const Bytes& der) {
    if (auto slot = cert.slot())
        if (auto id = label_id(*slot)) return *id;
    if (view().subject_key_id()) return der_octet_string(*view().subject_key_id());
    if (auto pub = cert.public_key()) {
        auto uuid = pub->uuid();
        return Bytes(uuid.begin(), uuid.end());
    }
    return crypto::digest(crypto::Hash::SHA_1, der);
}

} // namespace

Ret<P11Attribute, P11Error> cert_attribute(CK_ATTRIBUTE_TYPE type, const Certificate& cert,
                                           const CertificateParse& parse) {
    CK_ATTRIBUTE_TYPE attr_type = type;
    OG_FUNC(log::PKCS11, attr_type, cert);
    P11Attribute a(type);
    auto der = cert.contents();
    if (!der) return a;
    std::shared_ptr<const crypto::X509Certificate> parsed;
    auto view = [&]() -> const crypto::X509Certificate& {
        if (!parsed) parsed = parse.of(*der);
        return *parsed;
    };
    switch (type) {
    case CKA_CERTIFICATE_TYPE: a.set_ulong(CKC_X_509); break;
    case CKA_ISSUER: a.set_value(view().issuer()); break;
    case CKA_SERIAL_NUMBER: a.set_value(view().serial()); break;
    case CKA_TRUSTED: a.set_bool(CK_TRUE); break;
    case CKA_CERTIFICATE_CATEGORY:
        a.set_ulong(cert.private_key() ? CK_CERTIFICATE_CATEGORY_TOKEN_USER
                    : view().is_ca()       ? CK_CERTIFICATE_CATEGORY_AUTHORITY
                                       : CK_CERTIFICATE_CATEGORY_OTHER_ENTITY);
        break;
    case CKA_JAVA_MIDP_SECURITY_DOMAIN: a.set_ulong(0); break;
    case CKA_URL: a.set_value({}); break;
    case CKA_HASH_OF_SUBJECT_PUBLIC_KEY:
        if (auto pub = cert.public_key())
            if (auto spki = pub->contents()) a.set_value(crypto::digest(crypto::Hash::SHA_256, *spki));
        break;
    case CKA_HASH_OF_ISSUER_PUBLIC_KEY: a.set_value({}); break;
    case CKA_NAME_HASH_ALGORITHM: a.set_ulong(CKM_SHA256); break;
    case CKA_CHECK_VALUE: {
        auto sha1 = crypto::digest(crypto::Hash::SHA_1, *der);
        a.set_value(Bytes(sha1.begin(), sha1.begin() + 3));
        break;
    }
    case CKA_SUBJECT: a.set_value(view().subject()); break;
    case CKA_ID: a.set_value(certificate_id(cert, view, *der)); break;
    case CKA_START_DATE: a.set_date(view().not_before().tag, view().not_before().text); break;
    case CKA_END_DATE: a.set_date(view().not_after().tag, view().not_after().text); break;
    case CKA_PUBLIC_KEY_INFO:
        if (auto pub = cert.public_key()) {
            auto spki = pub->contents();
            a.set_value(spki ? *spki : Bytes{});
        }
        break;
    default: return P11Error(CKR_ATTRIBUTE_TYPE_INVALID, "");
    }
    return a;
}

} // namespace og::p11
