// A PIV card through the machine's pcscd (og-cardsim "typical" in "Virtual PCD 00 00"): one
// refresh of the card's objects with the PIV cache off and on (from a stored entry), one
// RSA-2048 signature with 9A and one ECDSA P-256 signature with 9C (PIN before each).
//
//   og_bench_piv [--benchmark_filter=...]       (pcscd is started through scripts/harness.sh;
//                                                 run it under flock /tmp/og-pcscd.lock)
//
// Counter "get_data": GET DATA commands the card received per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_rig.h"
#include "middleware/cards/piv/token_piv.h"
#include "middleware/crypto/crypto_encoding.h"
#include "support/test_piv_card.h"
#include "tools/cardsim/journal.hpp"

namespace og::bench {
namespace {

using PO = piv::Object;

// pcscd, og-cardsim "typical" with a journal, both registry hives in a temporary directory.
CardRigOptions rig_options() { return {.fixture = "typical", .dir_prefix = "og-bench-piv"}; }

std::shared_ptr<test::TestPIVCard> piv_card(const CardRig& rig, PIVCard::UsePIVCache cache) {
    auto readers = SCReader::get_all_readers();
    if (!readers) return nullptr;
    for (auto& r : *readers)
        if (r->name() == rig.reader()) return std::make_shared<test::TestPIVCard>(r, cache);
    return nullptr;
}

size_t get_data_count(const CardRig& rig) {
    size_t n = 0;
    for (const auto& e : cardsim::read_journal_file(rig.journal()))
        if (e.event.empty() && e.command.size() > 1 && e.command[1] == 0xCB) ++n;
    return n;
}

void refresh(benchmark::State& state, PIVCard::UsePIVCache cache) {
    CardRig rig(rig_options());
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = piv_card(rig, cache);
    if (!card) return state.SkipWithError("no card object");
    (void)card->objects();  // with the cache on, this stores the entry the refreshes start from
    const size_t before = get_data_count(rig);
    for (auto _ : state) (void)card->reload(Token::ReloadMode::IF_STALE);
    state.counters["get_data"] =
        benchmark::Counter(double(get_data_count(rig) - before) / double(state.iterations()));
}

void BM_RefreshCacheDisabled(benchmark::State& state) { refresh(state, PIVCard::UsePIVCache::DISABLED); }
void BM_RefreshCacheEnabledFromEntry(benchmark::State& state) { refresh(state, PIVCard::UsePIVCache::ENABLED); }

AuthData pin() { return AuthData{AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}}; }

void BM_SignRsa2048(benchmark::State& state) {
    CardRig rig(rig_options());
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = piv_card(rig, PIVCard::UsePIVCache::DISABLED);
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
    CardRig rig(rig_options());
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = piv_card(rig, PIVCard::UsePIVCache::DISABLED);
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
