// Objects: search, attributes, creation and destruction; copying and sizing are not offered.
// Output buffers (handles, attribute values) never appear in an entry line.

#include "p11/entry.h"
#include "p11/p11attribute.h"

using namespace og::p11;

namespace {

// Session lookup followed by the read-only refusal of the calls that change the token.
CK_RV writable_session(CK_SESSION_HANDLE h, std::shared_ptr<P11Session>& out) {
    out = find_session(h);
    if (!out) return CKR_SESSION_HANDLE_INVALID;
    if (out->state() == P11Session::State::READ_ONLY) return CKR_SESSION_READ_ONLY;
    return CKR_OK;
}

} // namespace

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    const OutValue<CK_OBJECT_HANDLE> created_out{"phObject", phObject};
    return OG_P11_ENTRY_OUT(outputs(created_out), "hSession={},pTemplate={},ulCount={},phObject={},", hSession,
                            ptr(pTemplate), ulCount, created_out) {
        if (!pTemplate || !phObject) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::shared_ptr<P11Session> session;
        if (CK_RV rv = writable_session(hSession, session); rv != CKR_OK) return rv;
        if (!session->slot().lock()) return CKR_DEVICE_REMOVED;
        P11Template tpl(pTemplate, ulCount);
        if (auto checked = check_template_values(tpl); !checked) return checked.error().rv();
        const auto* cls = tpl.find(CKA_CLASS);
        if (!cls) return CKR_TEMPLATE_INCOMPLETE;
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        og::Ret<CK_OBJECT_HANDLE, og::P11Error> created = og::P11Error(CKR_FUNCTION_FAILED, "");
        switch (cls->get_ulong()) {
        case CKO_CERTIFICATE: created = slot->import_certificate(tpl); break;
        case CKO_PRIVATE_KEY: created = slot->import_private_key(tpl); break;
        default: return CKR_FUNCTION_FAILED;
        }
        if (!created) return created.error().rv();
        *phObject = *created;
        return CKR_OK;
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phNewObject) {
    return OG_P11_ENTRY("hSession={},hObject={},tpl={},phNewObject={},", hSession, hObject, attrs(pTemplate, ulCount),
                        raw(phNewObject)) {
        if (!pTemplate || !phNewObject) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return OG_P11_ENTRY("hSession={},hObject={},", hSession, hObject) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::shared_ptr<P11Session> session;
        if (CK_RV rv = writable_session(hSession, session); rv != CKR_OK) return rv;
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->destroy_object(hObject).rv();
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    return OG_P11_ENTRY("hSession={},hObject={},pulSize={},", hSession, hObject, raw(pulSize)) {
        if (!pulSize) return CKR_ARGUMENTS_BAD;
        return unsupported_on_session(hSession, CKR_FUNCTION_NOT_SUPPORTED);
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    return OG_P11_ENTRY("hSession={},hObject={},tpl={},", hSession, hObject, attr_request(pTemplate, ulCount)) {
        if (!pTemplate) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto object = session->object(hObject);
        if (!object) return CKR_OBJECT_HANDLE_INVALID;
        // Every entry is answered; the last failure is the call's answer.
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            auto& entry = pTemplate[i];
            auto answer = object->attribute(entry.type);
            if (!answer) {
                entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = answer.error().rv();
                continue;
            }
            if (CK_RV rv = answer->copy_to(entry); rv != CKR_OK) result = rv;
        }
        return result;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    return OG_P11_ENTRY("hSession={},hObject={},tpl={},", hSession, hObject, attrs(pTemplate, ulCount)) {
        if (!pTemplate) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        // A read-only session changes nothing on the token, a key container's name included.
        std::shared_ptr<P11Session> session;
        if (CK_RV rv = writable_session(hSession, session); rv != CKR_OK) return rv;
        auto object = session->object(hObject);
        if (!object) return CKR_OBJECT_HANDLE_INVALID;
        if (auto checked = check_template_values(P11Template(pTemplate, ulCount)); !checked)
            return checked.error().rv();
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            P11Attribute attr(pTemplate[i]);
            auto err = object->set_attribute(attr);
            if (err.rv() == CKR_OK) continue;
            OG_LOG(og::log::PKCS11, L_ERROR, "Error setting attribute {}: {}", attr, err);
            result = err.rv();
        }
        return result;
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    return OG_P11_ENTRY("hSession={},tpl={},", hSession, attrs(pTemplate, ulCount)) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        return session->find_objects_init(pTemplate, ulCount);
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
    return OG_P11_ENTRY("hSession={},phObject={},ulMaxObjectCount={},pulObjectCount={},", hSession, raw(phObject),
                        ulMaxObjectCount, raw(pulObjectCount)) {
        if (!phObject || !pulObjectCount) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        return session->find_objects(phObject, ulMaxObjectCount, pulObjectCount);
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return OG_P11_ENTRY("hSession={},", hSession) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        return session->find_objects_final();
    });
}

} // extern "C"
