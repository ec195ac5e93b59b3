/*
 * Connects the logging core to the configuration. install_log_settings registers, once per
 * process, callbacks that read the logging keys, name the process and fetch the process, thread
 * and user identity. The settings callback reads the registry anew on every call. The log path is
 * built from the process name and id and the expanded LOGGING_DIR.
 */
#include "config/log_settings.h"

#include <mutex>

#include "common/log_sink.h"
#include "common/stringutil.h"
#include "config/config_registry.h"
#include "platform/process.h"

namespace og::config {

namespace {

constexpr std::string_view LOG_FILE_PATTERN = "%P-%I.log";
constexpr std::string_view UNKNOWN_PROCESS = "_unknown_";

std::string process_name_for_log() {
    auto name = platform::get_current_process_name();
    if (!name) return std::string(UNKNOWN_PROCESS);
    return replace_all(*name, "/", ".");
}

// Each call goes through get_key, so a later call picks up changed keys, and registry failures
// come back as the keys' defaults.
log::LogSettings read_log_settings() {
    log::LogSettings s;
    s.path = log_file_path().string();
    s.verbosity = get_key(LOGGING_VERBOSITY);
    s.max_file_size = get_key(LOGGING_MAX_FILE_SIZE);
    s.max_file_count = get_key(LOGGING_MAX_FILE_COUNT);
    s.enabled = get_key(LOGGING_ENABLED);
    return s;
}

// At load, so that scopes before C_Initialize find their settings as well.
[[maybe_unused]] const bool installed_at_load = (install_log_settings(), true);

} // namespace

void install_log_settings() {
    // call_once stops the load-time call and later calls from installing twice, even when made
    // from several threads.
    static std::once_flag once;
    std::call_once(once, [] {
        log::set_log_source(log::LogSource{&read_log_settings, &process_name_for_log,
                                           &platform::get_current_process_id, &platform::get_current_thread_id,
                                           &platform::get_user_name});
    });
}

std::filesystem::path log_file_path() {
    std::string file = replace_all_pairs(std::string(LOG_FILE_PATTERN),
                                         {{"%P", process_name_for_log()},
                                          {"%I", std::to_string(platform::get_current_process_id())}});
    // Environment references in LOGGING_DIR, like %HOME% in its default, are expanded before the
    // file name is appended.
    std::string dir = platform::path_expand_env(get_key(LOGGING_DIR));
    return std::filesystem::path(dir) / file;
}

} // namespace og::config
