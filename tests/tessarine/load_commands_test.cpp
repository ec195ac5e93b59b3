// What loading a card sends, as a slot loads it (the card object, its objects, the user PIN's
// tries for the token flags), cold (no family entry yet) and warm (the unchanged card's entry):
// no command twice, nothing that needs the PIN or holds the PUK, and a pinned count; a warm
// load leaves the registry as it found it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "tessarine/tessarine_fixture.h"

namespace og::test {
namespace {

using PO = piv::Object;

constexpr const char* SELECT = "00a40400";
constexpr const char* GET_RESPONSE = "00c00000";

class LoadCommands : public TessarineInproc {
protected:
    // One load; the card's commands from detection to the PIN flags.
    std::vector<std::string> load() {
        clear_journal();
        // The slot asks all of it inside one transaction, as one call.
        auto r = reader();
        EXPECT_TRUE(r && r->begin_deferred_transaction());
        struct End {
            std::shared_ptr<SCReader> r;
            ~End() {
                if (r) (void)r->end_transaction();
            }
        } end{r};
        auto t = TessarineCard::create(r);
        EXPECT_TRUE(t);
        if (!t) return {};
        const auto objects = t->objects();
        const auto listed = [&](PO value) {
            for (const auto& o : objects)
                if (as_Object(o).id() == static_cast<int>(value) + 1) return true;
            return false;
        };
        // Objects that need the PIN are listed although their data stays unread.
        EXPECT_TRUE(listed(PO::PRINTED_INFO));
        EXPECT_TRUE(listed(PO::UNBLOCKING_PIN));
        const auto tries = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).retry_counter();
        EXPECT_TRUE(tries && *tries == 3);
        // The administration key is a key: it has no PIN counter to ask for.
        EXPECT_FALSE(t->role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY)).retry_counter());
        return commands();
    }
};

// Every command but SELECT and GET RESPONSE goes out once.
void expect_no_command_twice(const std::vector<std::string>& sent) {
    std::map<std::string, int> seen;
    for (const auto& c : sent) {
        if (c.rfind(SELECT, 0) == 0 || c.rfind(GET_RESPONSE, 0) == 0) continue;
        EXPECT_EQ(++seen[c], 1) << c << " sent twice";
    }
}

// Dates every file of the registry back to a fixed day: a value written again carries today's.
void date_registry_back(const std::filesystem::path& root) {
    const auto long_ago = std::filesystem::file_time_type(std::chrono::hours(24 * 365));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file()) std::filesystem::last_write_time(e.path(), long_ago);
}

// The registry files written since they were dated back.
std::vector<std::string> rewritten_files(const std::filesystem::path& root) {
    const auto long_ago = std::filesystem::file_time_type(std::chrono::hours(24 * 365));
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.last_write_time() != long_ago) out.push_back(e.path().filename().string());
    return out;
}

TEST_F(LoadCommands, EachCommandOnceAndNoneTheEntryHolds) {
    struct Case {
        const char* fixture;
        const char* puk_container;
        size_t cold, warm;
    };
    for (const Case& c : {Case{"t6200", "00cb3fff055c035fc15f", 31, 19}, Case{"t4100", "00cb3fff055c035fc1fd", 34, 17}}) {
        SCOPED_TRACE(c.fixture);
        insert(c.fixture);
        for (const bool warm : {false, true}) {
            SCOPED_TRACE(warm ? "warm" : "cold");
            date_registry_back(registry.root());
            const auto sent = load();
            if (warm) {
                EXPECT_EQ(rewritten_files(registry.root()), std::vector<std::string>{});
            }
            const auto joined = fmt::format("{}", fmt::join(sent, " "));
            expect_no_command_twice(sent);
            for (const char* never : {"00cb3fff055c035fc109", "00cb3fff055c035fc108", c.puk_container, "00200080",
                                      "0020009b"})
                EXPECT_EQ(count(never), 0u) << never << ": " << joined;
            EXPECT_EQ(sent.size(), warm ? c.warm : c.cold) << joined;
        }
    }
}

// The tries a load read answer the flag question of that call only: asked in a later
// call, the counter comes from the card as it is then.
TEST_F(LoadCommands, TheLoadedTriesHoldOnlyInTheirOwnCall) {
    for (const char* fixture : {"t6200", "t4100"}) {
        SCOPED_TRACE(fixture);
        insert(fixture);
        auto t = create();
        ASSERT_TRUE(t);
        (void)t->objects();
        // One try went elsewhere since: the card now reports one try left.
        fault(R"({"ins":"20","action":"sw","sw":"63C1"})");
        const auto tries = t->role_from_id(static_cast<int>(PO::APPLICATION_PIN)).retry_counter();
        ASSERT_TRUE(tries);
        EXPECT_EQ(*tries, 1);
    }
}

} // namespace
} // namespace og::test
