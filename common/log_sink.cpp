#include "common/log_sink.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "common/stringutil.h"

#include "common/build_info.h"
#ifndef OG_SOURCE_ROOT
#define OG_SOURCE_ROOT ""
#endif

namespace og::log {

namespace {

constexpr std::string_view VERSION = "9.8.0.5592";
constexpr std::string_view FLAVOUR = "TESSARINE";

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

// Installed once by the configuration layer and never freed: it outlives every scope,
// and a forked child keeps it.
std::atomic<const LogSource*> g_source{nullptr};
const LogSource* source() { return g_source.load(std::memory_order_acquire); }

spdlog::level::level_enum spdlog_level_of_verbosity(int verbosity) {
    if (verbosity < 0) return spdlog::level::trace;
    // Above the highest level nothing is worth writing.
    if (verbosity > static_cast<int>(Level::L_ERROR)) return spdlog::level::off;
    return static_cast<spdlog::level::level_enum>(to_spdlog_level(static_cast<Level>(verbosity)));
}

SpdlogConfig spdlog_config_of(const LogSettings& settings, bool drop_sinks) {
    SpdlogConfig c;
    c.path = settings.path;
    c.level = spdlog_level_of_verbosity(settings.verbosity);
    c.max_file_size = settings.max_file_size;
    c.max_file_count = settings.max_file_count;
    c.enabled = settings.enabled;
    c.drop_sinks = drop_sinks;
    return c;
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

void set_log_source(const LogSource& s) { g_source.store(new LogSource(s), std::memory_order_release); }

uint32_t log_process_id() {
    const auto* s = source();
    return s ? s->process_id() : 0;
}
uint64_t log_thread_id() {
    const auto* s = source();
    return s ? s->thread_id() : 0;
}
std::string log_user_name() {
    const auto* s = source();
    return s ? s->user_name() : std::string();
}

void reconfigure_logging(bool throttle, bool drop_sinks) {
    auto& s = state();
    // Reading the settings expands the log directory in a scope of its own, whose entry
    // lands here again on this very thread while the mutex is held.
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
        // Without a source nothing says where to log: logging stays off.
        if (const auto* src = source()) reconfigure_spdlog(spdlog_config_of(src->settings(), drop_sinks));
    } catch (...) {
        // Logging stays off until a later reconfiguration succeeds.
    }
    s.in_progress.store(false, std::memory_order_release);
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
    if (config.enabled && new_sink) {
        const auto* src = source();
        write_banner(src ? src->process_name() : std::string("_unknown_"), std::source_location::current());
    }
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
