#pragma once
// Logging switched on (as C_Initialize does it) into a temporary registry's directory,
// and the lines read back.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_registry.h"

namespace og::test {

inline constexpr const char* LOGGING_KEY = "SOFTWARE\\Orvane Global\\Logging";
inline constexpr const char* LOGGING_PRODUCT_KEY = "SOFTWARE\\Orvane Global\\Logging\\Products\\Tessarine";
inline constexpr const char* CONFIG_KEY = "SOFTWARE\\Orvane Global\\TessarineAPI\\Config";

struct LogOptions {
    int max_file_size = 1 << 20;
    int max_file_count = 3;
    int verbosity = 1;
};

// Logs into <registry root>/logs/ for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const TempRegistry& registry, LogOptions options = {});
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Switches logging on or off the way C_Initialize applies settings.
    void set_enabled(bool on) const;
    const std::filesystem::path& dir() const { return dir_; }
    // "<executable>-<pid>.log", worked out here without the logging's own help (asking
    // log_file_path would log the expansion of the directory).
    std::filesystem::path file() const;

    // The lines written since the last call, from the first '|' on (spdlog's time stamp
    // and level prefix cut off), empty lines skipped.
    std::vector<std::string> new_lines();

private:
    const TempRegistry& registry_;
    std::filesystem::path dir_;
    size_t offset_ = 0;
};

// The message of a laid-out line: what follows the function name's blank.
std::string message_of(const std::string& line);

// The arguments on the first entry line of a function ("Class::function") among lines, or
// "(no entry line)".
std::string entry_arguments(const std::vector<std::string>& lines, const std::string& function);

// The messages of the lines written since the last look.
inline std::vector<std::string> messages(LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.new_lines()) out.push_back(message_of(l));
    return out;
}

} // namespace og::test
