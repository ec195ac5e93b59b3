#pragma once
// A simulated card (og-cardsim) in one of the harness's vpcd readers for the life of the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace og::p11test {

constexpr const char* READER0 = "Virtual PCD 00 00";
constexpr const char* READER1 = "Virtual PCD 00 01";

class Simulator {
public:
    Simulator(const std::string& fixture, int reader) {
        std::vector<std::string> args{OG_BUILD_DIR "/og-cardsim", "--fixture", fixture, "--reader",
                                      std::to_string(reader)};
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Simulator() { stop(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
};

// Polls until the condition holds or ten seconds have passed.
inline bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 200; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

} // namespace og::p11test
