#pragma once
// What an object handle stands for: the PKCS#11 face of one token object. Every
// attribute is computed from the token object when it is asked for; only the parse of a
// certificate is kept, for as long as its bytes stay the same.
// The one change it accepts is a new CKA_ID, which renames the object's key container.

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/ret.h"
#include "middleware/api/token_object.h"
#include "p11/p11attribute.h"
#include "p11/p11error.h"
#include "p11/pkcs11.h"

namespace og::crypto {
class X509Certificate;
}

namespace og::p11 {

// The parse of the certificate DER it was last given, kept while the same bytes come
// again: a listing asks a certificate, and the keys of its container, for several of
// its fields in turn.
class CertificateParse {
public:
    // Throws as the parse does, for bytes that are no certificate.
    std::shared_ptr<const crypto::X509Certificate> of(const Bytes& der) const;

private:
    mutable std::mutex mutex_;
    mutable Bytes der_;
    mutable std::shared_ptr<const crypto::X509Certificate> parsed_;
};

class P11Object {
public:
    explicit P11Object(ObjectVariant object);

    const std::optional<ObjectVariant>& object() const { return object_; }
    CK_OBJECT_CLASS object_class() const { return object_class_; }

    // The attribute's current answer; one without value is not available (secret or unknown).
    Ret<P11Attribute, P11Error> attribute(CK_ATTRIBUTE_TYPE type) const;
    // The object answers the attribute's type with an equal attribute.
    bool matches(const P11Attribute& attr) const;
    // CKR_OK, or why the attribute was not applied.
    P11Error set_attribute(const P11Attribute& attr) const;

private:
    std::optional<ObjectVariant> object_;
    CK_OBJECT_CLASS object_class_;
    CertificateParse parse_;  // of its own certificate, or of its key container's
};

// The answers of certificates and keys beyond the attributes common to every object.
Ret<P11Attribute, P11Error> cert_attribute(CK_ATTRIBUTE_TYPE type, const Certificate& cert,
                                           const CertificateParse& parse);
// The CKA_ID that a key container's label gives its certificate and keys: the label up to its
// first NUL, the end of the text a card stores. A CKA_ID in a template is binary and kept
// whole, and one holding a zero byte names no container, so an application finds an object
// by exactly the identifier it was shown; nothing for an empty label.
std::optional<Bytes> label_id(const Slot& slot);
Ret<P11Attribute, P11Error> key_attribute(CK_ATTRIBUTE_TYPE type, const CryptoKey& key,
                                          const CertificateParse& parse);

} // namespace og::p11

// "CKO_PRIVATE_KEY([Type::PRIVATE_KEY(id=.., uuid=..)])"; "[None]" without object.
template <>
struct fmt::formatter<og::p11::P11Object> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::p11::P11Object& o, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            fmt::format("{}({})", og::p11::cko_name(o.object_class()),
                        o.object() ? fmt::format("[{}]", *o.object()) : std::string("[None]")),
            ctx);
    }
};
