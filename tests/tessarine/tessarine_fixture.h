/*
 * Test fixture that registers a simulated reader with an in-process PC/SC backend, inserts a card
 * built from a named fixture, and obtains Tessarine card objects through TessarineCard::create the
 * way the module does. SetUp adds the reader, and insert replaces any earlier card. The t6200 and
 * logged_in helpers build on insert. commands and count read the inserted card's journal, so
 * clear_journal marks where they start. The free helpers build auth data, read files for log
 * checks, and hold the hex prefixes that tests match journal commands against.
 */
#pragma once
// A Tessarine family card over a simulator card in an in-process reader, with the card's
// journal; built through the family's factory as the module does.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/stringutil.h"
#include "middleware/cards/tessarine/token_t6200.h"
#include "middleware/reader/screader.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace og::test {

namespace inproc = platform::pcsc::inproc;

inline constexpr const char* TESS_READER = "Sim Reader 00";

inline Bytes as_bytes(const cardsim::Bytes& b) { return Bytes(b.begin(), b.end()); }

class TessarineInproc : public ::testing::Test {
protected:
    // The reader has to exist before any insert, because reader() finds it by this name among all
    // readers.
    void SetUp() override { be.add_reader(TESS_READER); }

    void insert(const std::string& fixture) {
        // The earlier card is removed first, so the reader holds one card after each insert. The
        // shared pointer keeps the simulator card alive for the journal helpers.
        if (card) be.remove_card(TESS_READER);
        card = std::make_shared<cardsim::Card>(cardsim::load_fixture(cardsim::resolve_fixture(fixture)));
        be.insert_card(TESS_READER, card);
    }
    std::shared_ptr<SCReader> reader() {
        auto all = SCReader::get_all_readers();
        // Returns null both when the reader list can't be obtained and when no reader has the
        // simulator's name.
        if (!all) return nullptr;
        for (auto& r : *all)
            if (r->name() == TESS_READER) return r;
        return nullptr;
    }
    std::shared_ptr<TessarineCard> create() { return TessarineCard::create(reader()); }
    // A T6200 card of the fixture, its objects loaded (as the token layer does first).
    std::shared_ptr<T6200Card> t6200(const std::string& fixture, bool load = true) {
        insert(fixture);
        // dynamic_pointer_cast gives null when the factory built another family member or no card
        // at all, and the null is passed on to the caller.
        auto t = std::dynamic_pointer_cast<T6200Card>(create());
        // Loading here means the loading commands are already in the journal before a test clears
        // or counts it.
        if (t && load) (void)t->objects();
        return t;
    }
    // A T6200 card of the fixture with its user PIN 123456 verified, the journal cleared.
    std::shared_ptr<T6200Card> logged_in(const std::string& fixture) {
        auto t = t6200(fixture);
        if (!t) return t;
        const Role user = t->role_from_id(static_cast<int>(piv::Object::APPLICATION_PIN));
        // EXPECT rather than ASSERT, so a failed login is reported but the card is still returned.
        EXPECT_TRUE(user.authenticate(AuthData{AuthData::Type::PIN, bytes_of("123456")}));
        // Cleared after the login, so later commands() and count() calls see only what the test
        // itself sends.
        clear_journal();
        return t;
    }

    void fault(const std::string& json) { card->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }
    void clear_journal() {
        card->with_journal([](cardsim::Journal& j) { j.clear(); });
    }
    std::vector<std::string> commands() {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::string> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(hex_encode(as_bytes(e.command)));
            return out;
        });
    }
    size_t count(const std::string& prefix) {
        auto c = commands();
        return static_cast<size_t>(
            std::count_if(c.begin(), c.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
    }

    TempRegistry registry{"og-tessarine"};
    inproc::InprocBackend be;
    // Members are built in declaration order and destroyed in reverse, so the scoped backend wraps
    // an existing backend and is torn down before it.
    inproc::ScopedBackend scoped{be};
    // Null until the first insert. fault, clear_journal and commands dereference it, so they need
    // a card inserted first.
    std::shared_ptr<cardsim::Card> card;
};

inline AuthData pin(const std::string& text) { return AuthData{AuthData::Type::PIN, bytes_of(text)}; }
inline AuthData key(const Bytes& k) { return AuthData{AuthData::Type::SYMMETRIC_KEY, k}; }
// The fixtures' XAUTH key: 00 01 ... 0F.
inline Bytes xauth_key() {
    Bytes k(16);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file under a directory, as one string.
inline std::string tree_contents(const std::filesystem::path& root) {
    std::string all;
    // A missing root yields an empty string instead of letting the directory iterator throw.
    if (!std::filesystem::exists(root)) return all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) all += read_all(e.path());
    return all;
}

inline LogOptions info_log() { return LogOptions{1 << 26, 3, 5}; }
inline LogOptions full_log() { return LogOptions{1 << 28, 3, 0}; }

inline bool contains_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Hex prefixes of the commands the card classes send.
inline constexpr const char* SELECT_ACA = "00a4040007a0000000791000";
inline constexpr const char* SELECT_PIV = "00a404000ba0000003080000100001";
inline constexpr const char* ACA_VERIFY_PREFIX = "00200000";
inline constexpr const char* PIV_VERIFY_PREFIX = "00200080";

} // namespace og::test
