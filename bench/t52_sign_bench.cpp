// A 2.7-generation card through the machine's pcscd (og-cardsim "t52-piv" in "Virtual PCD 00
// 00"): one RSA-2048 signature with key A on the PKI road (applet SELECT, container SELECT,
// two SIGN/DECRYPT parts) and on the PIV road of the PIV end-point applet (re-authentication
// with the cached PIN, then GENERAL AUTHENTICATE in two chained pieces).
//
//   og_bench_t52_sign [--benchmark_filter=...]       (pcscd is started through scripts/harness.sh;
//                                                 run it under flock /tmp/og-pcscd.lock)
//
// Counter "commands": commands the card received per signature.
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

#include "middleware/cards/t52/token_t52.h"
#include "middleware/token/token_transaction.h"
#include "platform/pcsc.h"
#include "tools/cardsim/journal.hpp"

extern char** environ;

namespace og::bench {
namespace {

namespace pcsc = platform::pcsc;
using namespace std::chrono_literals;

constexpr const char* VPCD_READER = "Virtual PCD 00 00";
constexpr int USER_PIN_ID = 1;
constexpr int KEY_A_ID = 36;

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

// The card with the roles and key A's record as discovery gives them; the user PIN may sign.
class BenchT52 : public T52Card {
public:
    using T52Card::T52Card;
    bool _is_default(const Role& role) const override { return role.id() == USER_PIN_ID; }
    bool _supports_challenge(const Role& role) const override { return role.id() == USER_PIN_ID + 2; }
    AlgorithmInfo _alg_info(const CryptoKey&) const override {
        return AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    }
    std::vector<Role> _allowed_roles(const PrivateKey&, PrivateKey::AnyAction) override {
        return {Role(weak_from_this(), USER_PIN_ID)};
    }
};

class Rig {
public:
    Rig() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "og-bench-t52-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) root_ = tmpl;
        ::setenv("OG_REGISTRY_MACHINE", (root_ / "machine").c_str(), 1);
        ::setenv("OG_REGISTRY_USER", (root_ / "user").c_str(), 1);
        const std::string start = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh start >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0 || !wait_for([] { return !card_present(); }, 30s)) return;
        std::vector<std::string> args{std::string(OG_BUILD_DIR) + "/og-cardsim", "--fixture", "t52-piv", "--reader",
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
    std::shared_ptr<BenchT52> card() {
        auto readers = SCReader::get_all_readers();
        if (!readers) return nullptr;
        for (auto& r : *readers)
            if (r->name() == VPCD_READER) {
                try {
                    return std::make_shared<BenchT52>(r, Bytes{});
                } catch (const std::exception&) {
                    return nullptr;
                }
            }
        return nullptr;
    }
    size_t command_count() const {
        size_t n = 0;
        for (const auto& e : cardsim::read_journal_file(root_ / "journal.jsonl"))
            if (e.event.empty()) ++n;
        return n;
    }

private:
    std::filesystem::path root_;
    pid_t pid_ = 0;
    bool ok_ = false;
};

void sign(benchmark::State& state, bool piv_road) {
    Rig rig;
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = rig.card();
    if (!card) return state.SkipWithError("no card object");
    card->pin_length = 8;
    card->pin_min_length = 4;
    card->pin_max_length = 8;
    auto token = std::static_pointer_cast<Token>(card);
    const PrivateKey key(token, KEY_A_ID);
    T52Card::ObjectInfo record;
    record.aid = Bytes{0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x01};
    record.oid = Bytes{0x01, 0x01};
    record.alg_info = AlgorithmInfo{crypto::Alg::RSA_2048, 256, USAGE_ANY, 0};
    card->object_infos.emplace(key, record);
    if (piv_road) card->piv_ep_mapping.emplace(record.oid, Bytes{0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, 0x01});
    if (!Role(token, USER_PIN_ID).authenticate(AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4'}}))
        return state.SkipWithError("login failed");
    CryptoParams p;
    p.padding = crypto::Padding::RSASSA_PKCS_15;
    p.hash = crypto::Hash::SHA_256;
    const size_t before = rig.command_count();
    for (auto _ : state)
        if (!key.sign(p, Bytes{'m'})) return state.SkipWithError("signature failed");
    state.counters["commands"] = benchmark::Counter(double(rig.command_count() - before) / double(state.iterations()));
}

void BM_SignPkiRoad(benchmark::State& state) { sign(state, false); }
void BM_SignPivRoadWithCachedPin(benchmark::State& state) { sign(state, true); }

BENCHMARK(BM_SignPkiRoad)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignPivRoadWithCachedPin)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
} // namespace og::bench

BENCHMARK_MAIN();
