#pragma once
// Loads the built module once per process and reaches it only through its function
// list (and the two vendor entry points by name).

#include <dlfcn.h>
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

} // namespace og::p11test
