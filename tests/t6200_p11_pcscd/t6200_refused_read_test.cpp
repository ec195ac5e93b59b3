// The production module under pkcs11-tool on a T6200 card whose answer to one container read
// is refused, compared through og-cardsim's saved state: renaming a key container whose
// container read is refused changes nothing on the card, and a freshness update whose read is
// refused leaves the freshness container as it was.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "t6200_card.h"

namespace og::p11test {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The saved state without any member named `key`, wherever it sits.
nlohmann::json without(nlohmann::json j, const std::string& key) {
    if (j.is_object()) j.erase(key);
    if (j.is_structured())
        for (auto it = j.begin(); it != j.end(); ++it) *it = without(*it, key);
    return j;
}

class T6200RefusedRead : public T6200Card {
protected:
    struct Run {
        nlohmann::json before, after;
        std::vector<std::string> commands;
        std::string result;
    };
    // One process lists the objects, a second one renames the 9A container; the card starts
    // from the fixture with its own state file and registry, and the fault rule, if any.
    Run rename(const std::string& fault) {
        Run run;
        test::TempDir dir;
        const fs::path state = dir.path() / "state.json";
        test::LoggingRegistry registry;
        std::vector<std::string> extra{"--state", state.string()};
        if (!fault.empty()) extra.insert(extra.end(), {"--fault", fault});
        stop_card();
        using namespace std::chrono_literals;
        EXPECT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        sim = std::make_unique<test::Simulator>("t6200", 0, extra);
        EXPECT_TRUE(sim->started());
        const auto tool = [&](const std::string& args) {
            return test::run_command(registry.env() + " pkcs11-tool --module " + MODULE + " " + args).out;
        };
        std::string out;
        EXPECT_TRUE(test::eventually([&] { return has(out = tool("--list-token-slots"), "token label"); }, 30s)) << out;
        // 9A's container is named "PIV Authentication": its keys carry that as their CKA_ID.
        const std::string id = "5049562041757468656e7469636174696f6e";
        EXPECT_TRUE(has(tool("--login --pin " + USER_PIN + " --list-objects"), "ID:         " + id));
        run.before = nlohmann::json::parse(file_text(state));
        run.result = tool("--login --pin " + USER_PIN + " --type privkey --id " + id + " --set-id 72656e616d6564");
        run.after = nlohmann::json::parse(file_text(state));
        run.commands = sim->hex_commands();
        stop_card();
        return run;
    }
    // A PUT DATA of the tag (its first piece when chained).
    static bool writes(const std::string& command, const std::string& tag) {
        return command.substr(2, 6) == "db3fff" && command.find("5c03" + tag) != std::string::npos;
    }
    // The reads of a container's tag before the first write of that tag in a run.
    static size_t reads_before_write(const std::vector<std::string>& commands, const std::string& tag) {
        size_t reads = 0;
        for (const auto& c : commands) {
            if (writes(c, tag)) break;
            if (c.rfind("00cb3fff055c03" + tag, 0) == 0) ++reads;
        }
        return reads;
    }
    // The rule that refuses the read just before the first write of the tag, counted in a run
    // without faults.
    std::string refuse_read_before_write(const std::string& tag) {
        const Run clean = rename("");
        const size_t reads = reads_before_write(clean.commands, tag);
        EXPECT_GE(reads, 1u) << tag;
        EXPECT_NE(clean.after, clean.before) << "the rename writes the card";
        return fmt::format(R"({{"ins":"CB","tag":"{}","action":"sw","sw":"6A80","skip":{},"times":1}})", tag,
                           reads > 0 ? reads - 1 : 0);
    }
};

// The read of the container before the rename is refused: the card is byte-identical.
TEST_F(T6200RefusedRead, RefusedReadBeforeARenameLeavesTheCard) {
    const Run refused = rename(refuse_read_before_write("5fc105"));
    EXPECT_EQ(refused.after, refused.before);
    for (const auto& c : refused.commands) EXPECT_FALSE(writes(c, "5fc105")) << c;
}

// The read of the freshness container before its update is refused: the rename itself went
// through, and nothing else on the card changed, the freshness container above all.
TEST_F(T6200RefusedRead, RefusedReadBeforeAFreshnessUpdateLeavesItsContainer) {
    const Run refused = rename(refuse_read_before_write("5fc151"));
    EXPECT_NE(refused.after, refused.before);
    EXPECT_EQ(without(refused.after, "5FC105"), without(refused.before, "5FC105"));
    for (const auto& c : refused.commands) EXPECT_FALSE(writes(c, "5fc151")) << c;
}

} // namespace
} // namespace og::p11test
