/*
 * A small PKCS#11 application for the process-level tests: it loads a module with
 * dlopen, reaches it only through C_GetFunctionList, and runs the steps named on its
 * command line in order. Tests start it as a child process and check how it ends.
 *
 *   og_p11_probe MODULE STEP...
 *
 * Steps:
 *   init      C_Initialize(NULL), which must answer CKR_OK
 *   list      C_GetSlotList twice (count, then ids) and C_GetSlotInfo of every slot;
 *             before init (or in a forked child before its own init) the answer must
 *             be CKR_CRYPTOKI_NOT_INITIALIZED
 *   final     C_Finalize(NULL), which must answer CKR_OK
 *   dlclose   unloads the module; no step may use it afterwards
 *   fork      the child goes on with the remaining steps and starts uninitialised;
 *             the parent waits for it, prints "child <pid> status <status>", and when
 *             the child ended cleanly and the parent is initialised, lists the slots
 *             again and finalises (the child must not have disturbed it)
 *   exit      exit(0) at once (also the end of the step list)
 *
 * Exit status: 0 when every step answered as expected; 2 for a wrong answer; 3 for a
 * bad command line or a module that does not load; 4 when a forked child did not end
 * with status 0.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "p11/pkcs11.h"

static CK_FUNCTION_LIST_PTR f;
static void* module;
static int initialised;

static void expect(const char* what, CK_RV got, CK_RV want) {
    if (got == want) return;
    fprintf(stderr, "probe %d: %s answered 0x%lx, expected 0x%lx\n", (int)getpid(), what, got, want);
    exit(2);
}

static void list_slots(void) {
    CK_RV want = initialised ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_ULONG n = 0;
    expect("C_GetSlotList(count)", f->C_GetSlotList(CK_FALSE, NULL, &n), want);
    if (!initialised) return;
    CK_SLOT_ID ids[16];
    CK_ULONG m = sizeof ids / sizeof ids[0];
    expect("C_GetSlotList(ids)", f->C_GetSlotList(CK_FALSE, ids, &m), CKR_OK);
    for (CK_ULONG i = 0; i < m; ++i) {
        CK_SLOT_INFO info;
        expect("C_GetSlotInfo", f->C_GetSlotInfo(ids[i], &info), CKR_OK);
    }
}

static void run_fork(void) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(3);
    }
    if (pid == 0) {
        /* The child has none of the parent's module state: it must initialise first. */
        initialised = 0;
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    printf("child %d status %d\n", (int)pid, status);
    fflush(stdout);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (WIFSIGNALED(status)) fprintf(stderr, "probe: child %d died of signal %d\n", (int)pid, WTERMSIG(status));
        exit(4);
    }
    if (initialised) {
        list_slots();
        expect("C_Finalize", f->C_Finalize(NULL), CKR_OK);
    }
    exit(0);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE STEP...\n", argv[0]);
        return 3;
    }
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "probe: %s\n", dlerror());
        return 3;
    }
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
    if (!get || get(&f) != CKR_OK || !f) {
        fprintf(stderr, "probe: no function list\n");
        return 3;
    }
    for (int i = 2; i < argc; ++i) {
        const char* step = argv[i];
        if (!strcmp(step, "init")) {
            expect("C_Initialize", f->C_Initialize(NULL), CKR_OK);
            initialised = 1;
        } else if (!strcmp(step, "list")) {
            list_slots();
        } else if (!strcmp(step, "final")) {
            expect("C_Finalize", f->C_Finalize(NULL), CKR_OK);
            initialised = 0;
        } else if (!strcmp(step, "dlclose")) {
            dlclose(module);
            module = NULL;
            f = NULL;
        } else if (!strcmp(step, "fork")) {
            run_fork();
        } else if (!strcmp(step, "exit")) {
            exit(0);
        } else {
            fprintf(stderr, "probe: unknown step %s\n", step);
            return 3;
        }
    }
    exit(0);
}
