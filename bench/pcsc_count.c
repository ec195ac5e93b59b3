/* A stand-in for libpcsclite.so.1 that counts a process's PC/SC calls by kind and passes
 * each one on to the real library. Put its directory first in LD_LIBRARY_PATH: a module
 * linked against pcsc-lite and one that loads it at run time (OpenSC's) both end up here.
 * At exit it appends one line to the file named by OG_PCSC_COUNT_FILE:
 *   begin=N end=N transmit=N status=N getstatuschange=N other=N
 * Benchmarks only; never linked into the module. */
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include <PCSC/winscard.h>

/* The real library is named by its full path, since its soname would resolve back to this library
   when this library's directory leads LD_LIBRARY_PATH. */
#define REAL_LIBRARY "/usr/lib/x86_64-linux-gnu/libpcsclite.so.1"

/* Code built with pcsc-lite's SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW macros refers to these
   data symbols directly, so they must be defined here; each holds its protocol and the structure's
   own size. */
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

/* KINDS equals the number of kinds, six, and sizes the counter array; each forwarded call adds to
   exactly one kind. */
enum { BEGIN, END, TRANSMIT, STATUS, GETSTATUSCHANGE, OTHER, KINDS };
/* Atomic because a module may call PC/SC from several threads at once; static storage starts every
   count at zero. */
static atomic_ulong counts[KINDS];

/* Opens the real library on first use and keeps its handle for the rest of the process. A missing
   library or symbol aborts, so callers use the returned pointer without a check. */
static void* real(const char* name) {
    static void* lib;
    if (!lib) lib = dlopen(REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* f = lib ? dlsym(lib, name) : NULL;
    if (!f) {
        fprintf(stderr, "pcsc_count: no %s in %s\n", name, REAL_LIBRARY);
        abort();
    }
    return f;
}

/* Defines an exported function with the real signature. It looks up the real function once, keeps
   it in a function-local static, counts the call under kind and returns the real result unchanged.
   params and args must list the same names in the same order, for example (SCARDHANDLE h) and (h). */
#define FORWARD(kind, name, params, args)                          \
    LONG name params {                                             \
        static LONG(*fn) params;                                   \
        if (!fn) fn = (LONG(*) params)real(#name);                 \
        atomic_fetch_add(&counts[kind], 1);                        \
        return fn args;                                            \
    }

FORWARD(OTHER, SCardEstablishContext, (DWORD s, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT c), (s, r1, r2, c))
FORWARD(OTHER, SCardReleaseContext, (SCARDCONTEXT c), (c))
FORWARD(OTHER, SCardIsValidContext, (SCARDCONTEXT c), (c))
FORWARD(OTHER, SCardConnect, (SCARDCONTEXT c, LPCSTR r, DWORD s, DWORD p, LPSCARDHANDLE h, LPDWORD ap),
        (c, r, s, p, h, ap))
FORWARD(OTHER, SCardReconnect, (SCARDHANDLE h, DWORD s, DWORD p, DWORD i, LPDWORD ap), (h, s, p, i, ap))
FORWARD(OTHER, SCardDisconnect, (SCARDHANDLE h, DWORD d), (h, d))
FORWARD(BEGIN, SCardBeginTransaction, (SCARDHANDLE h), (h))
FORWARD(END, SCardEndTransaction, (SCARDHANDLE h, DWORD d), (h, d))
FORWARD(STATUS, SCardStatus,
        (SCARDHANDLE h, LPSTR n, LPDWORD nl, LPDWORD st, LPDWORD p, LPBYTE atr, LPDWORD al),
        (h, n, nl, st, p, atr, al))
FORWARD(GETSTATUSCHANGE, SCardGetStatusChange, (SCARDCONTEXT c, DWORD t, SCARD_READERSTATE* rs, DWORD n),
        (c, t, rs, n))
FORWARD(OTHER, SCardControl, (SCARDHANDLE h, DWORD code, LPCVOID in, DWORD il, LPVOID out, DWORD ol, LPDWORD ret),
        (h, code, in, il, out, ol, ret))
FORWARD(TRANSMIT, SCardTransmit,
        (SCARDHANDLE h, const SCARD_IO_REQUEST* sp, LPCBYTE sb, DWORD sl, SCARD_IO_REQUEST* rp, LPBYTE rb,
         LPDWORD rl),
        (h, sp, sb, sl, rp, rb, rl))
FORWARD(OTHER, SCardListReaderGroups, (SCARDCONTEXT c, LPSTR g, LPDWORD l), (c, g, l))
FORWARD(OTHER, SCardListReaders, (SCARDCONTEXT c, LPCSTR g, LPSTR r, LPDWORD l), (c, g, r, l))
FORWARD(OTHER, SCardFreeMemory, (SCARDCONTEXT c, LPCVOID m), (c, m))
FORWARD(OTHER, SCardCancel, (SCARDCONTEXT c), (c))
FORWARD(OTHER, SCardGetAttrib, (SCARDHANDLE h, DWORD id, LPBYTE a, LPDWORD l), (h, id, a, l))
FORWARD(OTHER, SCardSetAttrib, (SCARDHANDLE h, DWORD id, LPCBYTE a, DWORD l), (h, id, a, l))

const char* pcsc_stringify_error(const LONG rc) {
    /* Not counted, since it only turns a return code into text. */
    static const char* (*fn)(LONG);
    if (!fn) fn = (const char* (*)(LONG))real("pcsc_stringify_error");
    return fn(rc);
}

/* Runs at normal exit or unload. Without OG_PCSC_COUNT_FILE, or when the file cannot be opened,
   nothing is written. Append mode lets one process per pkcs11-tool run each add a line to the same
   file. */
__attribute__((destructor)) static void report(void) {
    const char* path = getenv("OG_PCSC_COUNT_FILE");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "begin=%lu end=%lu transmit=%lu status=%lu getstatuschange=%lu other=%lu\n", counts[BEGIN],
            counts[END], counts[TRANSMIT], counts[STATUS], counts[GETSTATUSCHANGE], counts[OTHER]);
    fclose(f);
}
