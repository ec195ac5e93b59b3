#include "config/log_settings.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "config/config_registry.h"
#include "common/logging.h"
#include "common/stringutil.h"
#include "platform/process.h"

// The build names the commit and the build job; a local build without them still logs.
#ifndef OG_GIT_HASH
#define OG_GIT_HASH "0000000000000000000000000000000000000000"
#endif
#ifndef OG_BUILD_REF
#define OG_BUILD_REF "local"
#endif
#ifndef OG_SOURCE_ROOT
#define OG_SOURCE_ROOT ""
#endif

namespace og::log {

namespace {

constexpr std::string_view VERSION = "9.8.0.5592";
constexpr std::string_view FLAVOUR = "TESSARINE";
constexpr std::string_view LOG_FILE_PATTERN = "%P-%I.log";
constexpr std::string_view UNKNOWN_PROCESS = "_unknown_";

struct State {
    std::atomic<bool> enabled{false};
    std::atomic<bool> in_progress{false};
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last_run;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
    std::optional<SpdlogConfig> last_applied;
    // The logger that lines go to. It is the module's own, not spdlog's registry
    // (which static destruction tears down while threads may still log); writes and
    // its replacement take write_mutex.
    std::mutex write_mutex;
    std::shared_ptr<spdlog::logger> logger;
    bool shut_down = false;  // under mutex: nothing turns logging on again
};

// Never destroyed: scopes may still log while static objects are destroyed, and a
// forked child replaces it without touching the parent's (possibly locked) one.
State*& state_ptr() {
    static State* s = new State;
    return s;
}
State& state() { return *state_ptr(); }

std::string process_name_for_log() {
    auto name = platform::get_current_process_name();
    if (!name) return std::string(UNKNOWN_PROCESS);
    return replace_all(*name, "/", ".");
}

spdlog::level::level_enum spdlog_level_of_verbosity(int verbosity) {
    if (verbosity < 0) return spdlog::level::trace;
    // Above the highest level nothing is worth writing.
    if (verbosity > static_cast<int>(Level::L_ERROR)) return spdlog::level::off;
    return static_cast<spdlog::level::level_enum>(to_spdlog_level(static_cast<Level>(verbosity)));
}

void write_banner(const std::string& process, const std::source_location& loc) {
    auto line = [&](std::string message) {
        dispatch_log_record(LogRecord{Level::L_INFO, loc, std::string(COMMON), std::move(message)});
    };
    line("Re-Initialized logging");
    line(fmt::format("Process: {}", process));
    line(fmt::format("Version: {}", VERSION));
    line(fmt::format("Git hash: {}", OG_GIT_HASH));
    line(fmt::format("Flavour: {}", FLAVOUR));
    line(fmt::format("Build: {}", OG_BUILD_REF));
    line("Mode: Release");
}

} // namespace

bool logging_enabled() { return state().enabled.load(std::memory_order_acquire); }

void reconfigure_logging(bool throttle, bool drop_sinks) {
    auto& s = state();
    // log_file_path expands the directory in a scope of its own, whose entry lands
    // here again on this very thread while the mutex is held.
    if (s.in_progress.load(std::memory_order_acquire)) return;
    std::unique_lock lock(s.mutex);
    if (s.shut_down) return;
    auto now = std::chrono::steady_clock::now();
    if (!s.last_run) s.last_run = now;
    if (throttle && now - *s.last_run < std::chrono::seconds(1)) return;
    s.last_run = now;
    s.in_progress.store(true, std::memory_order_release);
    s.enabled.store(false, std::memory_order_release);
    try {
        SpdlogConfig c;
        c.path = log_file_path().string();
        c.level = spdlog_level_of_verbosity(config::get_key(config::LOGGING_VERBOSITY));
        c.max_file_size = config::get_key(config::LOGGING_MAX_FILE_SIZE);
        c.max_file_count = config::get_key(config::LOGGING_MAX_FILE_COUNT);
        c.enabled = config::get_key(config::LOGGING_ENABLED);
        c.drop_sinks = drop_sinks;
        reconfigure_spdlog(c);
    } catch (...) {
        // Logging stays off until a later reconfiguration succeeds.
    }
    s.in_progress.store(false, std::memory_order_release);
}

std::filesystem::path log_file_path() {
    std::string file = replace_all_pairs(std::string(LOG_FILE_PATTERN),
                                         {{"%P", process_name_for_log()},
                                          {"%I", std::to_string(platform::get_current_process_id())}});
    std::string dir = platform::path_expand_env(config::get_key(config::LOGGING_DIR));
    return std::filesystem::path(dir) / file;
}

void reconfigure_spdlog(const SpdlogConfig& config) {
    auto& s = state();
    if (!s.last_applied) s.last_applied = config;
    std::shared_ptr<spdlog::logger> current;
    {
        std::lock_guard w(s.write_mutex);
        current = s.logger;
    }
    const auto level = static_cast<spdlog::level::level_enum>(config.level);

    // spdlog's sink list may not be changed while other threads log through it, so the
    // new sink list goes into a fresh default logger that replaces the old one.
    std::vector<spdlog::sink_ptr> sinks;
    if (!config.drop_sinks && current)
        for (const auto& sink : current->sinks())
            if (sink != s.file_sink) sinks.push_back(sink);

    bool new_sink = false;
    if (config.enabled && (!s.file_sink || config.path != s.last_applied->path)) {
        s.file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            config.path, static_cast<size_t>(config.max_file_size), static_cast<size_t>(config.max_file_count), false);
        new_sink = true;
    }
    s.last_applied = config;

    if (config.enabled) {
        s.file_sink->set_level(level);
        sinks.push_back(s.file_sink);
    }
    auto logger = std::make_shared<spdlog::logger>(current ? current->name() : std::string(), sinks.begin(), sinks.end());
    logger->set_level(config.enabled ? level : (current ? current->level() : spdlog::level::info));
    logger->flush_on(spdlog::level::trace);
    {
        std::lock_guard w(s.write_mutex);
        s.logger = logger;
    }

    s.enabled.store(config.enabled, std::memory_order_release);
    if (config.enabled && new_sink) write_banner(process_name_for_log(), std::source_location::current());
}

void write_to_logger(int level, std::string_view line) {
    auto& s = state();
    std::lock_guard w(s.write_mutex);
    if (!s.logger) return;
    s.logger->log(spdlog::source_loc{}, static_cast<spdlog::level::level_enum>(level),
                  spdlog::string_view_t(line.data(), line.size()));
    s.logger->flush();
}

void shutdown_logging() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.shut_down = true;
    s.enabled.store(false, std::memory_order_release);
    std::lock_guard w(s.write_mutex);
    if (s.logger) s.logger->flush();
    s.logger.reset();
    s.file_sink.reset();
}

void after_fork_in_child() {
    // The parent's logger, file and locks stay as they are (a thread of the parent may
    // have held a lock when it forked). Logging is off until the next reconfiguration,
    // which opens the child's own file (its name carries the process id).
    state_ptr() = new State;
}

std::string relative_source_path(std::string_view file_name) {
    struct Roots {
        std::string forward;
        std::string backward;
    };
    // Never destroyed: lines may be written while static objects are destroyed.
    static const Roots& roots = *new Roots([] {
        std::string root = OG_SOURCE_ROOT;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        return Roots{root, replace_all(root, "/", "\\")};
    }());
    for (const auto* root : {&roots.forward, &roots.backward}) {
        if (root->empty() || !file_name.starts_with(*root)) continue;
        if (file_name.size() <= root->size() + 1) return {};
        return std::string(file_name.substr(root->size() + 1));
    }
    return std::string(file_name);
}

} // namespace og::log
