/*
 * Answers PKCS#11 attribute queries for one token object and applies the single change it allows.
 * attribute first tries the attributes shared by every object, then hands certificates and keys to
 * their own handlers, which share one cached certificate parse. matches compares an object's
 * current answer with a template attribute, which is the test for a search. set_attribute accepts
 * only CKA_ID and renames the container that holds the object.
 */
#include "p11/p11object.h"

#include <algorithm>

#include "common/logging.h"
#include "middleware/crypto/x509_min.h"
#include "p11/p11_util.h"

namespace og::p11 {

namespace {

P11Error invalid_type() { return P11Error(CKR_ATTRIBUTE_TYPE_INVALID, ""); }

// Role id 0 is the EVERYONE role, so an object that this role may read has CKA_PRIVATE false.
bool readable_by_everyone(const Object& o) {
    auto roles = o.allowed_roles(Object::Action::READ);
    return std::any_of(roles.begin(), roles.end(), [](const Role& r) { return r.id() == 0; });
}

// Private and secret keys and the roles that hold a credential keep their contents to
// themselves; only the EVERYONE role's empty contents may be shown.
bool contents_are_secret(const ObjectVariant& v) {
    // Both kinds of secret key, and every role other than id 0, hide CKA_VALUE.
    if (std::holds_alternative<PrivateKey>(v) || std::holds_alternative<SymmetricKey>(v)) return true;
    if (const auto* role = std::get_if<Role>(&v)) return role->id() != 0;
    return false;
}

// CKA_CLASS to CKA_DESTROYABLE: the same rule for every kind. Empty when the type is not one of them.
std::optional<Ret<P11Attribute, P11Error>> common_attribute(CK_ATTRIBUTE_TYPE type, const ObjectVariant& v,
                                                            CK_OBJECT_CLASS cls) {
    const Object& o = as_Object(v);
    P11Attribute a(type);
    auto contents_length = [&]() -> std::optional<size_t> {
        auto c = o.contents();
        if (!c) return std::nullopt;
        return c->size();
    };
    switch (type) {
    case CKA_CLASS: a.set_ulong(cls); break;
    case CKA_TOKEN: a.set_bool(CK_TRUE); break;
    case CKA_PRIVATE: a.set_bool(readable_by_everyone(o) ? CK_FALSE : CK_TRUE); break;
    case CKA_LABEL: a.set_string(o.label()); break;
    case CKA_APPLICATION: a.set_string("PIV"); break;
    case CKA_VALUE: {
        // Leaving the attribute without value makes copy_to answer CKR_ATTRIBUTE_SENSITIVE for
        // secret contents.
        if (contents_are_secret(v)) break;
        auto c = o.contents();
        // An object whose contents cannot be read reports the attribute as unsupported, which
        // differs from a secret one.
        if (!c) return Ret<P11Attribute, P11Error>(P11Error(CKR_FUNCTION_NOT_SUPPORTED, ""));
        a.set_value(std::move(*c));
        break;
    }
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN: {
        auto n = contents_length();
        if (!n) return Ret<P11Attribute, P11Error>(P11Error(CKR_FUNCTION_NOT_SUPPORTED, ""));
        // Both attributes come from the length of the contents: 32 bytes gives CKA_VALUE_LEN 32
        // and CKA_VALUE_BITS 256.
        a.set_ulong(type == CKA_VALUE_BITS ? *n * 8 : *n);
        break;
    }
    case CKA_MODIFIABLE: a.set_bool(CK_TRUE); break;
    case CKA_COPYABLE: a.set_bool(CK_FALSE); break;
    case CKA_DESTROYABLE: a.set_bool(CK_TRUE); break;
    // An empty result, unlike an error, tells the caller to try the handler for the object's own
    // kind.
    default: return std::nullopt;
    }
    return Ret<P11Attribute, P11Error>(std::move(a));
}

Ret<Slot> container_of(const ObjectVariant& v) {
    if (const auto* s = std::get_if<Slot>(&v)) return *s;
    if (const auto* c = std::get_if<Certificate>(&v)) return c->slot();
    if (const auto* k = std::get_if<PublicKey>(&v)) return k->slot();
    if (const auto* k = std::get_if<PrivateKey>(&v)) return k->slot();
    if (const auto* k = std::get_if<SymmetricKey>(&v)) return k->slot();
    // Roles and other kinds have no container; set_attribute turns this code into
    // CKR_ATTRIBUTE_READ_ONLY.
    return Error(Error::Code::ACCESS_DENIED, "");
}

} // namespace

std::shared_ptr<const crypto::X509Certificate> CertificateParse::of(const Bytes& der) const {
    std::lock_guard lock(mutex_);
    // The parse is redone only when the DER bytes differ from the last ones, and the lock lets
    // concurrent queries share the cached result.
    if (!parsed_ || der_ != der) {
        parsed_ = std::make_shared<const crypto::X509Certificate>(der);
        der_ = der;
    }
    return parsed_;
}

P11Object::P11Object(ObjectVariant object)
    : object_(std::move(object)), object_class_(mw_type_to_ck_class(as_Object(*object_).type())) {}

Ret<P11Attribute, P11Error> P11Object::attribute(CK_ATTRIBUTE_TYPE type) const {
    P11Attribute attr(type);
    OG_FUNC(log::PKCS11, attr);
    if (!object_) return P11Error(CKR_FUNCTION_NOT_SUPPORTED, "");
    // The common attributes are checked first, so the certificate and key handlers never receive
    // those types.
    if (auto common = common_attribute(type, *object_, object_class_)) return std::move(*common);
    if (const auto* c = std::get_if<Certificate>(&*object_)) return cert_attribute(type, *c, parse_);
    if (const auto* k = std::get_if<PublicKey>(&*object_)) return key_attribute(type, *k, parse_);
    if (const auto* k = std::get_if<PrivateKey>(&*object_)) return key_attribute(type, *k, parse_);
    if (const auto* k = std::get_if<SymmetricKey>(&*object_)) return key_attribute(type, *k, parse_);
    // Beyond the common attributes a role answers only CKA_KEY_TYPE, and with a fixed value.
    if (std::holds_alternative<Role>(*object_) && type == CKA_KEY_TYPE) {
        attr.set_ulong(0x10);
        return attr;
    }
    return invalid_type();
}

bool P11Object::matches(const P11Attribute& attr) const {
    auto mine = attribute(attr.type());
    // An error answer never matches, and two attributes that both lack a value compare equal.
    return mine && *mine == attr;
}

P11Error P11Object::set_attribute(const P11Attribute& attr) const {
    if (attr.type() != CKA_ID || !object_) return P11Error(CKR_ATTRIBUTE_READ_ONLY, "");
    // A CKA_ID that names no container returns its error unchanged.
    auto label = container_label_of_id(attr);
    if (!label) return label.error();
    auto container = container_of(*object_);
    if (!container)
        return P11Error(container.code() == Error::Code::ACCESS_DENIED ? CKR_ATTRIBUTE_READ_ONLY : CKR_DEVICE_ERROR, "");
    auto r = container->set_label(*label);
    if (!r) return P11Error(r.error());
    // CKR_OK maps to code OK, which callers read as success.
    return P11Error(CKR_OK, "");
}

} // namespace og::p11
