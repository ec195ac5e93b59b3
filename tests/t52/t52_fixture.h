/*
 * Runs T52Card against simulated cards in an in-process PC/SC backend. SetUp adds a named reader,
 * and insert builds a simulated card from fixture JSON and places it there, replacing any earlier
 * card. reader() finds that reader among all readers, and make() creates a T52Card over it.
 * commands() and sent() read back what the card received from the card's journal, as hex. The
 * temporary registry is shared by the log capture and by tests that write configuration, and is
 * declared before the backend members.
 */
#pragma once
// T52Card over in-process simulated 2.7-generation cards, with the card's journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

#include <nlohmann/json.hpp>

#include "middleware/cards/t52/token_t52.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace og::test {

namespace inproc = platform::pcsc::inproc;
// The one reader name shared by SetUp and reader().
inline constexpr const char* T52_READER = "Sim Reader 00";

// A fixture's JSON with its base fixtures merged in, ready to patch.
inline nlohmann::json fixture_json(const std::string& name) {
    std::filesystem::path base_dir;
    return cardsim::read_fixture_json(cardsim::resolve_fixture(name), base_dir);
}

inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class T52Inproc : public ::testing::Test {
protected:
    void SetUp() override { be.add_reader(T52_READER); }

    void insert(const nlohmann::json& j) {
        // Removes the previous card first, so the reader holds only the newest one.
        if (card) be.remove_card(T52_READER);
        card = std::make_shared<cardsim::Card>(
            cardsim::state_from_json(j, cardsim::resolve_fixture("t52").parent_path()));
        be.insert_card(T52_READER, card);
    }
    void fault(const std::string& json) { card->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }
    void clear_faults() { card->clear_faults(); }
    std::shared_ptr<SCReader> reader() {
        for (auto& r : SCReader::get_all_readers().value())
            if (r->name() == T52_READER) return r;
        // Null when the reader is not listed, for example if SetUp has not run.
        return nullptr;
    }
    std::shared_ptr<T52Card> make() { return std::dynamic_pointer_cast<T52Card>(T52Card::create(reader())); }
    std::vector<std::string> commands() {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::string> out;
            // Journal entries with an event name are not card commands and are skipped.
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(hex(Bytes(e.command.begin(), e.command.end())));
            return out;
        });
    }
    void clear_journal() {
        card->with_journal([](cardsim::Journal& j) { j.clear(); });
    }
    std::vector<std::string> sent(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& c : commands())
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
    std::vector<std::string> messages() { return test::messages(log); }

    TempRegistry registry{"og-t52"};
    LogCapture log{registry, LogOptions{1 << 26, 3, 5}};
    inproc::InprocBackend be;
    inproc::ScopedBackend scoped{be};
    std::shared_ptr<cardsim::Card> card;
};

} // namespace og::test
