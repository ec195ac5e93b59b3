#pragma once
// The log settings as the configuration gives them: the logging core (common/log_sink.h)
// reads them through the source installed here, along with the process and user that
// its lines name.

#include <filesystem>

namespace og::config {

// Installs the configuration as the logging core's source of settings; done when the
// module loads, and again (without effect) by C_Initialize and by tools and tests that
// turn logging on. Never throws.
void install_log_settings();

// Full path of this process's log file: "<process>-<pid>.log" in LOGGING_DIR.
std::filesystem::path log_file_path();

} // namespace og::config
