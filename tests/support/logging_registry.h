#pragma once
// A registry tree with logging switched on into <root>/logs, for module processes that
// the test starts (they find it through OG_REGISTRY_MACHINE and OG_REGISTRY_USER), or
// for the loaded module itself (apply() sets those variables in this process).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace og::test {

class LoggingRegistry {
public:
    explicit LoggingRegistry(int verbosity = 0) {
        namespace fs = std::filesystem;
        auto base = root() / "machine" / "SOFTWARE" / "Orvane Global";
        fs::create_directories(base / "Logging" / "Products" / "Tessarine");
        fs::create_directories(base / "TessarineAPI" / "Config");
        fs::create_directories(logs());
        std::ofstream(base / "Logging" / "Products" / "Tessarine" / "Enabled.dword") << "1";
        std::ofstream(base / "TessarineAPI" / "Config" / "LOGGING_DIR.sz") << logs().string() << "/";
        std::ofstream(base / "TessarineAPI" / "Config" / "LOGGING_VERBOSITY.dword") << verbosity;
    }
    // The environment of a shell command that should log.
    std::string env() const {
        return "OG_REGISTRY_MACHINE='" + (root() / "machine").string() + "' OG_REGISTRY_USER='" +
               (root() / "user").string() + "'";
    }
    // Points this process at the tree.
    void apply() const {
        ::setenv("OG_REGISTRY_MACHINE", (root() / "machine").c_str(), 1);
        ::setenv("OG_REGISTRY_USER", (root() / "user").c_str(), 1);
    }
    std::filesystem::path logs() const { return root() / "logs"; }
    // Each log file's name and content.
    std::map<std::string, std::string> log_files() const {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(logs())) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            files[e.path().filename().string()] = ss.str();
        }
        return files;
    }
    std::string all_logs() const {
        std::string all;
        for (const auto& [name, text] : log_files()) all += text;
        return all;
    }

private:
    const std::filesystem::path& root() const { return dir_.path(); }
    TempDir dir_{"og-p11-log"};
};

} // namespace og::test
