// A PIV card through the machine's pcscd (og-cardsim "typical" in "Virtual PCD 00 00"): one
// refresh of the card's objects with the PIV cache off and on (from a stored entry), one
// RSA-2048 signature with 9A and one ECDSA P-256 signature with 9C (PIN before each).
//
//   og_bench_piv [--benchmark_filter=...]       (pcscd is started through scripts/harness.sh;
//                                                 run it under flock /tmp/og-pcscd.lock)
//
// Counter "get_data": GET DATA commands the card received per iteration.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "middleware/cards/piv/token_piv.h"
#include "middleware/crypto/crypto_encoding.h"
#include "platform/pcsc.h"
#include "support/test_piv_card.h"
#include "tools/cardsim/journal.hpp"

extern char** environ;

namespace og::bench {
namespace {

namespace pcsc = platform::pcsc;
using namespace std::chrono_literals;
using PO = piv::Object;

constexpr const char* VPCD_READER = "Virtual PCD 00 00";

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool card_present() {
    pcsc::Backend& be = pcsc::pcsc_lite_backend();
    pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
    pcsc::ReaderState st{VPCD_READER, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state & pcsc::STATE_PRESENT;
}

// pcscd, og-cardsim with a journal, both registry hives in a temporary directory.
class Rig {
public:
    Rig() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "og-bench-piv-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root_ = tmpl;
        ::setenv("OG_REGISTRY_MACHINE", (root_ / "machine").c_str(), 1);
        ::setenv("OG_REGISTRY_USER", (root_ / "user").c_str(), 1);
        const std::string start = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh start >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0 || !wait_for([] { return !card_present(); }, 30s)) return;
        std::vector<std::string> args{std::string(OG_BUILD_DIR) + "/og-cardsim", "--fixture", "typical", "--reader",
                                      "0", "--journal", (root_ / "journal.jsonl").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        if (pid_ > 0) ok_ = wait_for(card_present, 15s);
        std::this_thread::sleep_for(300ms);
    }
    ~Rig() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            wait_for([] { return !card_present(); }, 5s);
        }
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    std::shared_ptr<test::TestPIVCard> card(PIVCard::UsePIVCache cache) {
        auto readers = SCReader::get_all_readers();
        if (!readers) return nullptr;
        for (auto& r : *readers)
            if (r->name() == VPCD_READER) return std::make_shared<test::TestPIVCard>(r, cache);
        return nullptr;
    }
    size_t get_data_count() const {
        size_t n = 0;
        for (const auto& e : cardsim::read_journal_file(root_ / "journal.jsonl"))
            if (e.event.empty() && e.command.size() > 1 && e.command[1] == 0xCB) ++n;
        return n;
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = 0;
    bool ok_ = false;
};

void refresh(benchmark::State& state, PIVCard::UsePIVCache cache) {
    Rig rig;
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = rig.card(cache);
    if (!card) return state.SkipWithError("no card object");
    (void)card->objects();  // with the cache on, this stores the entry the refreshes start from
    const size_t before = rig.get_data_count();
    for (auto _ : state) (void)card->reload(Token::ReloadMode::IF_STALE);
    state.counters["get_data"] =
        benchmark::Counter(double(rig.get_data_count() - before) / double(state.iterations()));
}

void BM_RefreshCacheDisabled(benchmark::State& state) { refresh(state, PIVCard::UsePIVCache::DISABLED); }
void BM_RefreshCacheEnabledFromEntry(benchmark::State& state) { refresh(state, PIVCard::UsePIVCache::ENABLED); }

AuthData pin() { return AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}; }

void BM_SignRsa2048(benchmark::State& state) {
    Rig rig;
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = rig.card(PIVCard::UsePIVCache::DISABLED);
    (void)card->objects();
    auto role = std::get<Role>(card->object_from_id(static_cast<int>(PO::APPLICATION_PIN)));
    if (!role.authenticate(pin())) return state.SkipWithError("login failed");
    auto key = std::get<PrivateKey>(card->object_from_id(static_cast<int>(PO::PIV_AUTH_PRIVATE_KEY)));
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    for (auto _ : state)
        if (!key.sign(p, Bytes{'m'})) return state.SkipWithError("signature failed");
}

void BM_SignEcdsaP256WithPin(benchmark::State& state) {
    Rig rig;
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = rig.card(PIVCard::UsePIVCache::DISABLED);
    (void)card->objects();
    auto role = std::get<Role>(card->object_from_id(static_cast<int>(PO::APPLICATION_PIN)));
    auto key = std::get<PrivateKey>(card->object_from_id(static_cast<int>(PO::SIG_PRIVATE_KEY)));
    const Bytes digest = crypto::digest(crypto::Hash::SHA_256, Bytes{'m'});
    for (auto _ : state) {
        // 9C wants its PIN right before each use: VERIFY, then GENERAL AUTHENTICATE.
        if (!card->_authenticate(role, pin()) || !card->_sign(key, {}, digest))
            return state.SkipWithError("signature failed");
    }
}

BENCHMARK(BM_RefreshCacheDisabled)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_RefreshCacheEnabledFromEntry)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SignRsa2048)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignEcdsaP256WithPin)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
} // namespace og::bench

BENCHMARK_MAIN();
