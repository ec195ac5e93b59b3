#pragma once
// Log settings: re-read from the configuration at most once a second (and at once
// when C_Initialize asks), applied to spdlog's default logger with one rotating
// file per process, "<process>-<pid>.log" in LOGGING_DIR.

#include <cstdint>
#include <filesystem>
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
// Full path of this process's log file.
std::filesystem::path log_file_path();
void reconfigure_spdlog(const SpdlogConfig& config);
// The part of a source-file name below the source root (either slash form).
std::string relative_source_path(std::string_view file_name);

} // namespace og::log
