// What an oversized input costs the host: 100 MB handed to a single-part operation whose
// mechanism takes no more than one key block (CKM_ECDSA, CKM_RSA_PKCS_PSS, CKM_RSA_PKCS and
// CKM_RSA_X_509 signing, C_Decrypt, OAEP encryption), through the module's entry points on a
// personalised T6200 in the in-process PC/SC backend. Per case: the answer, the time of the
// call, and the peak resident memory above the caller's own 100 MB buffer. A hashing
// mechanism (CKM_SHA256_RSA_PKCS) with the same input is the row to compare with: it signs.
//
//   og_bench_inputs [megabytes (default 100)]
//
// Each case runs in a child process of its own, so that the peak of one is not the peak of
// another. Not a test: the figures go into notes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "middleware/cards/card_factory.h"
#include "p11/pkcs11.h"
#include "p11/token_source.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"

namespace {

namespace inproc = og::platform::pcsc::inproc;
using og::Bytes;

constexpr const char* READER = "Inproc Reader A";
const std::string PIN = "123456";

enum class Op { SIGN, DECRYPT, ENCRYPT };
struct Case {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE key_type;
    Op op;
};

struct Result {
    CK_RV rv = CKR_GENERAL_ERROR;
    double ms = 0;
    long peak_above_kb = 0;
};

long peak_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

CK_OBJECT_HANDLE first_key(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    f->C_FindObjectsInit(s, tpl, 2);
    f->C_FindObjects(s, &h, 1, &n);
    f->C_FindObjectsFinal(s);
    return n ? h : 0;
}

// One case in this process: the module on a fresh card, the caller's buffer written
// through, then the one call measured.
Result run_case(const Case& c, size_t bytes) {
    og::test::TempRegistry registry("og-bench-inputs");
    inproc::InprocBackend be;
    inproc::ScopedBackend scoped(be);
    be.add_reader(READER);
    be.insert_card(READER, std::make_shared<og::cardsim::Card>(og::cardsim::resolve_fixture("t6200")));
    og::p11::set_token_factory([](const std::shared_ptr<og::SCReader>& r) { return og::create_token(r, true); });
    CK_FUNCTION_LIST_PTR f = nullptr;
    C_GetFunctionList(&f);
    Result res;
    if (f->C_Initialize(nullptr) != CKR_OK) return res;
    CK_SESSION_HANDLE s = 0;
    f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
    auto pin = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(PIN.data()));
    f->C_Login(s, CKU_USER, pin, PIN.size());
    const CK_OBJECT_HANDLE key =
        first_key(f, s, c.op == Op::ENCRYPT ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, c.key_type);

    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    if (c.mechanism == CKM_RSA_PKCS_PSS) m = {c.mechanism, &pss, sizeof pss};
    if (c.mechanism == CKM_RSA_PKCS_OAEP) m = {c.mechanism, &oaep, sizeof oaep};
    CK_RV init = c.op == Op::SIGN      ? f->C_SignInit(s, &m, key)
                 : c.op == Op::DECRYPT ? f->C_DecryptInit(s, &m, key)
                                       : f->C_EncryptInit(s, &m, key);
    if (init != CKR_OK) {
        res.rv = init;
        f->C_Finalize(nullptr);
        return res;
    }
    if (c.op != Op::ENCRYPT) f->C_Login(s, CKU_CONTEXT_SPECIFIC, pin, PIN.size());

    std::vector<uint8_t> input(bytes, 0x5A);
    std::vector<uint8_t> output(4096);
    CK_ULONG out_len = output.size();
    const long before = peak_kb();
    const auto t0 = std::chrono::steady_clock::now();
    if (c.op == Op::SIGN) res.rv = f->C_Sign(s, input.data(), input.size(), output.data(), &out_len);
    if (c.op == Op::DECRYPT) res.rv = f->C_Decrypt(s, input.data(), input.size(), output.data(), &out_len);
    if (c.op == Op::ENCRYPT) res.rv = f->C_Encrypt(s, input.data(), input.size(), output.data(), &out_len);
    res.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    res.peak_above_kb = peak_kb() - before;
    f->C_Finalize(nullptr);
    og::p11::set_token_factory({});
    return res;
}

} // namespace

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const size_t bytes = megabytes << 20;
    const std::vector<Case> cases = {
        {"CKM_ECDSA sign", CKM_ECDSA, CKK_EC, Op::SIGN},
        {"CKM_RSA_PKCS_PSS sign", CKM_RSA_PKCS_PSS, CKK_RSA, Op::SIGN},
        {"CKM_RSA_PKCS sign", CKM_RSA_PKCS, CKK_RSA, Op::SIGN},
        {"CKM_RSA_X_509 sign", CKM_RSA_X_509, CKK_RSA, Op::SIGN},
        {"CKM_RSA_PKCS C_Decrypt", CKM_RSA_PKCS, CKK_RSA, Op::DECRYPT},
        {"CKM_RSA_PKCS_OAEP C_Encrypt", CKM_RSA_PKCS_OAEP, CKK_RSA, Op::ENCRYPT},
        {"CKM_SHA256_RSA_PKCS sign (hashes)", CKM_SHA256_RSA_PKCS, CKK_RSA, Op::SIGN},
    };
    std::printf("%zu MB of input per call; peak resident memory above the caller's buffer\n\n", megabytes);
    std::printf("%-36s %10s %10s %14s\n", "case", "answer", "ms", "peak above MB");
    for (const auto& c : cases) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const Result r = run_case(c, bytes);
            if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        Result r;
        const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!got) {
            std::printf("%-36s %10s\n", c.name, "(failed)");
            continue;
        }
        std::printf("%-36s %#10lx %10.1f %14.1f\n", c.name, static_cast<unsigned long>(r.rv), r.ms,
                    r.peak_above_kb / 1024.0);
    }
    return 0;
}
