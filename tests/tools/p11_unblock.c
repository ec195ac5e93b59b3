/*
 * Unblocks a token's user PIN with the module's vendor unblock calls, which pkcs11-tool
 * cannot make: C_Initialize, a read-write public session on the slot,
 * C_VerifyUnblockPINInit with the unblock mechanism and C_VerifyUnblockPIN with the new
 * PIN and the PUK (both reached by name), then C_Finalize.
 *
 *   og_p11_unblock MODULE SLOT NEW_PIN PUK
 *
 * Prints "unblock rv=0x<CK_RV of C_VerifyUnblockPIN>" and exits 0 when that is CKR_OK,
 * 1 for another answer, 3 for a bad command line, a module that does not load or a
 * step before the unblock that fails.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "p11/pkcs11.h"
#include "p11/pkcs11_ext.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s MODULE SLOT NEW_PIN PUK\n", argv[0]);
        return 3;
    }
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 3;
    }
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    CK_C_VerifyUnblockPINInit unblock_init = (CK_C_VerifyUnblockPINInit)dlsym(module, "C_VerifyUnblockPINInit");
    CK_C_VerifyUnblockPIN unblock = (CK_C_VerifyUnblockPIN)dlsym(module, "C_VerifyUnblockPIN");
    CK_FUNCTION_LIST_PTR f = NULL;
    if (!get || !unblock_init || !unblock || get(&f) != CKR_OK) {
        fprintf(stderr, "the module lacks an entry point\n");
        return 3;
    }
    CK_RV rv = f->C_Initialize(NULL);
    if (rv != CKR_OK) {
        fprintf(stderr, "C_Initialize rv=0x%lx\n", rv);
        return 3;
    }
    CK_SESSION_HANDLE s = 0;
    rv = f->C_OpenSession(strtoul(argv[2], NULL, 10), CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s);
    if (rv != CKR_OK) {
        fprintf(stderr, "C_OpenSession rv=0x%lx\n", rv);
        f->C_Finalize(NULL);
        return 3;
    }
    CK_MECHANISM mech = {CKM_VENDOR_UNBLOCK_PIN, NULL, 0};
    rv = unblock_init(s, &mech, 0);
    if (rv != CKR_OK) {
        fprintf(stderr, "C_VerifyUnblockPINInit rv=0x%lx\n", rv);
        f->C_Finalize(NULL);
        return 3;
    }
    rv = unblock(s, (CK_UTF8CHAR_PTR)argv[3], strlen(argv[3]), (CK_UTF8CHAR_PTR)argv[4], strlen(argv[4]));
    printf("unblock rv=0x%lx\n", rv);
    f->C_Finalize(NULL);
    return rv == CKR_OK ? 0 : 1;
}
