#pragma once
// A TestPIVCard over a simulator card in an in-process reader, with the card's journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stringutil.h"
#include "middleware/reader/screader.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "support/test_piv_card.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/piv/piv_state.hpp"
#include "tools/cardsim/state.hpp"

namespace og::test {

namespace inproc = platform::pcsc::inproc;
using Cache = PIVCard::UsePIVCache;

inline constexpr const char* PIV_READER = "Sim Reader 00";

// The fixture's folder, for key and certificate files.
inline std::string fixture_file(const std::string& name) {
    return (cardsim::resolve_fixture("typical").parent_path() / name).string();
}

inline Bytes sim_bytes(const cardsim::Bytes& b) { return Bytes(b.begin(), b.end()); }

inline AuthData pin(const std::string& text) { return AuthData{AuthData::Type::PIN, Bytes(text.begin(), text.end())}; }

// Every byte of every file below a directory, as hex, each file followed by its path.
inline std::string files_hex(const std::filesystem::path& dir) {
    std::string all;
    if (!std::filesystem::exists(dir)) return all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        all += hex(b) + "\n" + e.path().string() + "\n";
    }
    return all;
}

class PIVInproc : public ::testing::Test {
protected:
    void SetUp() override { be.add_reader(PIV_READER); }

    void insert(const std::string& fixture) { insert_state(cardsim::load_fixture(cardsim::resolve_fixture(fixture))); }
    void insert_state(cardsim::CardState state) {
        if (card) be.remove_card(PIV_READER);
        card = std::make_shared<cardsim::Card>(std::move(state));
        be.insert_card(PIV_READER, card);
    }
    std::shared_ptr<SCReader> reader() {
        auto all = SCReader::get_all_readers();
        if (!all) return nullptr;
        for (auto& r : *all)
            if (r->name() == PIV_READER) return r;
        return nullptr;
    }
    std::shared_ptr<TestPIVCard> make(Cache cache = Cache::DISABLED) {
        return std::make_shared<TestPIVCard>(reader(), cache);
    }
    // A card of the fixture, objects not yet discovered.
    std::shared_ptr<TestPIVCard> card_of(const std::string& fixture, Cache cache = Cache::DISABLED) {
        insert(fixture);
        return make(cache);
    }

    void fault(const std::string& json) { card->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }
    void clear_journal() {
        card->with_journal([](cardsim::Journal& j) { j.clear(); });
    }
    // The commands sent so far, in hex.
    std::vector<std::string> commands() {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::string> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(hex(sim_bytes(e.command)));
            return out;
        });
    }
    // Commands whose hex begins with the prefix.
    size_t count(const std::string& prefix) {
        auto c = commands();
        return static_cast<size_t>(
            std::count_if(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }
    // The GET DATA commands sent, as the hex of their tags.
    std::vector<std::string> get_data_tags() {
        std::vector<std::string> out;
        for (const auto& c : commands())
            if (c.rfind("00cb3fff", 0) == 0) out.push_back(c.substr(14, c.size() - 16));
        return out;
    }

    TempRegistry registry{"og-piv"};
    inproc::InprocBackend be;
    inproc::ScopedBackend scoped{be};
    std::shared_ptr<cardsim::Card> card;
};

// The token object of a PIV object value.
template <typename T>
T piv_obj(const std::shared_ptr<TestPIVCard>& c, piv::Object o) {
    return std::get<T>(c->object_from_id(static_cast<int>(o)));
}

inline bool has_object(const std::shared_ptr<TestPIVCard>& c, piv::Object o) {
    for (const auto& v : c->objects())
        if (as_Object(v).id() == static_cast<int>(o) + 1) return true;
    return false;
}

// Information and error lines only; every line (secrets checks), in a file that never rotates.
inline LogOptions info_log() { return LogOptions{1 << 26, 3, 5}; }
inline LogOptions full_log() { return LogOptions{1 << 28, 3, 0}; }

inline bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

} // namespace og::test
