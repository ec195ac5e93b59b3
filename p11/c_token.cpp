// Slot, token and mechanism queries; token initialisation and PIN entry points.

#include <set>

#include "p11/entry.h"
#include "p11/p11_util.h"

using namespace og::p11;

extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    const OutList<CK_SLOT_ID> list{"pSlotList", pSlotList, pulCount};
    const OutLength count{"pulCount", pulCount, pSlotList != nullptr};
    return OG_P11_ENTRY_OUT(outputs(list, count), "tokenPresent={},pSlotList={},pulCount={},", tokenPresent, list,
                            count) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        app()->reload_slots({.force = false});
        auto ids = app()->slots({.token_present = tokenPresent != 0});
        return list_output(ids, pSlotList, pulCount);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    const OutRecord<CK_SLOT_INFO> out{"pInfo", pInfo};
    return OG_P11_ENTRY_OUT(outputs(out), "slotID={},pInfo={},", slotID, out) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        auto info = slot->info();
        if (!info) return info.error().rv();
        *pInfo = *info;
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    const OutRecord<CK_TOKEN_INFO> out{"pInfo", pInfo};
    return OG_P11_ENTRY_OUT(outputs(out), "slotID={},pInfo={},", slotID, out) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        auto info = slot->token_info();
        if (!info) return info.error().rv();
        *pInfo = *info;
        return CKR_OK;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
    const OutList<CK_MECHANISM_TYPE> list{"pMechanismList", pMechanismList, pulCount};
    const OutLength count{"pulCount", pulCount, pMechanismList != nullptr};
    return OG_P11_ENTRY_OUT(outputs(list, count), "slotID={},pMechanismList={},pulCount={},", slotID, list,
                            count) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pulCount) return CKR_ARGUMENTS_BAD;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        auto [lock, token] = slot->token();
        if (!token) return CKR_DEVICE_REMOVED;
        std::set<CK_MECHANISM_TYPE> types;
        for (const auto& m : token->info().mechanisms) types.merge(mw_params_to_ck_mechs(m));
        return list_output(std::vector<CK_MECHANISM_TYPE>(types.begin(), types.end()), pMechanismList, pulCount);
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    const OutRecord<CK_MECHANISM_INFO> out{"pInfo", pInfo};
    return OG_P11_ENTRY_OUT(outputs(out), "slotID={},type={},pInfo={},", slotID, type, out) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        auto [lock, token] = slot->token();
        if (!token) return CKR_TOKEN_NOT_PRESENT;
        // Standard clients read the flags as everything the token does with the
        // mechanism: the union over every token mechanism that lists the type.
        std::optional<CK_MECHANISM_INFO> result;
        for (const auto& m : token->info().mechanisms) {
            if (!mw_params_to_ck_mechs(m).contains(type)) continue;
            CK_MECHANISM_INFO one = ck_mech_info_for(m, type);
            if (!result) {
                result = one;
                continue;
            }
            result->flags |= one.flags;
            result->ulMinKeySize = std::min(result->ulMinKeySize, one.ulMinKeySize);
            result->ulMaxKeySize = std::max(result->ulMaxKeySize, one.ulMaxKeySize);
        }
        if (!result) return CKR_MECHANISM_INVALID;
        *pInfo = *result;
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
    const OutValue<CK_SLOT_ID> slot{"pSlot", pSlot};
    return OG_P11_ENTRY_OUT(outputs(slot), "flags={},pSlot={},pReserved={},", flags, slot, raw(pReserved)) {
        if (!pSlot) return CKR_ARGUMENTS_BAD;
        if (pReserved) return CKR_ARGUMENTS_BAD;
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) {
    return OG_P11_NOT_YET("slotID={},og::log::impl::masked={},", slotID, og::log::impl::masked);
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},og::log::impl::masked={},", hSession, og::log::impl::masked);
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
    return OG_P11_NOT_YET("hSession={},og::log::impl::masked={},og::log::impl::masked={},", hSession,
                          og::log::impl::masked, og::log::impl::masked);
}

} // extern "C"
