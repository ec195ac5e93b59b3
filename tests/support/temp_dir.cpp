/*
 * Makes a uniquely named directory under the system temporary directory, and removes it with its
 * contents when the object is destroyed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace og::test {

TempDir::TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload swallows removal failures instead of throwing from a destructor.
    std::filesystem::remove_all(path_, ec);
}

} // namespace og::test
