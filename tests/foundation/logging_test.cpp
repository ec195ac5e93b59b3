// Scoped function logging, the log file and its settings, and the return texts of Ret.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "common/exception.h"
#include "common/log_sink.h"
#include "config/log_settings.h"
#include "common/logging.h"
#include "common/ret.h"
#include "common/uuid.h"
#include "support/log_capture.h"
#include "platform/process.h"

namespace og {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using og::test::LogCapture;
using og::test::message_of;
using og::test::TempRegistry;

// Set by found_it to the line of its own return statement, so the exit-line test can check that
// the exit line reports where the returned Ret was made.
int g_found_return_line = 0;

Ret<bool> found_it(int id) {
    OG_FUNC(log::COMMON, id);
    // __LINE__ + 1 is the line of the return below, so nothing may be inserted between these two
    // lines without breaking that check.
    g_found_return_line = __LINE__ + 1;
    return true;
}
// Returns a bare code, which the case table expects as "Ret(e=Code::NOT_FOUND)"; the next function
// adds the message "x", shown before the code in parentheses.
Ret<bool> not_found() {
    OG_FUNC(log::COMMON);
    return Error::Code::NOT_FOUND;
}
Ret<bool> not_found_with_message() {
    OG_FUNC(log::COMMON);
    return Error(Error::Code::NOT_FOUND, "x");
}
Ret<void> succeeds() {
    OG_FUNC(log::COMMON);
    return {};
}
// The case table expects "Ret(v=7)", so a uint8_t result must print as a number and not as a
// character.
Ret<uint8_t> seven() {
    OG_FUNC(log::COMMON);
    return uint8_t{7};
}
// Has no fmt formatter, so its result is expected to show as "<unformattable>{}".
struct Opaque {};
Ret<Opaque> opaque() {
    OG_FUNC(log::COMMON);
    return Opaque{};
}
// A second Ret is built before the returned one; the table expects v=2, so the exit line shows the
// last Ret made in the function.
Ret<int> two_rets() {
    OG_FUNC(log::COMMON);
    Ret<int> first(1);
    (void)first;
    return 2;
}
// Has no scope of its own; its Ret(5) is made inside calls_unscoped after `mine`, yet the table
// expects v=7, so a helper's Ret must not replace the caller's text.
Ret<int> unscoped_helper() { return 5; }
Ret<int> calls_unscoped() {
    OG_FUNC(log::COMMON);
    Ret<int> mine(7);
    auto other = unscoped_helper();
    (void)other;
    return mine;
}
// A void function with a scope still gets an exit line, with nothing after "Returning: ".
void returns_nothing() { OG_FUNC(log::COMMON); }
// The exception is caught and the function returns normally, yet the table expects "Throwing: card
// went away", so the exit line keeps the text of the last Exception thrown within the scope.
Ret<void> throws_and_catches() {
    OG_FUNC(log::MIDDLEWARE);
    try {
        throw Exception("card went away");
    } catch (const Exception&) {
    }
    return {};
}
// The PIN is never handed to the macro; og::log::impl::masked stands in its place in the argument
// list, and the masked scope hides both the result and any exception text.
Ret<Bytes> secret_result(const Bytes& pin, int slot) {
    OG_FUNC_MASKED(log::AUTHCACHE, og::log::impl::masked, slot);
    return pin;
}
Ret<void> secret_throw() {
    OG_FUNC_MASKED(log::COMMON);
    throw Exception("the PIN was 1234");
}

// The USR field of each line is uuid_from_name of the login name, not the name itself.
std::string expected_user() { return uuid_from_name(platform::get_user_name()); }

// Each test gets its own TempRegistry, so settings written by one test vanish with its temporary
// directory.
class Logging : public ::testing::Test {
protected:
    TempRegistry registry;
};

// Enabling logging for the first time writes seven banner lines; a second reconfigure with
// unchanged settings must add none, leaving only found_it's entry and exit.
TEST_F(Logging, FirstSetUpWritesTheBannerIntoProcessPidLogAndASecondOneDoesNot) {
    LogCapture log(registry);
    auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    ASSERT_TRUE(std::filesystem::exists(log.file()));

    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> messages;
    for (const auto& l : lines) {
        // Every banner line comes from reconfigure_spdlog in common/log_sink.cpp at L_INFO, under
        // the "common" category.
        EXPECT_THAT(l, HasSubstr("|Level::L_INFO|common/log_sink.cpp:"));
        EXPECT_THAT(l, HasSubstr("|log::reconfigure_spdlog "));
        EXPECT_TRUE(l.starts_with("|common|")) << l;
        messages.push_back(message_of(l));
    }
    EXPECT_EQ(messages[0], "Re-Initialized logging");
    EXPECT_EQ(messages[1], "Process: " + exe);
    EXPECT_EQ(messages[2], "Version: 9.8.0.5592");
    EXPECT_TRUE(std::regex_match(messages[3], std::regex("Git hash: [0-9a-f]{40}"))) << messages[3];
    EXPECT_EQ(messages[4], "Flavour: TESSARINE");
    EXPECT_TRUE(messages[5].starts_with("Build: ")) << messages[5];
    EXPECT_EQ(messages[6], "Mode: Release");

    log::reconfigure_logging(false, true);
    (void)found_it(1);
    lines = log.new_lines();
    ASSERT_EQ(lines.size(), 2u) << "no second banner";
    // Asked only after new_lines has read the file, so any line this call writes cannot disturb
    // the count above.
    EXPECT_EQ(config::log_file_path(), log.file());
}

TEST_F(Logging, EntryAndExitLinesFollowTheLineFormatAndAreFlushedAtOnce) {
    LogCapture log(registry);
    (void)log.new_lines();
    (void)found_it(42);
    // Read without any flush or shutdown: the lines must already be in the file.
    auto lines = log.new_lines();
    // Exactly the entry and the exit; the file is read straight after the call, with no flush or
    // shutdown in between.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // The prefix every line carries: category, process id, thread id in brackets and the user
    // uuid, each closed by '|'.
    std::string prefix = fmt::format(R"(^\|common\|PID={}\|TID=\[{}\]\|USR={}\|)", ::getpid(), ::gettid(),
                                     expected_user());
    std::smatch m;
    // The arguments appear as "id=42," with a trailing comma; the first number after the file name
    // is captured as the entry's line.
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex(prefix + R"(Level::L_FUNC_ENTRY\|tests/foundation/logging_test\.cpp:(\d+),(\d+)\|\{anonymous\}::found_it id=42,$)")))
        << lines[0];
    int entry_line = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_match(lines[1], m,
                                 std::regex(prefix + R"(Level::L_FUNC_EXIT\|tests/foundation/logging_test\.cpp:(\d+),\d+\|\{anonymous\}::found_it Returning: Ret\(v=true\)$)")))
        << lines[1];
    // The exit line carries the place of the recorded Ret, not the entry's.
    EXPECT_EQ(std::stoi(m[1]), g_found_return_line);
    EXPECT_NE(std::stoi(m[1]), entry_line);
}

TEST_F(Logging, ExitLinesShowTheLastReturnTextOfTheFunctionItself) {
    LogCapture log(registry);
    struct Case {
        std::function<void()> call;
        std::string exit;
    };
    std::vector<Case> cases = {
        {[] { (void)found_it(1); }, "Returning: Ret(v=true)"},
        {[] { (void)not_found(); }, "Returning: Ret(e=Code::NOT_FOUND)"},
        {[] { (void)not_found_with_message(); }, "Returning: Ret(e=x (Code::NOT_FOUND))"},
        {[] { (void)succeeds(); }, "Returning: Ret(void)"},
        {[] { (void)seven(); }, "Returning: Ret(v=7)"},
        {[] { (void)opaque(); }, "Returning: Ret(v=<unformattable>{})"},
        {[] { (void)two_rets(); }, "Returning: Ret(v=2)"},
        {[] { (void)calls_unscoped(); }, "Returning: Ret(v=7)"},
        {[] { returns_nothing(); }, "Returning: "},
        {[] { (void)throws_and_catches(); }, "Throwing: card went away"},
        {[] { (void)secret_result(Bytes{1, 2, 3, 4}, 2); }, "Returning: <masked>"},
        {[] { EXPECT_THROW((void)secret_throw(), Exception); }, "Throwing: <masked>"},
    };
    // new_lines is called first so that each case sees only its own two lines; calls_unscoped's
    // helper has no scope and adds none.
    for (const auto& c : cases) {
        (void)log.new_lines();
        c.call();
        auto lines = log.new_lines();
        ASSERT_EQ(lines.size(), 2u) << c.exit << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[1], HasSubstr("|Level::L_FUNC_EXIT|"));
        EXPECT_EQ(message_of(lines[1]), c.exit);
    }
}

// secret_result is given the bytes '9','8','7','6'; the check below requires that the text
// "39383736" never appears in the file.
TEST_F(Logging, SecretArgumentsAndResultsNeverReachTheFile) {
    LogCapture log(registry);
    (void)log.new_lines();
    (void)secret_result(Bytes{'9', '8', '7', '6'}, 3);
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(message_of(lines[0]), "og::log::impl::masked=<masked>,slot=3,");
    EXPECT_EQ(message_of(lines[1]), "Returning: <masked>");
    for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("39383736")));
    EXPECT_THROW((void)secret_throw(), Exception);
    // The exception carries "1234", and the file must never show it.
    for (const auto& l : log.new_lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("1234")));
}

TEST_F(Logging, SingleLinesCarryTheirLevelAndRespectTheVerbosity) {
    // At verbosity 5 the assertions below expect only the L_INFO and L_ERROR lines, so L_DEBUG
    // lines and scope entries and exits are dropped.
    LogCapture log(registry, {.verbosity = 5});
    (void)log.new_lines();
    OG_LOG(log::MIDDLEWARE, L_DEBUG, "dropped {}", 1);
    OG_LOG(log::MIDDLEWARE, L_INFO, "kept {}", 2);
    (void)found_it(3); // entry and exit are below L_INFO
    OG_LOG(log::MIDDLEWARE, L_ERROR, "kept {}", 3);
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("|middleware|"));
    EXPECT_THAT(lines[0], HasSubstr("|Level::L_INFO|"));
    EXPECT_EQ(message_of(lines[0]), "kept 2");
    EXPECT_THAT(lines[1], HasSubstr("|Level::L_ERROR|"));
}

TEST_F(Logging, DisabledLoggingCreatesNoFile) {
    LogCapture log(registry);
    auto file = log.file();
    // The file is removed after logging is switched off, so the check below proves that neither a
    // scope nor a single line creates it again.
    log.set_enabled(false);
    std::filesystem::remove(file);
    (void)found_it(1);
    OG_LOG(log::COMMON, L_ERROR, "nobody hears this");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A value that counts how often it is formatted, and a call that counts how often it runs.
struct Counted {
    // Reset to zero on each pass of the on/off loop.
    static inline int formatted = 0;
};
int g_argument_calls = 0;
// Counts how often the argument expression is evaluated; with logging off OG_LOG must not even
// call it.
int argument_call() { return ++g_argument_calls; }

} // namespace
} // namespace og

// Sits in the fmt namespace, outside og, as a specialization must; it reuses the string_view
// formatter to parse format specs and counts each formatting.
template <>
struct fmt::formatter<og::Counted> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::Counted&, Ctx& ctx) const {
        ++og::Counted::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace og {
namespace {

// Formats `c` once for the entry's parameters and once for the result on exit.
Ret<Counted> scoped_with(const Counted& c, int n) {
    OG_FUNC(log::COMMON, c, n);
    return c;
}

// With logging off neither a line's arguments, a scope's parameters nor a result are
// turned into text; with logging on the same calls format each of them.
TEST_F(Logging, WithLoggingOffNoArgumentIsFormatted) {
    LogCapture log(registry);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        log.set_enabled(on);
        Counted::formatted = 0;
        g_argument_calls = 0;
        OG_LOG(log::COMMON, L_ERROR, "{} {}", Counted{}, argument_call());
        (void)scoped_with(Counted{}, 1);
        // Three formattings with logging on: one for the OG_LOG argument, one for the entry
        // parameter, one for the result.
        EXPECT_EQ(Counted::formatted, on ? 3 : 0);
        EXPECT_EQ(g_argument_calls, on ? 1 : 0);
    }
}

// The entry happens while logging is off, so nothing is pushed; the exit then runs with logging on
// and finds the frame stack empty.
void switches_logging_on(const LogCapture& log) {
    OG_FUNC(log::COMMON);
    log.set_enabled(true);
}

TEST_F(Logging, AnExitWithoutItsEntryWritesTheLoggingErrorLine) {
    LogCapture log(registry);
    log.set_enabled(false);
    (void)log.new_lines();
    switches_logging_on(log);
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 1u);
    // This error line has no source place, shown as ":0,0".
    EXPECT_THAT(lines[0], HasSubstr("|Level::L_ERROR|:0,0| Logging error: L_FUNC_EXIT without a corresponding "
                                    "L_FUNC_ENTRY (empty stack)"));
}

void late_scope() { OG_FUNC(log::COMMON); }
// Its destructor runs at thread exit, when the thread's log frame stack may already be destroyed.
struct LateLogger {
    ~LateLogger() {
        late_scope();
        OG_LOG(log::COMMON, L_INFO, "late line");
    }
};

TEST_F(Logging, ScopesAtThreadEndWriteNothingOnceTheFrameStackIsGone) {
    LogCapture log(registry);
    (void)log.new_lines();
    // thread_locals are destroyed in reverse order of construction; `late` is built before
    // found_it creates the frame stack, so it outlives the stack. The three lines expected are
    // found_it's entry and exit and "late line": late_scope writes nothing, while OG_LOG still
    // writes.
    std::thread([] {
        // Built before the thread's first log frame, so destroyed after the frame stack.
        thread_local LateLogger late;
        (void)&late;
        (void)found_it(5);
    }).join();
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("found_it id=5,"));
    EXPECT_EQ(message_of(lines[2]), "late line");
}

// The setting is changed in the registry without calling reconfigure; after waiting longer than a
// second, the next scope entry re-reads the settings and turns logging off.
TEST_F(Logging, ThrottledReconfigurationPicksUpAChangeAfterASecond) {
    LogCapture log(registry);
    (void)registry.machine(og::test::LOGGING_PRODUCT_KEY).write_dword("Enabled", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    (void)found_it(1); // this entry re-reads the settings and finds logging off
    EXPECT_FALSE(log::logging_enabled());
}

TEST_F(Logging, WithoutAConfiguredDirectoryTheFileGoesUnderTheUsersStateDirectory) {
    // HOME is saved and restored at the end so that later tests see the original value.
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    // No LogCapture here, so no LOGGING_DIR is set and the default under HOME's .local/state is
    // used.
    const auto home = registry.root() / "home";
    ::setenv("HOME", home.c_str(), 1);
    (void)registry.machine(og::test::LOGGING_PRODUCT_KEY).write_dword("Enabled", 1);
    log::reconfigure_logging(false, true);
    auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const auto expected = home / ".local/state/Orvane Global/Logs" / fmt::format("{}-{}.log", exe, ::getpid());
    EXPECT_EQ(config::log_file_path(), expected);
    EXPECT_TRUE(std::filesystem::exists(expected));
    (void)registry.machine(og::test::LOGGING_PRODUCT_KEY).write_dword("Enabled", 0);
    log::reconfigure_logging(false, true);
    if (old_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(Logging, RotationKeepsTheConfiguredNumberOfBackupsOfBoundedSize) {
    constexpr int max_size = 4096, count = 2;
    LogCapture log(registry, {.max_file_size = max_size, .max_file_count = count});
    // 300 lines of over 60 characters each, plus the prefix, come to far more than 4096 × 3 bytes,
    // so the file must rotate more than once.
    for (int i = 0; i < 300; ++i) OG_LOG(log::COMMON, L_INFO, "filler line {} {}", i, std::string(60, 'x'));
    auto base = log.file();
    // Backups are named stem.N.ext, e.g. "prog-123.log" gives "prog-123.1.log".
    auto numbered = [&](int i) {
        return base.parent_path() / fmt::format("{}.{}{}", base.stem().string(), i, base.extension().string());
    };
    std::vector<std::filesystem::path> files = {base};
    for (int i = 1; i <= count; ++i) files.push_back(numbered(i));
    for (const auto& f : files) {
        ASSERT_TRUE(std::filesystem::exists(f)) << f;
        EXPECT_LE(std::filesystem::file_size(f), static_cast<uintmax_t>(max_size)) << f;
    }
    EXPECT_FALSE(std::filesystem::exists(numbered(count + 1)));
    size_t in_dir = std::distance(std::filesystem::directory_iterator(log.dir()), {});
    // The directory holds only the current file and its two backups, with no stray files left
    // over.
    EXPECT_EQ(in_dir, files.size());
}

// A size limit of 0 keeps logging off, and the log directory is never created.
TEST_F(Logging, ASizeLimitOfZeroLeavesLoggingOff) {
    LogCapture log(registry, {.max_file_size = 0});
    EXPECT_FALSE(log::logging_enabled());
    EXPECT_FALSE(std::filesystem::exists(log.dir()));
}

// The return type, parameter list and a leading "og::" are cut away; an empty signature stays
// empty.
TEST(LogText, ShortFunctionNames) {
    struct Case {
        const char* signature;
        const char* shown;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"og::Ret<og::p11::Session> og::p11::P11Slot::login(CK_USER_TYPE, const og::Bytes&)", "p11::P11Slot::login"},
             {"CK_RV C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG)", "C_Login"},
             {"void og::{anonymous}::helper()", "{anonymous}::helper"},
             {"", ""},
             {"a", "a"},
         })
        EXPECT_EQ(log::short_function_name(c.signature), c.shown) << c.signature;
}

TEST(LogText, ArgumentTextsNameEachArgumentAsWritten) {
    // Splitting happens only at top-level commas: those inside parentheses, brackets, double
    // quotes or single quotes stay part of a name.
    EXPECT_THAT(log::impl::split_arg_names("a, b.c, f(x, y), s[1, 2], \"p,q\", ','"),
                ElementsAre("a", "b.c", "f(x, y)", "s[1, 2]", "\"p,q\"", "','"));
    int hSession = 7;
    std::optional<Bytes> id;
    // An empty optional prints as "[None]", masked prints "<masked>", and each pair ends with a
    // comma; no names give "".
    EXPECT_EQ(log::impl::arg_text("hSession, id, og::log::impl::masked", hSession, id, og::log::impl::masked),
              "hSession=7,id=[None],og::log::impl::masked=<masked>,");
    EXPECT_EQ(log::impl::arg_text(""), "");
}

TEST(LogText, SourcePathsLoseTheRootInEitherSlashForm) {
    std::string root = OG_SOURCE_DIR;
    std::string back = root;
    std::replace(back.begin(), back.end(), '/', '\\');
    // The source root is removed together with the separator after it, whichever slash is used;
    // paths outside the root stay unchanged, and the root itself becomes "".
    EXPECT_EQ(log::relative_source_path(root + "/common/logging.cpp"), "common/logging.cpp");
    EXPECT_EQ(log::relative_source_path(back + "\\common\\logging.cpp"), "common\\logging.cpp");
    EXPECT_EQ(log::relative_source_path("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
    EXPECT_EQ(log::relative_source_path(root + "/"), "");
}

TEST(LogText, LevelsAndTheirLoggerLevels) {
    // Formatting honours width specs; a level value with no name formats as an empty string.
    EXPECT_EQ(fmt::format("{:>16}", log::Level::L_INFO), "   Level::L_INFO");
    EXPECT_EQ(fmt::format("{}", static_cast<log::Level>(7)), "");
    // 0, 1, 2 and 4 are spdlog's trace, debug, info and err levels.
    EXPECT_EQ(log::to_spdlog_level(log::Level::L_FUNC_ENTRY), 0);
    EXPECT_EQ(log::to_spdlog_level(log::Level::L_DEBUG), 1);
    EXPECT_EQ(log::to_spdlog_level(log::Level::L_INFO), 2);
    EXPECT_EQ(log::to_spdlog_level(log::Level::L_ERROR), 4);
}

TEST(RetValues, AccessAndTexts) {
    Ret<int> v(4);
    Ret<int> e(Error(Error::Code::INVALID_DATA, "odd"));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 4);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, Error::Code::INVALID_DATA);
    // error() on a value-holding Ret throws std::bad_optional_access.
    EXPECT_THROW((void)v.error(), std::bad_optional_access);
    EXPECT_EQ(fmt::format("{}", Ret<void>()), "no error");
    EXPECT_EQ(fmt::format("{}", Ret<void>(Error(Error::Code::RETRY, "again"))), "again (Code::RETRY)");
    // An unknown code gives an empty name inside the parentheses; an error without a message
    // starts with a blank.
    EXPECT_EQ(fmt::format("{}", Error(static_cast<Error::Code>(11), "m")), "m ()");
    EXPECT_EQ(fmt::format("{}", Error(Error::Code::OK)), " (Code::OK)");
}

} // namespace
} // namespace og
