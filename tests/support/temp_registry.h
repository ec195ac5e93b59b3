#pragma once
// Both registry hives in a fresh temporary directory (through OG_REGISTRY_MACHINE and
// OG_REGISTRY_USER), so a test starts from the default configuration and leaves nothing.

#include <filesystem>
#include <string_view>

#include "platform/registry.h"
#include "support/temp_dir.h"

namespace og::test {

class TempRegistry {
public:
    explicit TempRegistry(std::string_view prefix = "og-registry");
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    // The directory holding "machine" and "user".
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path machine_root() const { return root() / "machine"; }
    std::filesystem::path user_root() const { return root() / "user"; }
    // A key of the machine hive, created when missing.
    platform::registry::Key machine(std::string_view path) const;

private:
    TempDir dir_;
};

} // namespace og::test
