// What a 2.7-generation card costs through pcscd: the card commands and the milliseconds
// of recognition and construction (T52Card::create), of the first object load, of a load
// from the persistent entry in a new process, and of Token::reload on an unchanged card
// (one freshness-container read).
//
//   og_bench_t52 [rounds (default 7)]
//
// Starts pcscd through scripts/harness.sh (run it under the machine's pcscd lock) and an
// og-cardsim with the "t52-typical" fixture in "Virtual PCD 00 00"; each round uses a
// fresh registry, so its first load reads the card. Prints the median, lowest and highest
// milliseconds and the median number of APDUs per phase. Not a test: the figures go into
// notes.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_rig.h"
#include "middleware/cards/t52/token_t52.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* READER = "Virtual PCD 00 00";

size_t journaled_apdus(const fs::path& journal) {
    std::ifstream in(journal);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"command\"") != std::string::npos) ++n;
    return n;
}

std::shared_ptr<og::SCReader> find_reader() {
    auto all = og::SCReader::get_all_readers();
    if (!all) return nullptr;
    for (auto& r : *all)
        if (r->name() == READER) return r;
    return nullptr;
}

struct Figure {
    double ms = 0;
    size_t apdus = 0;
};

Figure measure(const fs::path& journal, const std::function<bool()>& fn, bool& ok) {
    const size_t before = journaled_apdus(journal);
    auto t0 = std::chrono::steady_clock::now();
    ok = ok && fn();
    auto t1 = std::chrono::steady_clock::now();
    return Figure{std::chrono::duration<double, std::milli>(t1 - t0).count(), journaled_apdus(journal) - before};
}

std::shared_ptr<og::T52Card> recognise(std::shared_ptr<og::SCReader> reader) {
    if (!reader || !reader->begin_transaction()) return nullptr;
    auto card = std::dynamic_pointer_cast<og::T52Card>(og::T52Card::create(reader));
    (void)reader->end_transaction();
    return card;
}

// The phases of one process: recognition, a load (from the card or the persistent entry)
// and, when asked, a reload of the unchanged card.
std::map<std::string, Figure> run_process(const fs::path& journal, bool with_reload, bool& ok) {
    std::map<std::string, Figure> out;
    std::shared_ptr<og::SCReader> reader = find_reader();
    std::shared_ptr<og::T52Card> card;
    out["create"] = measure(journal, [&] { return (card = recognise(reader)) != nullptr; }, ok);
    if (!ok) return out;
    out["load"] = measure(journal, [&] { return card->Token::objects().size() > 1; }, ok);
    if (with_reload)
        out["reload"] = measure(journal, [&] {
            auto s = card->reload(og::Token::ReloadMode::IF_STALE);
            return s && *s == og::Token::State::UNCHANGED;
        }, ok);
    return out;
}

int spawn_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    // The second process of a round: a load from the entry the first one wrote.
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        bool ok = true;
        auto figures = run_process(argv[2], false, ok);
        std::ofstream(argv[3]) << figures["create"].ms << " " << figures["create"].apdus << " " << figures["load"].ms
                               << " " << figures["load"].apdus << "\n";
        return ok ? 0 : 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    if (!og::bench::harness_start()) {
        std::fprintf(stderr, "scripts/harness.sh could not start pcscd\n");
        return 1;
    }
    og::bench::TempDir dir("og-bench-t52");
    if (!dir.ok()) return 1;
    const fs::path journal = dir.path() / "journal.jsonl";
    og::bench::Simulator sim;
    int rc = 1;
    if (!sim.start({.fixture = "t52-typical", .reader = 0, .journal = journal})) {
        std::fprintf(stderr, "cannot start og-cardsim\n");
    } else if (!og::bench::wait_for([] { return find_reader() && fs::exists(OG_BUILD_DIR); }, 15s)) {
        std::fprintf(stderr, "%s not found\n", READER);
    } else {
        std::this_thread::sleep_for(1s);
        std::map<std::string, std::vector<Figure>> all;
        bool ok = true;
        for (int i = 0; ok && i < rounds; ++i) {
            og::bench::set_registry_env(dir.path() / ("registry-" + std::to_string(i)));
            for (auto& [name, f] : run_process(journal, true, ok)) all[name].push_back(f);
            const fs::path result = dir.path() / "child.txt";
            ok = ok && spawn_wait({argv[0], "--child", journal.string(), result.string()}) == 0;
            Figure create, load;
            std::ifstream(result) >> create.ms >> create.apdus >> load.ms >> load.apdus;
            all["new process: create"].push_back(create);
            all["new process: load from the entry"].push_back(load);
        }
        if (!ok) {
            std::fprintf(stderr, "a phase failed\n");
        } else {
            std::printf("T52Card on the typical card in %s; %d rounds\n", READER, rounds);
            std::printf("%-36s %10s %10s %10s %8s\n", "phase", "median ms", "min ms", "max ms", "APDUs");
            for (const char* name : {"create", "load", "reload", "new process: create", "new process: load from the entry"}) {
                std::vector<double> ms;
                std::vector<size_t> apdus;
                for (const auto& f : all[name]) ms.push_back(f.ms), apdus.push_back(f.apdus);
                std::printf("%-36s %10.2f %10.2f %10.2f %8zu\n", name, median(ms), *std::min_element(ms.begin(), ms.end()),
                            *std::max_element(ms.begin(), ms.end()), median(apdus));
            }
            rc = 0;
        }
    }
    sim.stop();
    dir.remove();
    og::bench::harness_stop();
    return rc;
}
