#pragma once
// What the card-answer targets share: a registry of their own (logging stays off) and the
// reader of the in-process PC/SC backend by its name.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "middleware/reader/screader.h"

namespace og::fuzz {

// A new empty registry directory, set for this process; empty when it cannot be made.
inline std::string private_registry() {
    std::string root = (std::filesystem::temp_directory_path() / "og-fuzz-reg-XXXXXX").string();
    if (!::mkdtemp(root.data())) return {};
    ::setenv("OG_REGISTRY_MACHINE", (root + "/machine").c_str(), 1);
    ::setenv("OG_REGISTRY_USER", (root + "/user").c_str(), 1);
    return root;
}

// The reader of that name among those the installed backend lists, or none.
inline std::shared_ptr<SCReader> reader_named(const std::string& name) {
    auto all = SCReader::get_all_readers();
    if (!all) return nullptr;
    for (auto& r : *all)
        if (r->name() == name) return r;
    return nullptr;
}

} // namespace og::fuzz
