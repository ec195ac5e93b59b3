#pragma once
// What the card-answer targets share: a registry of their own (logging stays off), the
// reader of the in-process PC/SC backend by its name, a fresh simulator card per input and
// the input's numbered card answers.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "middleware/reader/screader.h"
#include "support/inproc/inproc_pcsc.h"
#include "tools/cardsim/card.hpp"

namespace og::fuzz {

// A new empty registry directory, set for this process; empty when it cannot be made.
inline std::string private_registry() {
    std::string root = (std::filesystem::temp_directory_path() / "og-fuzz-reg-XXXXXX").string();
    if (!::mkdtemp(root.data())) return {};
    ::setenv("OG_REGISTRY_MACHINE", (root + "/machine").c_str(), 1);
    ::setenv("OG_REGISTRY_USER", (root + "/user").c_str(), 1);
    return root;
}

// Empties the registry made by private_registry: no cache entry of an earlier input is read.
inline void empty_registry(const std::string& root) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root + "/machine", ec);
    std::filesystem::create_directories(root + "/user", ec);
}

// The reader of that name among those the installed backend lists, or none.
inline std::shared_ptr<SCReader> reader_named(const std::string& name) {
    auto all = SCReader::get_all_readers();
    if (!all) return nullptr;
    for (auto& r : *all)
        if (r->name() == name) return r;
    return nullptr;
}

// A fresh card of the fixture in the reader (no state carried over from the last input).
inline std::shared_ptr<cardsim::Card> fresh_card(platform::pcsc::inproc::InprocBackend& backend,
                                                 const std::string& reader, const std::filesystem::path& fixture) {
    backend.remove_card(reader);
    auto card = std::make_shared<cardsim::Card>(fixture);
    backend.insert_card(reader, card);
    return card;
}

// The in-process backend with one reader, the fixtures the inputs choose from and the
// private registry; lives until the process ends (the readers' threads use the backend).
struct CardRig {
    platform::pcsc::inproc::InprocBackend backend;
    std::vector<std::filesystem::path> fixtures;
    std::string registry;

    // Makes the registry, finds the fixtures, adds the empty reader and installs the
    // backend; false when the registry cannot be made.
    template <typename Names>
    bool start(const std::string& reader, const Names& names) {
        registry = private_registry();
        if (registry.empty()) return false;
        for (const auto& n : names) fixtures.push_back(cardsim::resolve_fixture(n));
        backend.add_reader(reader);
        platform::pcsc::set_backend(&backend);
        return true;
    }
};

inline size_t be16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

// Input records of answers, each a two-byte big-endian command number, a two-byte data
// length, the two status bytes and the data: the command of that number (counting every
// command from now on) gets this answer instead of its own. At most max_records are taken.
inline void add_numbered_answers(cardsim::Card& card, const uint8_t* p, const uint8_t* end, unsigned max_records) {
    for (unsigned i = 0; i < max_records && end - p >= 6; ++i) {
        cardsim::FaultRule answer;
        answer.skip = static_cast<unsigned>(be16(p));
        const size_t n = be16(p + 2);
        answer.sw = static_cast<uint16_t>(be16(p + 4));
        p += 6;
        const size_t take = std::min(n, static_cast<size_t>(end - p));
        answer.data.assign(p, p + take);
        p += take;
        answer.times = 1;
        card.add_fault(std::move(answer));
    }
}

} // namespace og::fuzz
