// Round trip of a short APDU through the reader layer, over the machine's pcscd (og-cardsim
// in "Virtual PCD 00 00") and over the in-process backend, and the PC/SC calls one
// `SCReader::transmit` makes outside and inside a held transaction.
//
//   og_bench_reader [--benchmark_filter=...]       (pcscd is started through scripts/harness.sh)
//
// Counters, per transmit: "pcsc_calls", the PC/SC calls the exchanging thread makes, and
// "keepalive_polls", the status polls of the reader's keep-alive thread (one per 100 ms
// while a transaction is held), counted apart because they depend on time, not on calls.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_rig.h"
#include "middleware/reader/screader.h"
#include "support/inproc/inproc_pcsc.h"
#include "platform/pcsc.h"
#include "tools/cardsim/card.hpp"

namespace og::bench {
namespace {

namespace pcsc = platform::pcsc;
namespace inproc = pcsc::inproc;
using namespace std::chrono_literals;

constexpr const char* VPCD_READER = "Virtual PCD 00 00";
constexpr const char* INPROC_READER = "Bench Reader 00";
const Bytes CM_AID{0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};

// SELECT of the card manager, which the short command needs.
APDU select_cm() { return APDU(0x00, 0xA4, 0x04, 0x00, CM_AID, 256); }
// GET DATA of the card's IIN (tag 42): 5 bytes out, 6 back.
APDU short_apdu() { return APDU(0x80, 0xCA, 0x00, 0x42, 256); }

// Passes every call on to a real backend and counts the calls by kind.
class CountingBackend final : public pcsc::Backend {
public:
    enum Kind { STATUS, OTHER, KINDS };
    explicit CountingBackend(pcsc::Backend& real) : real_(real) {}
    uint64_t count(Kind k) const { return counts_[k].load(std::memory_order_relaxed); }

    pcsc::Code establish_context(pcsc::Context& ctx) override { return on(OTHER), real_.establish_context(ctx); }
    pcsc::Code release_context(pcsc::Context ctx) override { return on(OTHER), real_.release_context(ctx); }
    pcsc::Code list_readers(pcsc::Context ctx, std::vector<std::string>& names) override {
        return on(OTHER), real_.list_readers(ctx, names);
    }
    pcsc::Code get_status_change(pcsc::Context ctx, uint32_t timeout_ms, std::span<pcsc::ReaderState> st) override {
        return on(OTHER), real_.get_status_change(ctx, timeout_ms, st);
    }
    pcsc::Code connect(pcsc::Context ctx, const std::string& reader, uint32_t share, uint32_t protocols,
                       pcsc::Handle& handle, uint32_t& active_protocol) override {
        return on(OTHER), real_.connect(ctx, reader, share, protocols, handle, active_protocol);
    }
    pcsc::Code reconnect(pcsc::Handle handle, uint32_t share, uint32_t protocols, uint32_t initialization,
                         uint32_t& active_protocol) override {
        return on(OTHER), real_.reconnect(handle, share, protocols, initialization, active_protocol);
    }
    pcsc::Code disconnect(pcsc::Handle handle, uint32_t disposition) override {
        return on(OTHER), real_.disconnect(handle, disposition);
    }
    pcsc::Code begin_transaction(pcsc::Handle handle) override { return on(OTHER), real_.begin_transaction(handle); }
    pcsc::Code end_transaction(pcsc::Handle handle, uint32_t disposition) override {
        return on(OTHER), real_.end_transaction(handle, disposition);
    }
    pcsc::Code transmit(pcsc::Handle handle, uint32_t protocol, std::span<const uint8_t> command,
                        std::span<uint8_t> recv, size_t& recv_len) override {
        return on(OTHER), real_.transmit(handle, protocol, command, recv, recv_len);
    }
    pcsc::Code status(pcsc::Handle handle) override { return on(STATUS), real_.status(handle); }
    pcsc::Code get_atr(pcsc::Handle handle, std::vector<uint8_t>& atr) override {
        return on(OTHER), real_.get_atr(handle, atr);
    }
    // Made up by the layer, no call to the service; not counted.
    pcsc::Code get_transmit_count(pcsc::Handle handle, uint32_t& count) override {
        return real_.get_transmit_count(handle, count);
    }

private:
    void on(Kind k) {
        count_call();
        counts_[k].fetch_add(1, std::memory_order_relaxed);
    }
    pcsc::Backend& real_;
    std::array<std::atomic<uint64_t>, KINDS> counts_{};
};

// A backend with a card in one reader and an SCReader on it.
class Rig {
public:
    virtual ~Rig() = default;
    virtual pcsc::Backend& real_backend() = 0;
    virtual std::string reader_name() const = 0;
    bool ready() const { return reader_ != nullptr; }
    const std::string& error() const { return error_; }
    SCReader& reader() { return *reader_; }
    CountingBackend& backend() {
        if (!counting_) counting_.emplace(real_backend());
        return *counting_;
    }
    void activate() { pcsc::set_backend(&backend()); }
    void close() {
        if (!reader_) return;
        activate(); // the reader disconnects through its own backend
        reader_.reset();
    }

protected:
    void open() {
        activate();
        auto all = SCReader::get_all_readers();
        if (!all) {
            error_ = "cannot list readers: " + all.error().message;
            return;
        }
        for (auto& r : *all)
            if (r->name() == reader_name()) reader_ = r;
        if (!reader_) error_ = "no reader " + reader_name();
    }
    std::string error_;

private:
    std::optional<CountingBackend> counting_;
    std::shared_ptr<SCReader> reader_;
};

class InprocRig final : public Rig {
public:
    InprocRig() {
        be_.add_reader(INPROC_READER);
        card_ = std::make_shared<cardsim::Card>(cardsim::resolve_fixture("typical"));
        be_.insert_card(INPROC_READER, card_);
        open();
    }
    pcsc::Backend& real_backend() override { return be_; }
    std::string reader_name() const override { return INPROC_READER; }
    // The card journals every exchange; a long run should not grow it without end.
    void clear_journal() {
        card_->with_journal([](cardsim::Journal& j) { j.clear(); });
    }

private:
    inproc::InprocBackend be_;
    std::shared_ptr<cardsim::Card> card_;
};

// The machine's pcscd, with an og-cardsim started here in reader 0.
class PcscdRig final : public Rig {
public:
    PcscdRig() {
        if (!harness_start()) {
            error_ = "scripts/harness.sh could not start pcscd";
            return;
        }
        // A card of someone else (a test) may be in the reader: wait until it leaves.
        if (!wait_for([] { return !card_present(VPCD_READER); }, 30s)) {
            error_ = std::string(VPCD_READER) + " is busy with another card; try again";
            return;
        }
        // No journal: the counters come from the backend, and a long run would grow it.
        SimOptions sim{.fixture = "typical", .reader = 0, .journal = {}};
        if (const char* other = std::getenv("OG_CARDSIM")) sim.program = other;
        if (!sim_.start(sim)) {
            error_ = "cannot start " + sim.program;
            return;
        }
        // Present is not enough: right after another card left, the first exchanges may fail.
        if (!wait_for([] { return card_answers(); }, 15s)) {
            error_ = "og-cardsim did not come up in " + std::string(VPCD_READER);
            return;
        }
        open();
    }
    ~PcscdRig() override {
        close();
        if (sim_.running()) {
            sim_.stop();
            // The next user of the reader (a test) waits for it to be empty.
            wait_for([] { return !card_present(VPCD_READER); }, 5s);
        }
    }
    pcsc::Backend& real_backend() override { return pcsc::pcsc_lite_backend(); }
    std::string reader_name() const override { return VPCD_READER; }

private:
    // A card in the reader that answers the SELECT of the card manager.
    static bool card_answers() {
        pcsc::Backend& be = pcsc::pcsc_lite_backend();
        pcsc::Context ctx = 0;
        if (be.establish_context(ctx) != pcsc::S_SUCCESS) return false;
        pcsc::Handle h = 0;
        uint32_t proto = 0;
        bool ok = false;
        if (be.connect(ctx, VPCD_READER, pcsc::SHARE_SHARED, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, h, proto) ==
            pcsc::S_SUCCESS) {
            std::vector<uint8_t> buf(pcsc::MAX_ANSWER);
            size_t len = 0;
            ok = be.transmit(h, proto, select_cm().serialize(), buf, len) == pcsc::S_SUCCESS && len >= 2 &&
                 buf[len - 2] == 0x90 && buf[len - 1] == 0x00;
            (void)be.disconnect(h, pcsc::LEAVE_CARD);
        }
        (void)be.release_context(ctx);
        return ok;
    }
    Simulator sim_;
};

std::unique_ptr<InprocRig> g_inproc;
std::unique_ptr<PcscdRig> g_pcscd;

Rig& inproc_rig() {
    if (!g_inproc) g_inproc = std::make_unique<InprocRig>();
    g_inproc->clear_journal();
    return *g_inproc;
}

Rig& pcscd_rig() {
    if (!g_pcscd) g_pcscd = std::make_unique<PcscdRig>();
    return *g_pcscd;
}

bool answered_ok(const Ret<SCReader::Response, SCReader::Error>& r) { return r && r->second.ok(); }

// SCReader::transmit of the short command, on its own or inside one held transaction.
void reader_transmit(benchmark::State& state, Rig& (*rig_of)(), bool held) {
    Rig& rig = rig_of();
    if (!rig.ready()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    rig.activate();
    SCReader& r = rig.reader();
    if (!answered_ok(r.transmit(select_cm()))) {
        state.SkipWithError("SELECT of the card manager failed");
        return;
    }
    if (held && !r.begin_transaction()) {
        state.SkipWithError("begin_transaction failed");
        return;
    }
    const APDU cmd = short_apdu();
    CountingBackend& be = rig.backend();
    const uint64_t calls_before = be.count(CountingBackend::OTHER), polls_before = be.count(CountingBackend::STATUS);
    for (auto _ : state) {
        auto ans = r.transmit(cmd);
        if (!answered_ok(ans)) {
            state.SkipWithError("GET DATA failed");
            break;
        }
        benchmark::DoNotOptimize(ans);
    }
    const uint64_t calls = be.count(CountingBackend::OTHER) - calls_before;
    const uint64_t polls = be.count(CountingBackend::STATUS) - polls_before;
    if (held) (void)r.end_transaction();
    state.counters["pcsc_calls"] = benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
    state.counters["keepalive_polls"] = benchmark::Counter(double(polls), benchmark::Counter::kAvgIterations);
}

// The backend's own transmit on a handle of its own: the floor under the reader layer.
void backend_transmit(benchmark::State& state, Rig& (*rig_of)()) {
    Rig& rig = rig_of();
    if (!rig.ready()) {
        state.SkipWithError(rig.error().c_str());
        return;
    }
    pcsc::Backend& be = rig.real_backend();
    pcsc::Context ctx = 0;
    pcsc::Handle h = 0;
    uint32_t proto = 0;
    if (be.establish_context(ctx) != pcsc::S_SUCCESS ||
        be.connect(ctx, rig.reader_name(), pcsc::SHARE_SHARED, pcsc::PROTOCOL_T0 | pcsc::PROTOCOL_T1, h, proto) !=
            pcsc::S_SUCCESS) {
        state.SkipWithError("cannot connect to the reader");
        return;
    }
    std::vector<uint8_t> buf(pcsc::MAX_ANSWER);
    size_t len = 0;
    const Bytes select = select_cm().serialize(), cmd = short_apdu().serialize();
    if (be.transmit(h, proto, select, buf, len) != pcsc::S_SUCCESS) state.SkipWithError("SELECT failed");
    for (auto _ : state) {
        len = buf.size();
        if (be.transmit(h, proto, cmd, buf, len) != pcsc::S_SUCCESS || len != 6) {
            state.SkipWithError("GET DATA failed");
            break;
        }
    }
    (void)be.disconnect(h, pcsc::LEAVE_CARD);
    (void)be.release_context(ctx);
}

void register_all() {
    struct Case {
        const char* name;
        Rig& (*rig)();
    };
    for (const Case& c : {Case{"inproc", inproc_rig}, Case{"pcscd", pcscd_rig}}) {
        auto rig = c.rig;
        benchmark::RegisterBenchmark((std::string("backend_transmit/") + c.name).c_str(),
                                     [rig](benchmark::State& s) { backend_transmit(s, rig); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("reader_transmit/") + c.name + "/own_transaction").c_str(),
                                     [rig](benchmark::State& s) { reader_transmit(s, rig, false); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("reader_transmit/") + c.name + "/held_transaction").c_str(),
                                     [rig](benchmark::State& s) { reader_transmit(s, rig, true); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

} // namespace
} // namespace og::bench

int main(int argc, char** argv) {
    // Both registry hives in a temporary directory, so the configuration is the default one.
    og::bench::TempDir registry("og-bench-reg");
    og::bench::set_registry_env(registry.path());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    og::bench::register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Readers first (their keep-alive threads use the backend), then the backends.
    if (og::bench::g_inproc) og::bench::g_inproc->close();
    og::platform::pcsc::set_backend(nullptr);
    og::bench::g_pcscd.reset();
    og::bench::g_inproc.reset();
    return 0;
}
