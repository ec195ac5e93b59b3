// Key management: key-pair generation on the card. Secret-key generation, wrapping,
// unwrapping and derivation check their arguments and are not offered.

#include "p11/entry.h"
#include "p11/p11_keys.h"
#include "p11/p11_util.h"
#include "p11/p11attribute.h"

using namespace og::p11;

namespace {

// The public template with its key type and the defaults of a generation that names
// no size or curve: RSA 2048, P-256.
void complete_public_template(P11Template& pub, CK_KEY_TYPE key_type) {
    P11Attribute type(CKA_KEY_TYPE);
    type.set_ulong(key_type);
    pub.set(type);
    if (key_type == CKK_RSA && !pub.contains(CKA_MODULUS) && !pub.contains(CKA_MODULUS_BITS)) {
        P11Attribute bits(CKA_MODULUS_BITS);
        bits.set_ulong(2048);
        pub.set(bits);
    }
    if (key_type == CKK_EC && !pub.contains(CKA_EC_PARAMS)) {
        P11Attribute curve(CKA_EC_PARAMS);
        curve.set_value({0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07});
        pub.set(curve);
    }
}

} // namespace

extern "C" {
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
    const OutValue<CK_OBJECT_HANDLE> key{"phKey", phKey};
    return OG_P11_ENTRY_OUT(outputs(key), "hSession={},pMechanism={},tpl={},phKey={},", hSession, ptr(pMechanism),
                            attrs(pTemplate, ulCount), key) {
        if (!pMechanism || !pTemplate) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                        CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                        CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) {
    const OutValue<CK_OBJECT_HANDLE> pub_out{"phPublicKey", phPublicKey};
    const OutValue<CK_OBJECT_HANDLE> priv_out{"phPrivateKey", phPrivateKey};
    return OG_P11_ENTRY_OUT(outputs(pub_out, priv_out),
                            "hSession={},pMechanism={},pub_tpl={},priv_tpl={},phPublicKey={},phPrivateKey={},", hSession,
                            ptr(pMechanism), attrs(pPublicKeyTemplate, ulPublicKeyAttributeCount),
                            attrs(pPrivateKeyTemplate, ulPrivateKeyAttributeCount), pub_out, priv_out) {
        if (!pMechanism || !pPublicKeyTemplate || !pPrivateKeyTemplate || !phPublicKey || !phPrivateKey)
            return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (session->state() == P11Session::State::READ_ONLY) return CKR_SESSION_READ_ONLY;
        CK_KEY_TYPE key_type;
        switch (pMechanism->mechanism) {
        case CKM_RSA_PKCS_KEY_PAIR_GEN: key_type = CKK_RSA; break;
        case CKM_EC_KEY_PAIR_GEN: key_type = CKK_EC; break;
        default: return CKR_MECHANISM_INVALID;
        }
        P11Template pub(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        const P11Template priv(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        for (const P11Template* tpl : {static_cast<const P11Template*>(&pub), &priv})
            if (auto checked = check_template_values(*tpl); !checked) return checked.error().rv();
        if (!template_matches(priv, key_type, CKO_PRIVATE_KEY) || !template_matches(pub, key_type, CKO_PUBLIC_KEY))
            return CKR_TEMPLATE_INCONSISTENT;
        complete_public_template(pub, key_type);
        auto alg = template_to_algorithminfo(pub);
        if (!alg) return alg.error().rv();
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        auto handles = slot->generate_key_pair(*alg, pub);
        if (!handles) return handles.error().rv();
        *phPublicKey = handles->public_key;
        *phPrivateKey = handles->private_key;
        return CKR_OK;
    });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    const OutLength len{"pulWrappedKeyLen", pulWrappedKeyLen, pWrappedKey != nullptr};
    return OG_P11_ENTRY("hSession={},pMechanism={},hWrappingKey={},hKey={},pulWrappedKeyLen={},", hSession,
                        ptr(pMechanism), hWrappingKey, hKey, len) {
        if (!pMechanism || !pulWrappedKeyLen) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    const OutValue<CK_OBJECT_HANDLE> key{"phKey", phKey};
    return OG_P11_ENTRY("hSession={},pMechanism={},hUnwrappingKey={},ulWrappedKeyLen={},tpl={},phKey={},", hSession,
                        ptr(pMechanism), hUnwrappingKey, ulWrappedKeyLen, attrs(pTemplate, ulAttributeCount), key) {
        if (!pMechanism || !pWrappedKey || !pTemplate || !phKey) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    const OutValue<CK_OBJECT_HANDLE> key{"phKey", phKey};
    return OG_P11_ENTRY("hSession={},pMechanism={},hBaseKey={},tpl={},phKey={},", hSession, ptr(pMechanism),
                        hBaseKey, attrs(pTemplate, ulAttributeCount), key) {
        if (!pMechanism || !pTemplate || !phKey) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

} // extern "C"
