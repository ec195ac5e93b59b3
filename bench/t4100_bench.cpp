// What a T4100 card costs the host: the card commands (by instruction) and the time of the
// token's construction plus its first load, cold (empty registry) and warm (the family
// cache entry of an earlier process); an RSA-2048 key generation with and without the
// temporary 9B administration key; a login with a 9-byte PIN on a managed card (10,000
// PBKDF2 iterations per VERIFY) against one with a 6-digit PIN.
//
//   og_bench_t4100 [rounds (default 5)] [--pcscd]
//
// In process by default (the simulator plugged into the in-process PC/SC backend); with
// --pcscd through the machine's pcscd and an og-cardsim in "Virtual PCD 00 01" (start the
// harness first and run it under the machine's pcscd lock). Not a test: the figures go
// into notes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_rig.h"
#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t4100.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/journal.hpp"
#include "tools/cardsim/state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace inproc = og::platform::pcsc::inproc;
namespace pcsc = og::platform::pcsc;
using og::Bytes;
using PO = og::piv::Object;

// Name of the reader the in-process backend is given in the constructor; reader() looks for it
// when pcscd is not used.
constexpr const char* INPROC_READER = "Bench Reader 00";
// Name under which og-cardsim started with reader 1 appears in pcscd; reader() and wait_present
// look for it.
constexpr const char* PCSCD_READER = "Virtual PCD 00 01";

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes the upper middle element for even counts: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 3.
// An empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One card in one reader: in process, or an og-cardsim process behind pcscd.
class Bench {
public:
    // In-process mode registers its reader once, here; cards are later inserted into and removed
    // from it.
    explicit Bench(bool through_pcscd) : pcscd_(through_pcscd) {
        if (!pcscd_) be_.add_reader(INPROC_READER);
    }
    ~Bench() { remove(); }

    // Any earlier card is removed first, so each fixture starts with a fresh card and an empty
    // journal. In process the Bench keeps a share of the card to read its journal. Through pcscd
    // the per-process journal file is deleted before the simulator starts, and the call succeeds
    // only once pcscd reports the card present.
    bool insert(const std::string& fixture) {
        remove();
        if (!pcscd_) {
            card_ = std::make_shared<og::cardsim::Card>(og::cardsim::load_fixture(og::cardsim::resolve_fixture(fixture)));
            be_.insert_card(INPROC_READER, card_);
            return true;
        }
        journal_ = fs::temp_directory_path() / ("og-bench-t4100-" + std::to_string(::getpid()) + ".jsonl");
        fs::remove(journal_);
        if (!sim_.start({.fixture = fixture, .reader = 1, .journal = journal_})) return false;
        return wait_present(true);
    }
    // In process, the backend is told to drop a card only if one was inserted. Through pcscd, the
    // simulator is stopped and the wait for the reader to empty is not checked.
    void remove() {
        if (!pcscd_) {
            if (card_) be_.remove_card(INPROC_READER);
            card_.reset();
            return;
        }
        if (sim_.running()) {
            sim_.stop();
            (void)wait_present(false);
        }
    }
    // Enumerates the readers afresh on every call. Gives nullptr if enumeration fails or the
    // expected reader is not listed.
    std::shared_ptr<og::SCReader> reader() {
        auto all = og::SCReader::get_all_readers();
        if (!all) return nullptr;
        for (auto& r : *all)
            if (r->name() == (pcscd_ ? PCSCD_READER : INPROC_READER)) return r;
        return nullptr;
    }
    // The commands the card has seen so far, as hex.
    std::vector<std::string> commands() {
        std::vector<std::string> out;
        if (!pcscd_) {
            card_->with_journal([&](og::cardsim::Journal& j) {
                for (const auto& e : j.entries())
                    if (e.event.empty()) out.push_back(og::hex_encode(Bytes(e.command.begin(), e.command.end())));
            });
            return out;
        }
        for (const auto& e : og::cardsim::read_journal_file(journal_))
            if (e.event.empty()) out.push_back(og::hex_encode(Bytes(e.command.begin(), e.command.end())));
        return out;
    }

private:
    // Waits until the card is in (or out of) the reader; while pcscd cannot be reached,
    // neither is known, so it goes on waiting.
    static bool wait_present(bool present) {
        return og::bench::wait_for(
            [present] {
                const auto state = og::bench::reader_event_state(PCSCD_READER);
                return state && bool(*state & pcsc::STATE_PRESENT) == present;
            },
            30s);
    }

    bool pcscd_;
    inproc::InprocBackend be_;
    // This initialiser reads pcscd_ and be_, which works only because both are declared above it
    // and so are built first. The scope holds the in-process backend for the Bench's lifetime.
    std::optional<inproc::ScopedBackend> scoped_{pcscd_ ? std::nullopt : std::optional<inproc::ScopedBackend>(std::in_place, be_)};
    std::shared_ptr<og::cardsim::Card> card_;
    og::bench::Simulator sim_;
    fs::path journal_;
};

// "CLA INS" of each command, counted.
std::map<std::string, size_t> by_instruction(const std::vector<std::string>& cmds, size_t from) {
    std::map<std::string, size_t> out;
    for (size_t i = from; i < cmds.size(); ++i) ++out[cmds[i].substr(0, 4)];
    return out;
}

// Keys come out in map order: {"00A4":3, "00CB":5} gives "8 commands: 00A4x3 00CBx5".
std::string table(const std::map<std::string, size_t>& counts) {
    std::string out;
    size_t total = 0;
    for (const auto& [ins, n] : counts) {
        out += " " + ins + "x" + std::to_string(n);
        total += n;
    }
    return std::to_string(total) + " commands:" + out;
}

// Null if creation fails or the card is not a T4100Card. objects() forces the first object load,
// so timings of this call include it.
std::shared_ptr<og::T4100Card> build_and_load(Bench& bench) {
    auto t = std::dynamic_pointer_cast<og::T4100Card>(og::TessarineCard::create(bench.reader()));
    if (t) (void)t->objects();
    return t;
}

// Each round opens a new empty registry, so the first build is cold. The second build in the same
// round finds the entry the first one wrote. The first token is released before the warm build.
// The counts and the warm command list keep only the last round's values. If an insert fails,
// nothing is printed.
void construction(Bench& bench, int rounds) {
    std::vector<double> cold, warm;
    std::map<std::string, size_t> cold_counts, warm_counts;
    std::vector<std::string> warm_commands;
    for (int r = 0; r < rounds; ++r) {
        og::test::TempRegistry registry("og-bench-t4100");
        if (!bench.insert("t4100")) return;
        size_t mark = bench.commands().size();
        auto start = std::chrono::steady_clock::now();
        auto t = build_and_load(bench);
        cold.push_back(ms_since(start));
        cold_counts = by_instruction(bench.commands(), mark);
        t.reset();
        mark = bench.commands().size();
        start = std::chrono::steady_clock::now();
        t = build_and_load(bench);
        warm.push_back(ms_since(start));
        warm_counts = by_instruction(bench.commands(), mark);
        const auto all = bench.commands();
        warm_commands.assign(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    }
    std::printf("construction + first load, cold: %.1f ms median; %s\n", median(cold), table(cold_counts).c_str());
    std::printf("construction + first load, warm: %.1f ms median; %s\n", median(warm), table(warm_counts).c_str());
    std::string list;
    // Shows at most the first 24 hex digits, that is 12 bytes, of each warm command.
    for (const auto& c : warm_commands) list += " " + c.substr(0, std::min<size_t>(c.size(), 24));
    std::printf("  warm commands:%s\n", list.c_str());
}

// For both fixtures, every round builds a new token and logs in with the user PIN. The
// administration key is authenticated only when the card does not report admin_9b. The results of
// both logins are ignored, and only generate_keypair is timed. A failed generation is reported but
// its time still counts. The command counts are those of the last round.
void generation(Bench& bench, int rounds) {
    for (const char* fixture : {"t4100", "t4100-admin9b"}) {
        std::vector<double> times;
        std::map<std::string, size_t> counts;
        for (int r = 0; r < rounds; ++r) {
            og::test::TempRegistry registry("og-bench-t4100");
            if (!bench.insert(fixture)) return;
            auto t = build_and_load(bench);
            if (!t) return;
            const og::Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
            const og::Role xauth = t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
            (void)user.authenticate(og::AuthData{og::AuthData::Type::PIN, Bytes{'1', '2', '3', '4', '5', '6'}});
            if (!t->admin_9b)
                (void)xauth.authenticate(og::AuthData{og::AuthData::Type::SYMMETRIC_KEY,
                                                      Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
            og::Slot slot = t->slot_from_id(static_cast<int>(PO::PIV_AUTH_SLOT));
            const size_t mark = bench.commands().size();
            const auto start = std::chrono::steady_clock::now();
            auto pair = slot.generate_keypair(og::AlgorithmInfo{og::crypto::Alg::RSA_2048, 256, og::USAGE_ANY, 0});
            times.push_back(ms_since(start));
            if (!pair) std::printf("  generation failed: %s\n", pair.error().message.c_str());
            counts = by_instruction(bench.commands(), mark);
        }
        std::printf("RSA-2048 generation into 9A, %s: %.1f ms median; %s\n",
                    std::string(fixture) == "t4100" ? "no 9B pattern" : "9B pattern", median(times), table(counts).c_str());
    }
}

// One token per case. Each round logs out first, so every timed authenticate starts from a
// logged-out role.
void logins(Bench& bench, int rounds) {
    struct Case {
        const char* fixture;
        const char* pin;
        const char* name;
    } cases[] = {{"t4100", "123456", "6-digit PIN"}, {"t4100-managed", "1234567890", "10-byte PIN, managed (PBKDF2)"}};
    for (const auto& c : cases) {
        og::test::TempRegistry registry("og-bench-t4100");
        if (!bench.insert(c.fixture)) return;
        auto t = build_and_load(bench);
        if (!t) return;
        const og::Role user = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN));
        const std::string p = c.pin;
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            (void)user.deauthenticate();
            const auto start = std::chrono::steady_clock::now();
            auto ok = user.authenticate(og::AuthData{og::AuthData::Type::PIN, Bytes(p.begin(), p.end())});
            times.push_back(ms_since(start));
            if (!ok) std::printf("  login failed: %s\n", ok.error().message.c_str());
        }
        std::printf("login, %s: %.2f ms median\n", c.name, median(times));
    }
}

} // namespace

// Arguments may come in any order. Any argument other than --pcscd sets the rounds, and a later
// one wins. A non-numeric value gives atoi 0, which max raises to 1.
int main(int argc, char** argv) {
    int rounds = 5;
    bool through_pcscd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--pcscd")
            through_pcscd = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    std::printf("T4100 %s, %d rounds\n", through_pcscd ? "through pcscd" : "in process", rounds);
    // One Bench serves all three phases, and each of their inserts replaces the card in its
    // reader.
    Bench bench(through_pcscd);
    construction(bench, rounds);
    generation(bench, rounds);
    logins(bench, rounds);
    return 0;
}
