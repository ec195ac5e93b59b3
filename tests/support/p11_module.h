#pragma once
// Loads the built module once per process and reaches it only through its function
// list (and the two vendor entry points by name).

#include <dlfcn.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <string>

#include "p11/pkcs11.h"
#include "p11/pkcs11_ext.h"

namespace og::p11test {

inline const char* module_path() { return OG_BUILD_DIR "/libtessarine-pkcs11.so"; }

inline void* module_handle() {
    static void* handle = dlopen(module_path(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}

inline CK_FUNCTION_LIST* functions() {
    static CK_FUNCTION_LIST* list = [] {
        CK_FUNCTION_LIST* fl = nullptr;
        void* h = module_handle();
        if (!h) return fl;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
        if (get && get(&fl) != CKR_OK) fl = nullptr;
        return fl;
    }();
    return list;
}

// Every test starts and ends with the module not initialised.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(module_handle(), nullptr) << dlerror();
        f = functions();
        ASSERT_NE(f, nullptr);
        CK_INFO info;
        ASSERT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << "a previous test left the module initialised";
    }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
    }
    CK_FUNCTION_LIST* f = nullptr;
};

// Application mutexes that count what the module does with them.
struct AppMutexes {
    static inline int created = 0, destroyed = 0, locked = 0, unlocked = 0;
    static inline int fail_create_at = 0;  // the n-th CreateMutex fails (0: none)
    static inline CK_RV lock_result = CKR_OK;
    static void reset() {
        created = destroyed = locked = unlocked = 0;
        fail_create_at = 0;
        lock_result = CKR_OK;
    }
    static CK_RV create(CK_VOID_PTR_PTR pp) {
        if (fail_create_at && created + 1 == fail_create_at) {
            fail_create_at = 0;
            return CKR_HOST_MEMORY;
        }
        *pp = new int(++created);
        return CKR_OK;
    }
    static CK_RV destroy(CK_VOID_PTR p) {
        delete static_cast<int*>(p);
        ++destroyed;
        return CKR_OK;
    }
    static CK_RV lock(CK_VOID_PTR) {
        ++locked;
        return lock_result;
    }
    static CK_RV unlock(CK_VOID_PTR) {
        ++unlocked;
        return CKR_OK;
    }
    static CK_C_INITIALIZE_ARGS args() { return {create, destroy, lock, unlock, 0, nullptr}; }
};


} // namespace og::p11test
