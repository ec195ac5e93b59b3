#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes.

#include <filesystem>
#include <string_view>

namespace og::test {

class TempDir {
public:
    // The directory is named "<prefix>-XXXXXX"; the prefix tells which tests left it
    // behind when a test process dies.
    explicit TempDir(std::string_view prefix = "og-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace og::test
