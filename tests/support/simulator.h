#pragma once
// og-cardsim serving a simulated card in one of the vpcd readers of the harness's pcscd
// (scripts/harness.sh start).

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/stringutil.h"
#include "support/eventually.h"
#include "support/reader_state.h"
#include "support/temp_dir.h"
#include "tools/cardsim/journal.hpp"

extern char** environ;

namespace og::test {

// The two readers the harness's pcscd offers.
inline constexpr const char* READER0 = "Virtual PCD 00 00";
inline constexpr const char* READER1 = "Virtual PCD 00 01";

// Waits until pcscd reports the reader without a card; false after the timeout.
inline bool wait_reader_empty(const char* reader, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([reader] { return !card_in_reader(reader); }, timeout);
}

// One og-cardsim process for the life of the object, ended with SIGTERM. It journals every
// exchange into a file of its own, read back by journal() and commands().
class Simulator {
public:
    // og-cardsim --fixture <fixture> --reader <reader> --journal <file> <extra...>
    Simulator(const std::string& fixture, int reader, const std::vector<std::string>& extra = {})
        : journal_(dir_.path() / "journal.jsonl"), reader_(reader) {
        std::vector<std::string> args{OG_BUILD_DIR "/og-cardsim", "--fixture", fixture, "--reader",
                                      std::to_string(reader), "--journal", journal_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args);
    }
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Ends the process and waits until pcscd has seen the card leave; idempotent. A simulator
    // that dropped its connection leaves pcscd believing the card is still there, and the next
    // simulator in that reader would then be taken for the old card, old ATR included.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            (void)wait_reader_empty(reader_ == 0 ? READER0 : READER1);
        }
    }
    bool started() const { return pid_ > 0; }
    // SIGUSR1 pulls the card out, SIGUSR2 puts it back.
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    std::vector<cardsim::JournalEntry> journal() const { return cardsim::read_journal_file(journal_); }
    // The commands journaled so far, events left out.
    std::vector<cardsim::Bytes> commands() const {
        std::vector<cardsim::Bytes> out;
        for (auto& e : journal())
            if (e.event.empty()) out.push_back(e.command);
        return out;
    }
    // The same commands as lower-case hex.
    std::vector<std::string> hex_commands() const {
        std::vector<std::string> out;
        for (const auto& c : commands()) out.push_back(hex_encode(Bytes(c.begin(), c.end())));
        return out;
    }
    // How many commands from index `mark` on begin with the hex prefix.
    size_t count_since(size_t mark, const std::string& prefix) const {
        const auto all = hex_commands();
        size_t n = 0;
        for (size_t i = mark; i < all.size(); ++i) n += all[i].rfind(prefix, 0) == 0;
        return n;
    }

private:
    void start(std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn rather than fork: the test process has threads.
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }

    TempDir dir_{"og-cardsim"};
    std::filesystem::path journal_;
    int reader_;
    pid_t pid_ = -1;
};

} // namespace og::test
