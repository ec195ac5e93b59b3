#pragma once
// Ends the test process when a call does not come back in time, so that a deadlock
// fails the test at once instead of hanging the suite until the runner's timeout.
// The limit is generous: it guards against hangs, it does not measure speed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace og::test {

class Watchdog {
public:
    // `before_exit` runs when the limit has passed, just before the process ends (for
    // example to end the simulator processes the test started).
    Watchdog(std::string what, std::function<void()> before_exit = {},
             std::chrono::seconds limit = std::chrono::seconds(60))
        : thread_([this, what = std::move(what), before_exit = std::move(before_exit), limit] {
              std::unique_lock lk(mu_);
              if (cv_.wait_for(lk, limit, [this] { return done_; })) return;
              std::fprintf(stderr, "watchdog: %s did not return within %lld s (deadlock?)\n", what.c_str(),
                           static_cast<long long>(limit.count()));
              std::fflush(stderr);
              if (before_exit) before_exit();
              std::_Exit(70);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Runs `call` under a watchdog and returns its result.
template <typename Call>
auto guarded(const std::string& what, Call&& call, std::function<void()> before_exit = {}) {
    Watchdog dog(what, std::move(before_exit));
    return call();
}

} // namespace og::test
