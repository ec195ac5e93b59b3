#pragma once
// Simulator cards in in-process readers, and a private registry for the blacklist.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "middleware/reader/screader.h"
#include "support/inproc/inproc_pcsc.h"
#include "platform/registry.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"

namespace og::test {

namespace inproc = platform::pcsc::inproc;
namespace reg = platform::registry;
using inproc::Op;

inline constexpr const char* BLACKLIST_KEY =
    "SOFTWARE\\Policies\\Orvane Global\\Quillmark\\CommunicationProvider\\ReaderBlackList";

inline std::shared_ptr<cardsim::Card> sim_card(const std::string& fixture) {
    return std::make_shared<cardsim::Card>(cardsim::resolve_fixture(fixture));
}

// Both registry hives in a temporary directory (the default configuration), with the
// reader blacklist a test may set.
class ScopedRegistry : public TempRegistry {
public:
    ScopedRegistry() : TempRegistry("og-reader") {}
    // The blacklist patterns, in order (a list key: value names ordered by their numbers).
    void set_blacklist(const std::vector<std::string>& patterns) {
        (void)reg::delete_key(reg::Hive::MACHINE, BLACKLIST_KEY);
        auto key = reg::create_key(reg::Hive::MACHINE, BLACKLIST_KEY).value();
        uint32_t n = 1;
        for (const auto& p : patterns) ASSERT_TRUE(key.write_dword(p, n++));
    }
};

inline std::vector<cardsim::Bytes> journal_commands(cardsim::Card& card) {
    return card.with_journal([](cardsim::Journal& j) {
        std::vector<cardsim::Bytes> out;
        for (const auto& e : j.entries())
            if (e.event.empty()) out.push_back(e.command);
        return out;
    });
}

inline void clear_journal(cardsim::Card& card) {
    card.with_journal([](cardsim::Journal& j) { j.clear(); });
}

class InprocTest : public ::testing::Test {
protected:
    static constexpr const char* READER = "Sim Reader 00";

    void SetUp() override {
        be.add_reader(READER);
        card = sim_card("typical");
        be.insert_card(READER, card);
    }

    // The reader with its contactless probe (which goes out with a reader's first
    // transaction) done, so that a test sees the commands of its own.
    std::shared_ptr<SCReader> reader(const std::string& name = READER) {
        auto all = SCReader::get_all_readers();
        EXPECT_TRUE(all);
        if (!all) return nullptr;
        for (auto& r : *all)
            if (r->name() == name) {
                (void)r->contactless();
                return r;
            }
        ADD_FAILURE() << "no reader " << name;
        return nullptr;
    }

    std::vector<cardsim::Bytes> commands() { return journal_commands(*card); }

    ScopedRegistry registry;
    inproc::InprocBackend be;
    inproc::ScopedBackend scoped{be};
    std::shared_ptr<cardsim::Card> card;
};

} // namespace og::test
