#pragma once
// What the benchmark programs share to put a simulated card into a reader of the machine's
// pcscd: polling for a condition, a reader's state, the harness, a temporary directory with
// the registry hives, and the og-cardsim process. Header only: each benchmark is a program
// of its own, and these are a few lines each.
//
// Needs OG_SOURCE_DIR (for scripts/harness.sh) and OG_BUILD_DIR (for og-cardsim) defined.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pcsc.h"

extern char** environ;

namespace og::bench {

// The vpcd reader og-cardsim --reader <index> plugs into.
inline std::string vpcd_reader(int index) { return "Virtual PCD 00 0" + std::to_string(index); }

// Polls `cond` every 50 ms until it holds (true) or `limit` has passed (false): pcscd reports
// a card's arrival and departure with a delay, and the benches must not race it.
inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The reader's event state as pcsc-lite reports it now; none when pcscd cannot be reached.
inline std::optional<uint32_t> reader_event_state(const std::string& reader) {
    platform::pcsc::Backend& be = platform::pcsc::pcsc_lite_backend();
    platform::pcsc::Context ctx = 0;
    if (be.establish_context(ctx) != platform::pcsc::S_SUCCESS) return std::nullopt;
    platform::pcsc::ReaderState st{reader, 0, 0, {}};
    (void)be.get_status_change(ctx, 0, std::span(&st, 1));
    (void)be.release_context(ctx);
    return st.event_state;
}

// A card in the reader; false too when pcscd cannot be reached.
inline bool card_present(const std::string& reader) {
    const auto state = reader_event_state(reader);
    return state && (*state & platform::pcsc::STATE_PRESENT);
}

// scripts/harness.sh start / stop, their chatter kept off the bench's output.
inline bool harness_start() {
    const std::string cmd = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh start >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}
inline void harness_stop() {
    const std::string cmd = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh stop >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
}

// A fresh directory <temp>/<prefix>-XXXXXX, removed with everything in it at the end.
// The path is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() { remove(); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    void remove() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }

private:
    std::filesystem::path path_;
};

// Both registry hives under `dir`, so the module starts from the default configuration and
// an empty card cache. Without `overwrite`, hives already given in the environment (to
// switch logging on, say) are kept.
inline void set_registry_env(const std::filesystem::path& dir, bool overwrite = true) {
    ::setenv("OG_REGISTRY_MACHINE", (dir / "machine").c_str(), overwrite ? 1 : 0);
    ::setenv("OG_REGISTRY_USER", (dir / "user").c_str(), overwrite ? 1 : 0);
}

// How to start og-cardsim: the fixture, the vpcd reader, and where it journals the commands
// it receives (no journal when empty).
struct SimOptions {
    std::string fixture;
    int reader = 0;
    std::filesystem::path journal;
    std::string program = std::string(OG_BUILD_DIR) + "/og-cardsim";
};

// One og-cardsim process; ended (SIGTERM, then reaped) by stop() or at the end.
class Simulator {
public:
    Simulator() = default;
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Spawns it; true when the process started (the card reaches the reader a little later).
    bool start(const SimOptions& o) {
        stop();
        std::vector<std::string> args{o.program, "--fixture", o.fixture, "--reader", std::to_string(o.reader)};
        if (!o.journal.empty()) args.insert(args.end(), {"--journal", o.journal.string()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        return pid_ > 0;
    }
    bool running() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

// Which registry hives a rig sets (see set_registry_env).
enum class Registry { SET, KEEP_GIVEN, UNTOUCHED };

struct CardRigOptions {
    std::string fixture;
    int reader = 0;
    std::string dir_prefix;  // the temporary directory, which holds the journal and the hives
    Registry registry = Registry::SET;
    std::chrono::milliseconds settle{300};  // after the card shows, before the first exchange
    // A program that runs one rig stops the harness at the end; one that makes a rig per
    // measurement leaves pcscd running and only hands the empty reader on.
    bool stop_harness = false;
};

// The whole sequence: pcscd through the harness, the reader empty (a card of someone else
// may still be leaving), the temporary directory and hives, og-cardsim with its journal in
// the directory, the card present. At the end the simulator is stopped and the directory
// removed. error() says which step failed, for the benches that print it.
class CardRig {
public:
    explicit CardRig(CardRigOptions o) : o_(std::move(o)), reader_(vpcd_reader(o_.reader)) {
        using namespace std::chrono_literals;
        if (!harness_start()) {
            error_ = "scripts/harness.sh could not start pcscd";
            return;
        }
        if (!wait_for([this] { return !card_present(reader_); }, 30s)) {
            error_ = reader_ + " holds another card";
            return;
        }
        got_reader_ = true;
        dir_.emplace(o_.dir_prefix);
        if (!dir_->ok()) {
            error_ = "cannot make a temporary directory";
            return;
        }
        if (o_.registry != Registry::UNTOUCHED) set_registry_env(dir_->path(), o_.registry == Registry::SET);
        if (!sim_.start({o_.fixture, o_.reader, journal()})) {
            error_ = "cannot start og-cardsim";
            return;
        }
        if (!wait_for([this] { return card_present(reader_); }, 15s)) {
            error_ = "og-cardsim did not reach " + reader_;
            return;
        }
        std::this_thread::sleep_for(o_.settle);
        ok_ = true;
    }
    ~CardRig() {
        if (sim_.running()) {
            sim_.stop();
            // The next user of the reader (a test, the next rig) waits for it to be empty.
            if (!o_.stop_harness) wait_for([this] { return !card_present(reader_); }, std::chrono::seconds(5));
        }
        if (dir_) dir_->remove();
        // Only the harness this rig found the reader free in: another's card means another's run.
        if (o_.stop_harness && got_reader_) harness_stop();
    }
    CardRig(const CardRig&) = delete;
    CardRig& operator=(const CardRig&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& reader() const { return reader_; }
    std::filesystem::path journal() const { return dir_ ? dir_->path() / "journal.jsonl" : std::filesystem::path(); }

private:
    CardRigOptions o_;
    std::string reader_;
    std::optional<TempDir> dir_;
    Simulator sim_;
    std::string error_;
    bool got_reader_ = false;
    bool ok_ = false;
};

} // namespace og::bench
