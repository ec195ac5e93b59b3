#pragma once
// Where log lines go: spdlog's default logger with one rotating file per process. The
// settings are re-read at most once a second (and at once when C_Initialize asks) from
// the source that the configuration layer installs; until one is installed logging
// stays off.

#include <cstdint>
#include <string>
#include <string_view>

namespace og::log {

struct SpdlogConfig {
    std::string path;
    int level = 0;               // spdlog numbering (to_spdlog_level)
    int32_t max_file_size = 0;   // bytes
    int32_t max_file_count = 0;  // rotated files kept besides the current one
    bool enabled = false;
    bool drop_sinks = false;     // remove every sink of the logger first (C_Initialize)
};

// The settings as configured.
struct LogSettings {
    std::string path;  // the log file
    int verbosity = 0; // the lowest Level written
    int32_t max_file_size = 0;
    int32_t max_file_count = 0;
    bool enabled = false;
};

// What the logging core needs from the layers above it: the settings (reading them may
// throw, which leaves logging off until a later reconfiguration), and who is logging.
struct LogSource {
    LogSettings (*settings)();
    std::string (*process_name)();  // as the log file names it
    uint32_t (*process_id)();
    uint64_t (*thread_id)();
    std::string (*user_name)();
};

// Installs the source; later calls replace it. The functions must stay callable until
// the process ends.
void set_log_source(const LogSource& source);

// Every log scope entry calls reconfigure_logging(true, false); C_Initialize calls
// reconfigure_logging(false, true) as its first action. Never throws.
void reconfigure_logging(bool throttle, bool drop_sinks);
// Writes one laid-out line to the configured logger (nothing while there is none).
void write_to_logger(int level, std::string_view line);  // spdlog numbering
// Ends logging for good: no line is written afterwards and nothing turns it on again.
// Called when the module is unloaded or the process exits, after its threads stopped.
void shutdown_logging();
// In a child process right after fork: forgets the parent's logger and locks; logging
// resumes, into the child's own file, at the next reconfiguration.
void after_fork_in_child();
void reconfigure_spdlog(const SpdlogConfig& config);
// The part of a source-file name below the source root (either slash form).
std::string relative_source_path(std::string_view file_name);

// The source's answers, for the line layout.
uint32_t log_process_id();
uint64_t log_thread_id();
std::string log_user_name();

} // namespace og::log
