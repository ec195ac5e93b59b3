// Slot, token and mechanism queries; token initialisation and PIN entry points.

#include <set>

#include "p11/entry.h"
#include "p11/p11_util.h"

using namespace og::p11;
using og::log::impl::masked;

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
        const auto types = listed_mechanism_types(*token);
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
        if (!listed_mechanism_types(*token).contains(type)) return CKR_MECHANISM_INVALID;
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

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
    // Refused before the log scope: these two write no log line.
    if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pLabel) return CKR_ARGUMENTS_BAD;
    const og::Bytes label(pLabel, pLabel + 32);
    return OG_P11_ENTRY("slotID={},og::log::impl::masked={},og::log::impl::masked={},", slotID, masked, masked) {
        auto slot = app()->slot(slotID);
        if (!slot) return CKR_SLOT_ID_INVALID;
        if (pin_too_long(pPin, ulPinLen)) return CKR_PIN_LEN_RANGE;
        std::optional<og::Bytes> pin;
        if (pPin) pin = og::Bytes(pPin, pPin + ulPinLen);
        return slot->init_token(pin, label);
    });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},", hSession, masked) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        auto info = session->info();
        if (!info) return info.error().rv();
        if (info->state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
        if (pin_too_long(pPin, ulPinLen)) return CKR_PIN_LEN_RANGE;
        const og::Bytes pin = pPin ? og::Bytes(pPin, pPin + ulPinLen) : og::Bytes{};
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->init_pin(pin);
    });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
    return OG_P11_ENTRY("hSession={},og::log::impl::masked={},og::log::impl::masked={},", hSession, masked, masked) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto session = find_session(hSession);
        if (!session) return CKR_SESSION_HANDLE_INVALID;
        if (session->state() == P11Session::State::READ_ONLY) return CKR_SESSION_READ_ONLY;
        if (pin_too_long(pOldPin, ulOldLen) || pin_too_long(pNewPin, ulNewLen)) return CKR_PIN_LEN_RANGE;
        const og::Bytes old_pin = pOldPin ? og::Bytes(pOldPin, pOldPin + ulOldLen) : og::Bytes{};
        const og::Bytes new_pin = pNewPin ? og::Bytes(pNewPin, pNewPin + ulNewLen) : og::Bytes{};
        auto slot = session->slot().lock();
        if (!slot) return CKR_DEVICE_REMOVED;
        return slot->change_pin(old_pin, new_pin);
    });
}

} // extern "C"
