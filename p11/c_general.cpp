// Module lifecycle: C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList.

#include "authcache/authcache.h"
#include "common/log_sink.h"
#include "config/log_settings.h"
#include "p11/entry.h"

using namespace og::p11;

namespace {

#define OG_LIST_ENTRY(name, params) name,
CK_FUNCTION_LIST function_list = {{CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR}, OG_CK_FUNCTIONS(OG_LIST_ENTRY)};
#undef OG_LIST_ENTRY

bool bad_init_args(const CK_C_INITIALIZE_ARGS& a) {
    if (a.pReserved) return true;
    const bool all_set = a.CreateMutex && a.DestroyMutex && a.LockMutex && a.UnlockMutex;
    const bool none_set = !a.CreateMutex && !a.DestroyMutex && !a.LockMutex && !a.UnlockMutex;
    return !all_set && !none_set;
}

} // namespace

extern "C" {

CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    og::config::install_log_settings();
    og::log::reconfigure_logging(false, true);
    return OG_P11_ENTRY("") {
        if (app()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
        std::optional<CK_C_INITIALIZE_ARGS> args;
        if (pInitArgs) {
            args = *static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs);
            if (bad_init_args(*args)) return CKR_ARGUMENTS_BAD;
        }
        try {
            app_instance() = std::make_shared<P11App>(args);
            app_instance()->reload_slots({.force = true});
        } catch (...) {
            // A failed C_Initialize leaves the module uninitialised.
            app_instance().reset();
            throw;
        }
        return CKR_OK;
    });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return OG_P11_ENTRY("pReserved={},", raw(pReserved)) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (pReserved) return CKR_ARGUMENTS_BAD;
        app_instance().reset();
        // Every session ends here, and every login with it: what the logins left in the
        // process's credential cache goes too.
        og::authcache::ItemSpec everything;
        everything.cache = og::authcache::CacheType::IN_PROCESS;
        (void)og::authcache::erase_auth_data(everything);
        return CKR_OK;
    });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    const OutRecord<CK_INFO> info{"pInfo", pInfo};
    return OG_P11_ENTRY_OUT(outputs(info), "pInfo={},", info) {
        if (!app()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!pInfo) return CKR_ARGUMENTS_BAD;
        *pInfo = app()->info();
        return CKR_OK;
    });
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    return OG_P11_ENTRY("") {
        if (!ppFunctionList) return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &function_list;
        return CKR_OK;
    });
}

} // extern "C"
