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
 *   login=PIN opens a read-write session on the first slot with a token and logs the
 *             user in
 *   keygen=KIND:ID  generates a key pair (KIND rsa2048 or p256) with that CKA_ID (hex)
 *   cert=FILE:ID    creates a certificate object of the DER file with that CKA_ID (hex)
 *   objects   prints one line per object of the session: its class, CKA_ID, label and
 *             value (a certificate's or data object's CKA_VALUE, a public key's modulus
 *             or point), so that two processes' views of a token compare line by line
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
static CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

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

static void open_session(void) {
    if (session != CK_INVALID_HANDLE) return;
    CK_SLOT_ID ids[16];
    CK_ULONG n = sizeof ids / sizeof ids[0];
    expect("C_GetSlotList(token present)", f->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    if (n == 0) {
        fprintf(stderr, "probe: no token\n");
        exit(2);
    }
    expect("C_OpenSession", f->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session), CKR_OK);
}

static void login(const char* pin) {
    open_session();
    expect("C_Login", f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin, strlen(pin)), CKR_OK);
}

/* Hex text to bytes; the length, or -1 for text that is no hex. */
static long unhex(const char* text, unsigned char* out, size_t room) {
    size_t len = strlen(text);
    if (len % 2 || len / 2 > room) return -1;
    for (size_t i = 0; i < len / 2; ++i) {
        unsigned v;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return -1;
        out[i] = (unsigned char)v;
    }
    return (long)(len / 2);
}

/* "KIND:HEX" into the kind and the bytes of the id. */
static CK_ULONG kind_and_id(const char* arg, char* kind, size_t kind_room, unsigned char* id, size_t id_room) {
    const char* colon = strrchr(arg, ':');
    long n = colon ? unhex(colon + 1, id, id_room) : -1;
    if (n <= 0 || (size_t)(colon - arg) >= kind_room) {
        fprintf(stderr, "probe: bad step argument %s\n", arg);
        exit(3);
    }
    memcpy(kind, arg, colon - arg);
    kind[colon - arg] = 0;
    return (CK_ULONG)n;
}

static void keygen(const char* arg) {
    char kind[16];
    unsigned char id[128];
    CK_ULONG id_len = kind_and_id(arg, kind, sizeof kind, id, sizeof id);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0}, ec = {CKM_EC_KEY_PAIR_GEN, NULL, 0};
    CK_ATTRIBUTE rsa_pub[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id, id_len}, {CKA_MODULUS_BITS, &bits, sizeof bits},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE ec_pub[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id, id_len}, {CKA_EC_PARAMS, p256, sizeof p256}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id, id_len}, {CKA_SIGN, &yes, sizeof yes}};
    CK_OBJECT_HANDLE pub_h, priv_h;
    open_session();
    if (!strcmp(kind, "rsa2048"))
        expect("C_GenerateKeyPair", f->C_GenerateKeyPair(session, &rsa, rsa_pub, 4, priv, 3, &pub_h, &priv_h), CKR_OK);
    else if (!strcmp(kind, "p256"))
        expect("C_GenerateKeyPair", f->C_GenerateKeyPair(session, &ec, ec_pub, 3, priv, 3, &pub_h, &priv_h), CKR_OK);
    else {
        fprintf(stderr, "probe: unknown key kind %s\n", kind);
        exit(3);
    }
}

static void import_certificate(const char* arg) {
    char path[512];
    unsigned char id[128], der[8192];
    CK_ULONG id_len = kind_and_id(arg, path, sizeof path, id, sizeof id);
    FILE* in = fopen(path, "rb");
    if (!in) {
        perror(path);
        exit(3);
    }
    size_t der_len = fread(der, 1, sizeof der, in);
    fclose(in);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, id, id_len}, {CKA_VALUE, der, der_len}};
    CK_OBJECT_HANDLE h;
    open_session();
    expect("C_CreateObject", f->C_CreateObject(session, tpl, 5, &h), CKR_OK);
}

/* Prints " name=" and the attribute as hex ("-" when the object has none). */
static void print_attribute(const char* name, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a = {type, NULL, 0};
    printf(" %s=", name);
    if (f->C_GetAttributeValue(session, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        printf("-");
        return;
    }
    unsigned char* v = malloc(a.ulValueLen + 1);
    a.pValue = v;
    expect("C_GetAttributeValue", f->C_GetAttributeValue(session, h, &a, 1), CKR_OK);
    for (CK_ULONG i = 0; i < a.ulValueLen; ++i) printf("%02x", v[i]);
    free(v);
}

static void print_objects(void) {
    CK_OBJECT_HANDLE hs[512];
    CK_ULONG n = 0;
    open_session();
    expect("C_FindObjectsInit", f->C_FindObjectsInit(session, NULL, 0), CKR_OK);
    expect("C_FindObjects", f->C_FindObjects(session, hs, 512, &n), CKR_OK);
    expect("C_FindObjectsFinal", f->C_FindObjectsFinal(session), CKR_OK);
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_OBJECT_CLASS cls = 0;
        CK_KEY_TYPE key_type = 0;
        CK_ATTRIBUTE a = {CKA_CLASS, &cls, sizeof cls}, k = {CKA_KEY_TYPE, &key_type, sizeof key_type};
        expect("C_GetAttributeValue(CKA_CLASS)", f->C_GetAttributeValue(session, hs[i], &a, 1), CKR_OK);
        printf("object class=%lu", (unsigned long)cls);
        print_attribute("id", hs[i], CKA_ID);
        print_attribute("label", hs[i], CKA_LABEL);
        if (cls == CKO_CERTIFICATE || cls == CKO_DATA) print_attribute("value", hs[i], CKA_VALUE);
        if (cls == CKO_PUBLIC_KEY && f->C_GetAttributeValue(session, hs[i], &k, 1) == CKR_OK)
            print_attribute("value", hs[i], key_type == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT);
        printf("\n");
    }
    fflush(stdout);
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
        session = CK_INVALID_HANDLE;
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
            session = CK_INVALID_HANDLE;
        } else if (!strcmp(step, "dlclose")) {
            dlclose(module);
            module = NULL;
            f = NULL;
        } else if (!strcmp(step, "fork")) {
            run_fork();
        } else if (!strcmp(step, "exit")) {
            exit(0);
        } else if (!strncmp(step, "login=", 6)) {
            login(step + 6);
        } else if (!strncmp(step, "keygen=", 7)) {
            keygen(step + 7);
        } else if (!strncmp(step, "cert=", 5)) {
            import_certificate(step + 5);
        } else if (!strcmp(step, "objects")) {
            print_objects();
        } else {
            fprintf(stderr, "probe: unknown step %s\n", step);
            return 3;
        }
    }
    exit(0);
}
