// Configuration readers over the machine hive: types, list keys, failures and their lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/config_registry.h"
#include "support/log_capture.h"

namespace og {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using og::test::LogCapture;
using og::test::message_of;
using og::test::TempRegistry;
namespace reg = platform::registry;

// The policy key the authentication cache settings are read from: its "Timeout" value is
// AUTHCACHE_EXPIRY_MINUTES, and its PINCachingTypeForPINAlwaysConfiguredPrivateKeys value is
// AUTHCACHE_AUTH_ALWAYS_MODE.
const char* AUTH_KEY = "SOFTWARE\\Policies\\Orvane Global\\SharedStore\\Authentication";
// The value names under this key, not their data, make up READER_BLACKLIST.
const char* BLACKLIST_KEY = "SOFTWARE\\Policies\\Orvane Global\\Quillmark\\CommunicationProvider\\ReaderBlackList";
// Its "DisableCaching" value is read as PERSISTENT_CACHE_DISABLED.
const char* CACHE_SWITCH_KEY = "SOFTWARE\\Orvane Global\\Quillmark\\DiscoveryProvider";

// Each test gets its own temporary registry and a log capture bound to it, so values and log lines
// from one test never reach another.
class Config : public ::testing::Test {
protected:
    TempRegistry registry;
    LogCapture log{registry};

    // Drops whatever was logged while the registry and capture were set up, so a test's first
    // lines_of sees only its own read.
    void SetUp() override { (void)log.new_lines(); }

    // The lines that one read wrote.
    template <typename F>
    std::vector<std::string> lines_of(F&& read) {
        (void)log.new_lines();
        // new_lines was drained just above, so the lines returned are exactly those this one call
        // produced.
        read();
        return log.new_lines();
    }
};

// One integer read: store puts the value in place, and expected is what get_key must return
// afterwards.
struct Case {
    std::string what;
    std::function<void(const reg::Key&)> store; // into the key's own registry key
    int expected;
    // The text before '*' is the level tag, matched anywhere in the log line; the text after "* "
    // must equal the line's message exactly.
    std::string line; // the one line expected, "" for none
};

// Integer reads keep only the low 32 bits, seen as a signed int: 4294967295 gives -1, 4294967301
// (2^32 + 5) gives 5 and 2^32 gives 0. A value of the wrong type gives the default 15 and an ERROR
// line naming the type code; a missing or unreadable value gives 15 and an INFO line.
TEST_F(Config, IntegerKeys) {
    const std::string info = "|Level::L_INFO|";
    const std::vector<Case> cases = {
        {"DWORD", [](const reg::Key& k) { (void)k.write_dword("Timeout", 30); }, 30, ""},
        {"DWORD all ones", [](const reg::Key& k) { (void)k.write_dword("Timeout", 4294967295u); }, -1, ""},
        {"QWORD keeps its low half", [](const reg::Key& k) { (void)k.write_qword("Timeout", 4294967301ull); }, 5, ""},
        {"QWORD 2^32", [](const reg::Key& k) { (void)k.write_qword("Timeout", 4294967296ull); }, 0, ""},
        {"text", [](const reg::Key& k) { (void)k.write_sz("Timeout", "12"); }, 15,
         "|Level::L_ERROR|* Invalid type for int key: 1"},
        {"binary", [](const reg::Key& k) { (void)k.write_binary("Timeout", {1}); }, 15,
         "|Level::L_ERROR|* Invalid type for int key: 3"},
        {"no value", [](const reg::Key&) {}, 15,
         "|Level::L_INFO|* Error reading configuration AUTHCACHE_EXPIRY_MINUTES: Cannot get the value type: "
         "RegQueryValueExW failed., returning default"},
        {"unreadable number", [](const reg::Key& k) { std::ofstream(k.directory() / "Timeout.dword") << "junk"; }, 15,
         "|Level::L_INFO|* Error reading configuration AUTHCACHE_EXPIRY_MINUTES: Cannot get DWORD value: "
         "RegGetValueW failed., returning default"},
    };
    // The key is deleted before each case, so a value stored by an earlier case cannot answer this
    // one.
    for (const auto& c : cases) {
        (void)reg::delete_key(reg::Hive::MACHINE, AUTH_KEY);
        c.store(registry.machine(AUTH_KEY));
        int got = 0;
        auto lines = lines_of([&] { got = config::get_key(config::AUTHCACHE_EXPIRY_MINUTES); });
        EXPECT_EQ(got, c.expected) << c.what;
        if (c.line.empty()) {
            EXPECT_THAT(lines, ElementsAre()) << c.what;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // For "|Level::L_ERROR|* Invalid type for int key: 1" the prefix is "|Level::L_ERROR|"
        // and, starting two characters after the star, the message is "Invalid type for int key:
        // 1".
        auto star = c.line.find('*');
        EXPECT_THAT(lines[0], HasSubstr(c.line.substr(0, star))) << c.what;
        EXPECT_EQ(message_of(lines[0]), c.line.substr(star + 2)) << c.what;
        // Every configuration line carries the "|common|" tag.
        EXPECT_THAT(lines[0], HasSubstr("|common|")) << c.what;
    }
}

// With no key present, each read returns its default and logs one INFO line, naming the
// configuration key and the failed open.
TEST_F(Config, AMissingKeyGivesTheDefaultAndOneLine) {
    struct Missing {
        std::function<std::string()> read;
        std::string expected;
        std::string key_name;
    };
    const std::vector<Missing> cases = {
        {[] { return std::to_string(config::get_key(config::AUTHCACHE_EXPIRY_MINUTES)); }, "15", "AUTHCACHE_EXPIRY_MINUTES"},
        {[] { return std::to_string(config::get_key(config::PERSISTENT_CACHE_DISABLED)); }, "0", "PERSISTENT_CACHE_DISABLED"},
        {[] { return config::get_key(config::READER_BLACKLIST); }, "Microsoft Virtual Smart Card;Windows Hello", "READER_BLACKLIST"},
        {[] { return config::get_key(config::OUTLOOK_HASH_ALGORITHM); }, "SHA256", "OUTLOOK_HASH_ALGORITHM"},
        {[] { return std::string(enum_name(config::get_key(config::AUTHCACHE_AUTH_ALWAYS_MODE))); },
         "AuthAlwaysCacheMode::SINGLE_USE", "AUTHCACHE_AUTH_ALWAYS_MODE"},
    };
    for (const auto& c : cases) {
        std::string got;
        auto lines = lines_of([&] { got = c.read(); });
        EXPECT_EQ(got, c.expected);
        ASSERT_EQ(lines.size(), 1u) << c.key_name;
        EXPECT_THAT(lines[0], HasSubstr("|Level::L_INFO|"));
        EXPECT_EQ(message_of(lines[0]),
                  "Error reading configuration " + c.key_name + ": RegOpenKeyExW failed., returning default");
    }
}

// Booleans look at all 64 bits: 2^32 has a zero low half yet reads true, where an integer read of
// the same value gives 0. Any nonzero value counts as true.
TEST_F(Config, BooleanKeys) {
    auto key = registry.machine(CACHE_SWITCH_KEY);
    struct B {
        std::function<void()> store;
        bool expected;
    };
    for (const auto& c : std::vector<B>{
             {[&] { (void)key.write_dword("DisableCaching", 2); }, true},
             {[&] { (void)key.write_dword("DisableCaching", 0); }, false},
             {[&] { (void)key.write_qword("DisableCaching", 4294967296ull); }, true}, // the whole 64 bits count
         }) {
        c.store();
        EXPECT_EQ(config::get_key(config::PERSISTENT_CACHE_DISABLED), c.expected);
    }
    (void)key.write_sz("DisableCaching", "1");
    // A text value reads as false and logs one ERROR line with the type code 1.
    auto lines = lines_of([] { EXPECT_FALSE(config::get_key(config::PERSISTENT_CACHE_DISABLED)); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("|Level::L_ERROR|"));
    EXPECT_EQ(message_of(lines[0]), "Invalid type for bool key: 1");
}

// The names are ordered by their numbers read as signed values: B=1 comes before A=2, and C, whose
// value is text, still appears, ahead of both.
TEST_F(Config, ListKeysJoinValueNamesInTheOrderOfTheirNumbers) {
    auto key = registry.machine(BLACKLIST_KEY);
    EXPECT_EQ(config::get_key(config::READER_BLACKLIST), "") << "an empty list blacklists nothing";
    (void)key.write_dword("A", 2);
    (void)key.write_dword("B", 1);
    (void)key.write_sz("C", "ignored");
    EXPECT_EQ(config::get_key(config::READER_BLACKLIST), "C;B;A");
    (void)key.write_dword("D", 0x80000000u); // negative as a signed number: first
    EXPECT_EQ(config::get_key(config::READER_BLACKLIST), "D;C;B;A");

    // The file is written straight into the registry's backing directory, giving a value whose
    // number cannot be read.
    std::ofstream(registry.root() / "machine" / "SOFTWARE/Policies/Orvane Global/Quillmark/CommunicationProvider/"
                                                "ReaderBlackList/E.dword")
        << "not a number";
    // A single unreadable entry makes the whole list fall back to its default, with one line, and
    // does not just skip that name.
    auto lines = lines_of([] {
        EXPECT_EQ(config::get_key(config::READER_BLACKLIST), "Microsoft Virtual Smart Card;Windows Hello");
    });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]),
              "Error reading configuration READER_BLACKLIST: Cannot get DWORD value: RegGetValueW failed., "
              "returning default");
}

// Only the exact texts pick a mode: different case, a trailing space or empty text all give
// SINGLE_USE without a log line. A DWORD where text is expected gives the default and one INFO
// line.
TEST_F(Config, PinAlwaysModeIsReadAsExactText) {
    auto key = registry.machine(AUTH_KEY);
    const char* name = "PINCachingTypeForPINAlwaysConfiguredPrivateKeys";
    struct M {
        std::string text;
        config::AuthAlwaysCacheMode mode;
    };
    for (const auto& c : std::vector<M>{{"User Acknowledgement", config::AuthAlwaysCacheMode::USER_ACKNOWLEDGEMENT},
                                        {"Full Caching", config::AuthAlwaysCacheMode::FULL_CACHING},
                                        {"full caching", config::AuthAlwaysCacheMode::SINGLE_USE},
                                        {"Full Caching ", config::AuthAlwaysCacheMode::SINGLE_USE},
                                        {"", config::AuthAlwaysCacheMode::SINGLE_USE}}) {
        (void)key.write_sz(name, c.text);
        EXPECT_EQ(config::get_key(config::AUTHCACHE_AUTH_ALWAYS_MODE), c.mode) << c.text;
    }
    (void)key.write_dword(name, 2);
    auto lines = lines_of(
        [] { EXPECT_EQ(config::get_key(config::AUTHCACHE_AUTH_ALWAYS_MODE), config::AuthAlwaysCacheMode::SINGLE_USE); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("|Level::L_INFO|"));
    EXPECT_EQ(message_of(lines[0]),
              "Error reading configuration AUTHCACHE_AUTH_ALWAYS_MODE: Cannot get the size of the string value: "
              "RegGetValueW failed., returning default");
}

// A key with no location of its own is found under the fallback path with its own name as the
// value name; list keys have an empty value name, and LOGGING_MAX_FILE_COUNT uses
// "MaxFileBackups".
TEST_F(Config, KeysWithoutALocationLiveUnderTheFallbackKeyOnly) {
    auto loc = config::registry_location(config::LOGGING_VERBOSITY);
    EXPECT_EQ(loc.path, "SOFTWARE\\Orvane Global\\TessarineAPI\\Config");
    EXPECT_EQ(loc.value_name, "LOGGING_VERBOSITY");
    EXPECT_EQ(config::registry_location(config::READER_BLACKLIST).value_name, "") << "a list key";
    EXPECT_EQ(config::registry_location(config::LOGGING_MAX_FILE_COUNT).value_name, "MaxFileBackups");
    (void)registry.machine("SOFTWARE\\Orvane Global\\Logging").write_dword("LOGGING_VERBOSITY", 6);
    (void)registry.machine(og::test::CONFIG_KEY).write_dword("LOGGING_VERBOSITY", 4);
    // 4 comes from the value under CONFIG_KEY; the 6 under the Logging key is never read.
    EXPECT_EQ(config::get_key(config::LOGGING_VERBOSITY), 4);
    // The user hive is never consulted.
    (void)reg::create_key(reg::Hive::USER, AUTH_KEY)->write_dword("Timeout", 99);
    // The 99 stored in the user hive is ignored, so the machine default of 15 is returned.
    EXPECT_EQ(config::get_key(config::AUTHCACHE_EXPIRY_MINUTES), 15);
}

// A trailing separator adds no empty piece and empty text gives no pieces, but ";" still gives one
// empty piece; split_views keeps the trailing one.
TEST(ConfigSplit, PiecesBetweenSeparators) {
    EXPECT_THAT(config::split("a;;b", ';'), ElementsAre("a", "", "b"));
    EXPECT_THAT(config::split("a;", ';'), ElementsAre("a"));
    EXPECT_THAT(config::split(";a", ';'), ElementsAre("", "a"));
    EXPECT_THAT(config::split("", ';'), ElementsAre());
    EXPECT_THAT(config::split(";", ';'), ElementsAre(""));
}

} // namespace
} // namespace og
