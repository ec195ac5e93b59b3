// Which cards T52Card::create claims, over in-process simulated 2.7-generation cards:
// its result, its log lines and the commands it sends.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "middleware/cards/t52/token_t52.h"
#include "support/bytes.h"
#include "support/inproc/inproc_pcsc.h"
#include "support/log_capture.h"
#include "support/temp_registry.h"
#include "tools/cardsim/card.hpp"
#include "tools/cardsim/state.hpp"

namespace og::test {
namespace {

namespace inproc = platform::pcsc::inproc;
// The only reader the in-process backend has; reader() finds it again by this name among all the
// readers.
constexpr const char* READER = "Sim Reader 00";

// Finds the named fixture through the card simulator's resolver and parses the file as JSON.
nlohmann::json fixture_json(const std::string& name) {
    std::ifstream in(cardsim::resolve_fixture(name));
    return nlohmann::json::parse(in);
}

// Each test gets a new temporary registry, a log capture on it, and an in-process PC/SC backend
// that ScopedBackend installs for the test's lifetime; SetUp adds the one reader.
class T52Detection : public ::testing::Test {
protected:
    void SetUp() override { be.add_reader(READER); }

    // Removes any card already in the reader first, so the variant loop can insert a new card on
    // each pass; relative paths in the state resolve against the directory of the "t52" fixture.
    void insert(const nlohmann::json& j) {
        if (card) be.remove_card(READER);
        card = std::make_shared<cardsim::Card>(
            cardsim::state_from_json(j, cardsim::resolve_fixture("t52").parent_path()));
        be.insert_card(READER, card);
    }
    // Adds the parsed fault rule to the current card, so insert must run first because card is
    // dereferenced.
    void fault(const std::string& json) { card->add_fault(cardsim::FaultRule::from_json(nlohmann::json::parse(json))); }
    // Searches the reader list again on each call and returns nullptr when no reader has the name.
    std::shared_ptr<SCReader> reader() {
        for (auto& r : SCReader::get_all_readers().value())
            if (r->name() == READER) return r;
        return nullptr;
    }
    // Hex of each journaled command whose entry has an empty event field, so only the commands
    // sent to the card are returned, in journal order.
    std::vector<std::string> commands() {
        return card->with_journal([](cardsim::Journal& j) {
            std::vector<std::string> out;
            for (const auto& e : j.entries())
                if (e.event.empty()) out.push_back(hex(Bytes(e.command.begin(), e.command.end())));
            return out;
        });
    }
    std::vector<std::string> messages() { return test::messages(log); }

    // Declared before log because log is built from it, and members are constructed in declaration
    // order.
    TempRegistry registry{"og-t52"};
    LogCapture log{registry, LogOptions{1 << 26, 3, 5}};
    inproc::InprocBackend be;
    // Built from be, so be must be declared first; reverse destruction order also tears scoped
    // down before be.
    inproc::ScopedBackend scoped{be};
    // Stays empty until insert runs; fault and commands dereference it.
    std::shared_ptr<cardsim::Card> card;
};

// NONE means create returns no card; T52 and DADI27 name the class that create must return.
enum class Outcome { NONE, T52, DADI27 };

// One detection case: a JSON patch and a fault rule, each optional, plus the expected outcome; an
// empty line or no_prefix skips that check.
struct Variant {
    std::string name;
    std::function<void(nlohmann::json&)> patch;
    std::string fault;  // a fault rule, or empty
    Outcome outcome;
    std::string line;       // a log line the variant must write
    std::string no_prefix;  // the hex prefix of a command that must not be sent
};

// Substring match, so a prefix such as "Unknown applet: " matches whatever detail follows it.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(T52Detection, FixtureVariants) {
    // Makes a patch that sets only the ACA version string; for example, version("10020800") writes
    // that string into gscis.aca.version.
    auto version = [](const char* v) { return [v](nlohmann::json& j) { j["gscis"]["aca"]["version"] = v; }; };
    const Variant variants[] = {
        {"aca select 6A82", {}, R"({"ins":"A4","p1":"04","data_prefix":"A0000000791000","action":"sw","sw":"6A82"})",
         Outcome::NONE, "Error selecting ACA: ", "80564000"},
        {"get properties 6D00", {}, R"({"cla":"80","ins":"56","p1":"40","action":"sw","sw":"6D00"})", Outcome::NONE,
         "", "00a4040007a0000000790300"},
        {"truncated properties", {}, R"({"cla":"80","ins":"56","p1":"40","action":"truncate","bytes":1})",
         Outcome::NONE, "Cannot parse 2.7 ACA properties", ""},
        {"version 10020701", version("10020701"), "", Outcome::T52, "Found Orvane Applet 2.7: ", ""},
        {"version 10020700 unmanaged", version("10020700"), "", Outcome::T52, "Found Orvane Applet 2.7: ", ""},
        {"version 10020700 managed without PIV", [&](nlohmann::json& j) {
             j["gscis"]["aca"]["version"] = "10020700";
             j["gscis"]["aca"]["managed"] = true;
         }, "", Outcome::T52, "Found Orvane Applet 2.7: ", ""},
        {"version 10020700 managed with PIV", [&](nlohmann::json& j) {
             j["gscis"]["aca"]["version"] = "10020700";
             j["gscis"]["aca"]["managed"] = true;
             // Copies the PIV end-point section from the "t52-piv" fixture; with it, the managed
             // 10020700 card becomes DADI27Rude instead of T52Card.
             j["gscis"]["piv_ep"] = fixture_json("t52-piv")["gscis"]["piv_ep"];
         }, "", Outcome::DADI27, "Is a managed PIV 2.7 card", ""},
        {"version 10020800", version("10020800"), "", Outcome::NONE, "Unknown applet: ", "00a4040007a0000000790300"},
        {"version 100207", version("100207"), "", Outcome::NONE, "Unknown applet: ", ""},
        {"no serial number", [](nlohmann::json& j) { j.erase("gp"); }, "", Outcome::NONE, "Error parsing response: ", ""},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        // Reloaded on every pass so that one variant's patch never carries into the next.
        auto j = fixture_json("t52");
        if (v.patch) v.patch(j);
        insert(j);
        // Added after insert because the rule goes onto the card that was just inserted.
        if (!v.fault.empty()) fault(v.fault);
        (void)messages();
        std::shared_ptr<SmartCard> made;
        // create must report a card it does not claim by returning null, not by throwing.
        EXPECT_NO_THROW(made = T52Card::create(reader()));
        const auto lines = messages();
        if (v.outcome == Outcome::T52) {
            ASSERT_TRUE(made);
            // Checks the dynamic type, while _class_name checks the name the object reports.
            EXPECT_NE(dynamic_cast<T52Card*>(made.get()), nullptr);
            EXPECT_EQ(made->_class_name(), "class og::T52Card");
            EXPECT_EQ(made->info.label, "Tessarine v2.7 Card");
        } else if (v.outcome == Outcome::DADI27) {
            ASSERT_TRUE(made);
            EXPECT_EQ(made->_class_name(), "class og::DADI27Rude");
            EXPECT_EQ(made->info.label, "Tessarine v2.7 PIV Card");
        } else {
            EXPECT_FALSE(made);
        }
        if (!v.line.empty()) {
            EXPECT_TRUE(has_line(lines, v.line)) << v.line;
        }
        if (v.no_prefix.size()) {
            for (const auto& c : commands()) {
                // rfind(prefix, 0) returns 0 only when the command begins with the prefix, so no
                // sent command may start with it.
                EXPECT_NE(c.rfind(v.no_prefix, 0), 0u) << c;
            }
        }
        // This variant names no required line; instead none of the four error lines may appear.
        if (v.name == "get properties 6D00") {
            for (const char* t : {"Error selecting ACA", "Cannot parse", "Unknown applet", "Error parsing response"}) {
                EXPECT_FALSE(has_line(lines, t)) << t;
            }
        }
        if (v.name == "aca select 6A82") {
            // The select error must appear exactly once in the captured lines.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("Error selecting ACA: ") != std::string::npos; }),
                      1);
        }
    }
}

// The applet list of a card: records as the ACA lists them, answered from the ACA data
// cache the second time.
TEST_F(T52Detection, AppletListAndProperties) {
    insert(fixture_json("t52"));
    auto made = std::dynamic_pointer_cast<T52Card>(T52Card::create(reader()));
    ASSERT_TRUE(made);
    // Already includes the commands that create sent; fetching the list must add more.
    auto before = commands().size();
    auto list = made->get_applet_list();
    ASSERT_TRUE(list);
    // The list maps each AID to a number; here the card-data applet gets 1 and the PKI applet gets
    // 2.
    EXPECT_EQ(list->at(T52Card::CARD_DATA_APPLET_AID), 1);
    EXPECT_EQ(list->at(unhex("A0000000790301")), 2);
    auto sent = commands().size();
    EXPECT_GT(sent, before);
    ASSERT_TRUE(made->get_applet_list());
    // The second call sends nothing, because it is answered from the cache.
    EXPECT_EQ(commands().size(), sent);

    auto props = made->get_applet_properties(unhex("A0000000790301"));
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->pki_objects.empty());
    sent = commands().size();
    ASSERT_TRUE(made->get_applet_properties(unhex("A0000000790301")));
    // A repeated properties read for the same AID is also served without commands.
    EXPECT_EQ(commands().size(), sent);

    EXPECT_EQ(*made->get_applet_aid(0x1F), T52Card::ACA_AID);
}

TEST_F(T52Detection, AppletListRecordPastTheAnswer) {
    auto j = fixture_json("t52");
    // The second record's AID length runs past the end of the answer, as the expected log line
    // states (need 10, have 4).
    j["gscis"]["applet_list"] = "010007A00000007902FB02000AA0000000";
    insert(j);
    auto made = std::dynamic_pointer_cast<T52Card>(T52Card::create(reader()));
    ASSERT_TRUE(made);
    (void)messages();
    auto list = made->get_applet_list();
    ASSERT_TRUE(list);
    // The parser keeps the first record and drops the one that overflows.
    EXPECT_EQ(list->size(), 1u);
    EXPECT_TRUE(has_line(messages(), "AID length overflows the buffer (need 10, have 4)"));
}

} // namespace
} // namespace og::test
