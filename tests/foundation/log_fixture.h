#pragma once
// Test fixtures: a private registry tree and logging into a temporary directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_settings.h"
#include "platform/registry.h"

namespace og::testing {

namespace reg = og::platform::registry;

inline constexpr const char* LOGGING_KEY = "SOFTWARE\\Orvane Global\\Logging";
inline constexpr const char* LOGGING_PRODUCT_KEY = "SOFTWARE\\Orvane Global\\Logging\\Products\\Tessarine";
inline constexpr const char* CONFIG_KEY = "SOFTWARE\\Orvane Global\\TessarineAPI\\Config";

// Both hives in a fresh temporary directory, through OG_REGISTRY_MACHINE / OG_REGISTRY_USER.
class TempRegistry {
public:
    TempRegistry() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "og-foundation-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        ::setenv("OG_REGISTRY_MACHINE", (root_ / "machine").c_str(), 1);
        ::setenv("OG_REGISTRY_USER", (root_ / "user").c_str(), 1);
    }
    ~TempRegistry() {
        ::unsetenv("OG_REGISTRY_MACHINE");
        ::unsetenv("OG_REGISTRY_USER");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::filesystem::path& root() const { return root_; }
    reg::Key machine(std::string_view path) const { return reg::create_key(reg::Hive::MACHINE, path).value(); }

private:
    std::filesystem::path root_;
};

struct LogOptions {
    int max_file_size = 1 << 20;
    int max_file_count = 3;
    int verbosity = 1;
};

// Logging switched on (as C_Initialize does it) into <tmp>/logs/; reads back the lines.
class LogCapture {
public:
    explicit LogCapture(const TempRegistry& registry, LogOptions options = {}) : registry_(registry) {
        dir_ = registry.root() / "logs";
        ::setenv("OG_TEST_LOG_ROOT", registry.root().c_str(), 1);
        // The directory goes through %NAME% expansion like any configured one.
        (void)registry.machine(CONFIG_KEY).write_sz("LOGGING_DIR", "%OG_TEST_LOG_ROOT%/logs/");
        (void)registry.machine(CONFIG_KEY).write_dword("LOGGING_VERBOSITY", static_cast<uint32_t>(options.verbosity));
        (void)registry.machine(LOGGING_KEY).write_dword("MaxFileSize", static_cast<uint32_t>(options.max_file_size));
        (void)registry.machine(LOGGING_KEY).write_dword("MaxFileBackups", static_cast<uint32_t>(options.max_file_count));
        set_enabled(true);
    }
    ~LogCapture() { set_enabled(false); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Switches logging on or off the way C_Initialize applies settings.
    void set_enabled(bool on) const {
        (void)registry_.machine(LOGGING_PRODUCT_KEY).write_dword("Enabled", on ? 1 : 0);
        og::log::reconfigure_logging(false, true);
    }
    const std::filesystem::path& dir() const { return dir_; }
    // "<executable>-<pid>.log", worked out here without the logging's own help (asking
    // log_file_path would log the expansion of the directory).
    std::filesystem::path file() const {
        auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
        return dir_ / (exe + "-" + std::to_string(::getpid()) + ".log");
    }

    // The lines written since the last call, from the first '|' on (spdlog's time stamp
    // and level prefix cut off), empty lines skipped.
    std::vector<std::string> new_lines() {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string all = ss.str();
        std::string fresh = all.size() > offset_ ? all.substr(offset_) : std::string();
        offset_ = all.size();
        std::vector<std::string> lines;
        std::istringstream ls(fresh);
        for (std::string line; std::getline(ls, line);) {
            if (line.empty()) continue;
            auto bar = line.find('|');
            lines.push_back(bar == std::string::npos ? line : line.substr(bar));
        }
        return lines;
    }

private:
    const TempRegistry& registry_;
    std::filesystem::path dir_;
    size_t offset_ = 0;
};

// The message of a laid-out line: what follows the function name's blank.
inline std::string message_of(const std::string& line) {
    size_t pos = 0;
    for (int bars = 0; bars < 7 && pos != std::string::npos; ++bars) pos = line.find('|', bars ? pos + 1 : 0);
    if (pos == std::string::npos) return {};
    auto blank = line.find(' ', pos);
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

} // namespace og::testing
