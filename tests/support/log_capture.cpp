/*
 * Points a temporary registry's logging settings at <registry root>/logs and reads the resulting
 * log file back piece by piece. The constructor writes the directory, verbosity and file limits,
 * then switches logging on; the destructor switches it off again. Each switch reinstalls the
 * settings and reconfigures logging, so a registry write alone never takes effect. new_lines keeps
 * a byte offset into the file, so each call returns only what was appended since the previous
 * call.
 */
#include "support/log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

#include "common/log_sink.h"
#include "config/log_settings.h"

namespace og::test {

LogCapture::LogCapture(const TempRegistry& registry, LogOptions options) : registry_(registry) {
    // This must match the expansion of the LOGGING_DIR value written below, or file() would point
    // somewhere the logging never writes.
    dir_ = registry.root() / "logs";
    ::setenv("OG_TEST_LOG_ROOT", registry.root().c_str(), 1);
    // The directory goes through %NAME% expansion like any configured one.
    (void)registry.machine(CONFIG_KEY).write_sz("LOGGING_DIR", "%OG_TEST_LOG_ROOT%/logs/");
    (void)registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", static_cast<uint32_t>(options.verbosity));
    (void)registry.machine(LOGGING_KEY).write_dword("MaxFileSize", static_cast<uint32_t>(options.max_file_size));
    (void)registry.machine(LOGGING_KEY).write_dword("MaxFileBackups", static_cast<uint32_t>(options.max_file_count));
    set_enabled(true);
}

LogCapture::~LogCapture() { set_enabled(false); }

void LogCapture::set_enabled(bool on) const {
    (void)registry_.machine(LOGGING_PRODUCT_KEY).write_dword("Enabled", on ? 1 : 0);
    og::config::install_log_settings();
    og::log::reconfigure_logging(false, true);
}

std::filesystem::path LogCapture::file() const {
    auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    // With the executable "unit" and pid 4242 this gives "<dir>/unit-4242.log".
    return dir_ / (exe + "-" + std::to_string(::getpid()) + ".log");
}

std::vector<std::string> LogCapture::new_lines() {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // If the file is now shorter than the offset, nothing is returned and the offset drops to the
    // new size: an offset of 500 against 200 bytes yields no lines and an offset of 200.
    std::string fresh = all.size() > offset_ ? all.substr(offset_) : std::string();
    offset_ = all.size();
    std::vector<std::string> lines;
    std::istringstream ls(fresh);
    for (std::string line; std::getline(ls, line);) {
        if (line.empty()) continue;
        auto bar = line.find('|');
        // A line with no '|' is kept whole.
        lines.push_back(bar == std::string::npos ? line : line.substr(bar));
    }
    return lines;
}

std::string message_of(const std::string& line) {
    size_t pos = 0;
    // Leaves pos on the seventh '|', or npos if the line has fewer than seven.
    for (int bars = 0; bars < 7 && pos != std::string::npos; ++bars) pos = line.find('|', bars ? pos + 1 : 0);
    if (pos == std::string::npos) return {};
    auto blank = line.find(' ', pos);
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

std::string entry_arguments(const std::vector<std::string>& lines, const std::string& function) {
    for (const auto& l : lines)
        if (l.find("L_FUNC_ENTRY") != std::string::npos && l.find("|" + function + " ") != std::string::npos)
            return message_of(l);
    return "(no entry line)";
}

} // namespace og::test
