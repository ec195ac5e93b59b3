/*
 * Keeps a registry tree in a temporary directory for the object's lifetime. The constructor points
 * OG_REGISTRY_MACHINE and OG_REGISTRY_USER at its roots, and machine() creates keys in the machine
 * hive.
 */
#include "support/temp_registry.h"

#include <stdlib.h>

namespace og::test {

namespace reg = platform::registry;

TempRegistry::TempRegistry(std::string_view prefix) : dir_(prefix) {
    ::setenv("OG_REGISTRY_MACHINE", machine_root().c_str(), 1);
    ::setenv("OG_REGISTRY_USER", user_root().c_str(), 1);
}

// The variables are removed, not restored to any values they had before.
TempRegistry::~TempRegistry() {
    ::unsetenv("OG_REGISTRY_MACHINE");
    ::unsetenv("OG_REGISTRY_USER");
}

reg::Key TempRegistry::machine(std::string_view path) const {
    return reg::create_key(reg::Hive::MACHINE, path).value();
}

} // namespace og::test
