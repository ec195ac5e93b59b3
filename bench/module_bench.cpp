// What one short PKCS#11 application run costs, the calls of `pkcs11-tool -L`:
// C_Initialize, C_GetSlotList (count, then ids), C_GetSlotInfo of each slot and
// C_GetTokenInfo where a token is present, C_Finalize; with a simulated card in a reader
// of the machine's pcscd, through this module and OpenSC's side by side, rounds interleaved.
//
//   og_bench_module [rounds (default 31)] [other module (default OpenSC's)]
//
// A second table times `pkcs11-tool --module <module> -L` (the same calls), a process per
// round (-1 in it: pkcs11-tool failed).
//
// Starts pcscd through scripts/harness.sh (run it under the machine's pcscd lock) and an
// og-cardsim in "Virtual PCD 00 00". Prints, per module, the median, lowest and highest
// milliseconds of a round and the APDUs the card saw per round. Not a test: the figures
// go into notes.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_rig.h"
#include "p11/pkcs11.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* READER = "Virtual PCD 00 00";
constexpr const char* OPENSC = "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so";

// APDU exchanges in the simulator's journal so far (events left out).
size_t journaled_apdus(const std::filesystem::path& journal) {
    std::ifstream in(journal);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"command\"") != std::string::npos) ++n;
    return n;
}

struct Module {
    explicit Module(std::string n) : name(std::move(n)) {}
    std::string name;
    CK_FUNCTION_LIST_PTR f = nullptr;
    std::vector<double> ms;
    std::vector<size_t> apdus;
    CK_ULONG tokens = 0;
};

bool load(Module& m, const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    return get && get(&m.f) == CKR_OK && m.f;
}

// One round, as `pkcs11-tool -L` lists slots: initialise, the slot list (count, then
// ids), each slot's information and, where a token is present, the token's, finalise.
bool round(Module& m, const std::filesystem::path& journal) {
    const size_t before = journaled_apdus(journal);
    auto t0 = std::chrono::steady_clock::now();
    if (m.f->C_Initialize(nullptr) != CKR_OK) return false;
    CK_ULONG n = 0;
    CK_SLOT_ID ids[16];
    if (m.f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK) return false;
    n = 16;
    if (m.f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK) return false;
    CK_ULONG tokens = 0;
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_SLOT_INFO si;
        if (m.f->C_GetSlotInfo(ids[i], &si) != CKR_OK) return false;
        CK_TOKEN_INFO ti;
        if ((si.flags & CKF_TOKEN_PRESENT) && m.f->C_GetTokenInfo(ids[i], &ti) == CKR_OK) ++tokens;
    }
    if (m.f->C_Finalize(nullptr) != CKR_OK) return false;
    auto t1 = std::chrono::steady_clock::now();
    m.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    m.apdus.push_back(journaled_apdus(journal) - before);
    m.tokens = tokens;
    return true;
}

// `pkcs11-tool --module <module> -L` in a process of its own: milliseconds, or -1.
double tool_round(const std::string& module) {
    std::vector<std::string> args{"pkcs11-tool", "--module", module, "-L"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&quiet);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    const std::string other = argc > 2 ? argv[2] : OPENSC;

    const og::bench::CardRig rig({.fixture = "typical",
                                  .dir_prefix = "og-bench-module",
                                  .registry = og::bench::Registry::UNTOUCHED,
                                  .settle = 500ms,
                                  .stop_harness = true});
    const std::filesystem::path journal = rig.journal();
    int rc = 1;
    if (!rig.ok()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
    } else {
        Module ours{"tessarine"}, theirs{std::filesystem::path(other).filename().string()};
        if (load(ours, std::string(OG_BUILD_DIR) + "/libtessarine-pkcs11.so") && load(theirs, other)) {
            // One warm-up round each: libraries and caches loaded.
            bool ok = round(ours, journal) && round(theirs, journal);
            ours.ms.clear(), ours.apdus.clear(), theirs.ms.clear(), theirs.apdus.clear();
            for (int i = 0; ok && i < rounds; ++i) ok = round(ours, journal) && round(theirs, journal);
            if (!ok) {
                std::fprintf(stderr, "a PKCS#11 call failed\n");
            } else {
                std::printf("C_Initialize, slot list, slot and token infos, C_Finalize; card in %s; %d rounds\n",
                            READER, rounds);
                std::printf("%-24s %10s %10s %10s %8s %8s\n", "module", "median ms", "min ms", "max ms", "APDUs",
                            "tokens");
                for (Module* m : {&ours, &theirs})
                    std::printf("%-24s %10.2f %10.2f %10.2f %8zu %8lu\n", m->name.c_str(), median(m->ms),
                                *std::min_element(m->ms.begin(), m->ms.end()),
                                *std::max_element(m->ms.begin(), m->ms.end()), median(m->apdus), m->tokens);
                // The same listing by pkcs11-tool, a process per round: what a user waits for.
                std::vector<double> tool_ours, tool_theirs;
                for (int i = 0; i < rounds; ++i) {
                    tool_ours.push_back(tool_round(std::string(OG_BUILD_DIR) + "/libtessarine-pkcs11.so"));
                    tool_theirs.push_back(tool_round(other));
                }
                std::printf("\npkcs11-tool --module <module> -L, one process per round; %d rounds\n", rounds);
                std::printf("%-24s %10s %10s %10s\n", "module", "median ms", "min ms", "max ms");
                for (auto [name, v] : {std::pair{&ours.name, &tool_ours}, std::pair{&theirs.name, &tool_theirs}})
                    std::printf("%-24s %10.2f %10.2f %10.2f\n", name->c_str(), median(*v),
                                *std::min_element(v->begin(), v->end()), *std::max_element(v->begin(), v->end()));
                rc = 0;
            }
        }
    }
    return rc;
}
