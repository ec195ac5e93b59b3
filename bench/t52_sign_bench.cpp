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

#include <exception>
#include <memory>
#include <vector>

#include "bench_rig.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/token/token_transaction.h"
#include "tools/cardsim/journal.hpp"

namespace og::bench {
namespace {

constexpr int USER_PIN_ID = 1;
constexpr int KEY_A_ID = 36;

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
    // The records role discovery keeps for the three roles: a login asks for its role's label.
    void register_roles() {
        for (auto o : {Object::APPLICATION_PIN, Object::UNBLOCKING_PIN, Object::ADMINISTRATION_KEY}) register_object(o);
    }
};

// pcscd, og-cardsim "t52-piv" with a journal, both registry hives in a temporary directory.
CardRigOptions rig_options() { return {.fixture = "t52-piv", .dir_prefix = "og-bench-t52"}; }

std::shared_ptr<BenchT52> t52_card(const CardRig& rig) {
    auto readers = SCReader::get_all_readers();
    if (!readers) return nullptr;
    for (auto& r : *readers)
        if (r->name() == rig.reader()) {
            try {
                auto card = std::make_shared<BenchT52>(r, Bytes{});
                card->register_roles();
                return card;
            } catch (const std::exception&) {
                return nullptr;
            }
        }
    return nullptr;
}

size_t command_count(const CardRig& rig) {
    size_t n = 0;
    for (const auto& e : cardsim::read_journal_file(rig.journal()))
        if (e.event.empty()) ++n;
    return n;
}

void sign(benchmark::State& state, bool piv_road) {
    CardRig rig(rig_options());
    if (!rig.ok()) return state.SkipWithError("no simulated card in the reader");
    auto card = t52_card(rig);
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
    const size_t before = command_count(rig);
    for (auto _ : state)
        if (!key.sign(p, Bytes{'m'})) return state.SkipWithError("signature failed");
    state.counters["commands"] = benchmark::Counter(double(command_count(rig) - before) / double(state.iterations()));
}

void BM_SignPkiRoad(benchmark::State& state) { sign(state, false); }
void BM_SignPivRoadWithCachedPin(benchmark::State& state) { sign(state, true); }

BENCHMARK(BM_SignPkiRoad)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignPivRoadWithCachedPin)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
} // namespace og::bench

BENCHMARK_MAIN();
