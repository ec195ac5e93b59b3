// Byte and text helpers, name-based UUIDs, and process and environment information.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/exception.h"
#include "common/misc.h"
#include "common/stringutil.h"
#include "common/uuid.h"
#include "support/log_capture.h"
#include "platform/process.h"

namespace og {
namespace {

using ::testing::ElementsAre;
using og::test::LogCapture;
using og::test::message_of;
using og::test::TempRegistry;

// Copies the views into owned strings, so matchers compare and print text rather than views into a
// temporary.
std::vector<std::string> texts(const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
}

// Encoding is lowercase while decoding takes either case; text of odd length is refused with a
// message, and prefixes, spaces, colons or non-hex letters are refused by code.
TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(hex_encode({0x00, 0xAB, 0xFF}), "00abff");
    EXPECT_EQ(hex_encode({}), "");
    EXPECT_EQ(hex_decode("00ABff").value(), (Bytes{0x00, 0xAB, 0xFF}));
    EXPECT_EQ(hex_decode("").value(), Bytes{});
    auto odd = hex_decode("abc");
    EXPECT_EQ(odd.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(odd.error().message, "Bad hex encoding: does not have even length.");
    for (const char* bad : {"0x12", "1 2 ", "12:3", "g0"}) EXPECT_EQ(hex_decode(bad).code(), Error::Code::INVALID_DATA) << bad;
}

// Here the error message is empty and the bad character goes to the log as its decimal code
// instead: 'z' is 122.
TEST(Hex, ABadCharacterIsLoggedOnceWithItsCode) {
    TempRegistry registry;
    LogCapture log(registry);
    (void)log.new_lines();
    auto r = hex_decode("zz");
    EXPECT_EQ(r.error().code, Error::Code::INVALID_DATA);
    EXPECT_EQ(r.error().message, "");
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("|Level::L_ERROR|"));
    EXPECT_EQ(message_of(lines[0]), "Invalid hex character '122'");
}

// The standard alphabet with '+' and '/' and '=' padding; 100 bytes encode to 136 characters
// without a line break.
TEST(Base64, StandardAlphabetPaddingAndLenientDecoding) {
    EXPECT_EQ(base64_encode({0xfb, 0xff, 0x00}), "+/8A");
    EXPECT_EQ(base64_encode({'a'}), "YQ==");
    EXPECT_EQ(base64_encode(Bytes(100, 0x41)).find('\n'), std::string::npos);
    // Decoding skips the newline and reads "+/8A" as the same three bytes it was encoded from.
    EXPECT_EQ(base64_decode("+/\n8A").value(), (Bytes{0xfb, 0xff, 0x00}));
    EXPECT_EQ(base64_decode("YQ==").value(), Bytes{'a'});
    EXPECT_EQ(base64_decode("Y").value(), Bytes{}); // an incomplete group gives no byte
    // A round trip of 1000 random bytes checks every byte value and group length together.
    auto big = random_bytes(1000);
    EXPECT_EQ(base64_decode(base64_encode(big)).value(), big);
}

// Seven bytes in chunks of three give 3, 3 and 1; six give exactly two, with no empty chunk at the
// end.
TEST(TextHelpers, ChunksViewsAndTransformations) {
    Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    auto chunks = split_chunks(std::span<const uint8_t>(seven), 3);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].size(), 1u);
    EXPECT_EQ(split_chunks(std::span<const uint8_t>(seven.data(), 6), 3).size(), 2u);
    EXPECT_THAT(texts(split_chunks(std::string_view("abcde"), 2)), ElementsAre("ab", "cd", "e"));
    EXPECT_TRUE(split_chunks(std::string_view(), 2).empty());
    // A chunk size of zero throws rather than looping forever or returning nothing.
    EXPECT_THROW(split_chunks(std::string_view("x"), 0), Exception);

    // Unlike config::split, split_views keeps an empty piece after a trailing separator, and empty
    // text gives one empty piece; only a null pointer gives none.
    EXPECT_THAT(texts(split_views(";a;;b", ';')), ElementsAre("", "a", "", "b"));
    EXPECT_THAT(texts(split_views("a;", ';')), ElementsAre("a", ""));
    EXPECT_THAT(texts(split_views("", ';')), ElementsAre(""));
    EXPECT_TRUE(split_views(nullptr, ';').empty());

    // Only ASCII letters change; the byte 0xe9 is left as it is.
    EXPECT_EQ(to_upper("abz-\xe9"), "ABZ-\xe9");
    // Only leading bytes found in the set are removed, so the zero after the 1 stays; an empty set
    // removes nothing.
    EXPECT_EQ(trim_leading({0, 0, 1, 0}, {0}), (Bytes{1, 0}));
    EXPECT_EQ(trim_leading({0, 0}, {0}), Bytes{});
    EXPECT_EQ(trim_leading({0, 1}, {}), (Bytes{0, 1}));
    // The embedded NUL and the 0xff byte are kept as bytes.
    EXPECT_EQ(string_to_bytes(std::string("a\0\xff", 3)), (Bytes{'a', 0, 0xff}));
}

// Matches are replaced left to right and the inserted text is not searched again, so the "%P"
// inside "x%Py" stays; "aaaa" splits into two non-overlapping "aa". An empty pattern changes
// nothing.
TEST(TextHelpers, ReplaceAllWorksLeftToRightWithoutRescanning) {
    EXPECT_EQ(replace_all("%P-%I.log", "%P", "x%Py"), "x%Py-%I.log");
    EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all_pairs("%P-%I.log", {{"%P", "app.exe"}, {"%I", "4242"}}), "app.exe-4242.log");
}

// Each byte becomes one wide character, so the two UTF-8 bytes of an accented letter become two
// characters, and conversion stops at the first NUL: "ab\0cd" gives "ab".
TEST(TextHelpers, NarrowAndWideTextAreLatin1) {
    EXPECT_EQ(string_to_wstring("\xc3\xa9"), (std::wstring{L'\u00c3', L'\u00a9'}));
    EXPECT_EQ(wstring_to_string(std::wstring{L'\u00e9'}), "\xe9");
    EXPECT_EQ(string_to_wstring(std::string("ab\0cd", 5)), L"ab");
    TempRegistry registry;
    LogCapture log(registry);
    (void)log.new_lines();
    // A character above 0xFF has no single byte, so the whole result is empty and one line is
    // logged.
    EXPECT_EQ(wstring_to_string(L"ok\u0416"), "");
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "Failed to decode a widestring: invalid wide character");
}

TEST(TextHelpers, SystemErrorTextsAndRandomBytes) {
    // The text is the error number followed by the system's text in parentheses.
    EXPECT_EQ(system_error_message(ENOENT), "2 (No such file or directory)");
    EXPECT_TRUE(random_device_bytes(0).empty());
    EXPECT_TRUE(random_bytes(0).empty());
    EXPECT_EQ(random_device_bytes(32).size(), 32u);
    // Two 32-byte draws matching would take a chance of 2^-256.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

// Version 5 identifiers: character 14 is always '5', and character 19, the variant, is one of 8,
// 9, a or b; random_uuid keeps the same digits.
TEST(Uuid, NameBasedUuidsMatchRfc4122) {
    // Computed independently (Python's uuid.uuid5 with NAMESPACE_X500 over the raw bytes).
    struct Case {
        std::string name;
        const char* uuid;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", "b4bdf874-8c03-5bd8-8fd7-5e409dfd82c0"},
             {"alice", "8c6cb0ff-4d9e-58a3-9192-4af2f2c0fc0b"},
             {"\xff\x80" "abc", "318d472d-0601-5ce4-a96a-d268c12715f0"},
             {std::string("\x00\x01\x02\x05", 4), "ed667513-1cde-5526-a63f-78edb565db9e"},
         }) {
        EXPECT_EQ(uuid_from_name(c.name), c.uuid);
        // The string and byte forms hash the same raw bytes, including NUL and high bytes, and so
        // give the same identifier.
        EXPECT_EQ(uuid_from_bytes(string_to_bytes(c.name)), c.uuid);
    }
    auto r = random_uuid();
    EXPECT_EQ(r[14], '5');
    EXPECT_NE(std::string("89ab").find(r[19]), std::string::npos);
    EXPECT_NE(random_uuid(), r);
}

// Parsing takes braces, uppercase and dashes anywhere or none, as long as exactly 32 hex digits
// remain; an unmatched brace, 31 or 33 digits, a space or empty braces are refused.
TEST(Uuid, TextForms) {
    EXPECT_EQ(uuid_to_string(UuidBytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff}),
              "ffffffff-ffff-ffff-ffff-ffffffffffff");
    Bytes id = {0x3c, 0x71, 0xe0, 0xa4, 0x58, 0xb2, 0x4d, 0x9f, 0xa6, 0xc3, 0x7e, 0x2b, 0x90, 0xd4, 0x1f, 0x58};
    const std::string text = "3c71e0a4-58b2-4d9f-a6c3-7e2b90d41f58";
    EXPECT_EQ(parse_uuid(id), text);
    EXPECT_EQ(uuid_to_bytes(text), id);
    for (const char* good : {"3c71e0a4-58b2-4d9f-a6c3-7e2b90d41f58", "{3C71E0A4-58B2-4D9F-A6C3-7E2B90D41F58}",
                             "3c71e0a458b24d9fa6c37e2b90d41f58", "3c-71e0a458b24d9fa6c37e2b90d41f58--"})
        EXPECT_EQ(uuid_from_string(good).value(), (UuidBytes{0x3c, 0x71, 0xe0, 0xa4, 0x58, 0xb2, 0x4d, 0x9f, 0xa6,
                                                              0xc3, 0x7e, 0x2b, 0x90, 0xd4, 0x1f, 0x58}))
            << good;
    for (const char* bad : {"", "{3c71e0a4-58b2-4d9f-a6c3-7e2b90d41f58", "3c71e0a458b24d9fa6c37e2b90d41f5",
                            "3c71e0a458b24d9fa6c37e2b90d41f588", "3c71e0a4 58b2-4d9f-a6c3-7e2b90d41f58", "{}"})
        EXPECT_FALSE(uuid_from_string(bad)) << bad;
    // uuid_to_bytes unwraps the parse result without checking it, so bad text throws
    // std::bad_optional_access.
    EXPECT_THROW((void)uuid_to_bytes("nope"), std::bad_optional_access);
    // Any length but 16 throws an Exception whose message holds the length: 0, 15 and 17 each
    // fail.
    for (size_t n : {0, 15, 17}) {
        try {
            (void)parse_uuid(Bytes(n));
            ADD_FAILURE() << n;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("Invalid UUUID size: {}", n));
        }
    }
}

// The path is checked against /proc/self/exe and the name is its last component; a process id that
// does not exist gives NOT_AVAILABLE with errno 2 in the message.
TEST(Process, ExecutableAndIds) {
    auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(platform::get_process_path(platform::get_current_process_id()).value(), exe.string());
    EXPECT_EQ(platform::get_current_process_name().value(), exe.filename().string());
    EXPECT_EQ(platform::get_current_thread_id(), static_cast<uint64_t>(::gettid()));
    auto gone = platform::get_process_name(0x7ffffff0);
    EXPECT_EQ(gone.code(), Error::Code::NOT_AVAILABLE);
    EXPECT_TRUE(gone.error().message.starts_with("Error getting current process name: 2 (")) << gone.error().message;
}

// The thread id is asked once per thread; another thread, and a forked child, have their own.
TEST(Process, EachThreadAndAForkedChildHaveTheirOwnThreadId) {
    const uint64_t mine = platform::get_current_thread_id();
    EXPECT_EQ(platform::get_current_thread_id(), mine);
    uint64_t other = 0, other_kernel = 0;
    std::thread([&] {
        other = platform::get_current_thread_id();
        other_kernel = static_cast<uint64_t>(::gettid());
    }).join();
    EXPECT_EQ(other, other_kernel);
    EXPECT_NE(other, mine);
    // A forked child must report its own kernel thread id, not a value it carried over from its
    // parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without atexit handlers or stream flushing, and its exit status carries
    // the result: 0 for a match.
    if (child == 0) _exit(platform::get_current_thread_id() == static_cast<uint64_t>(::gettid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its parent's thread id";
}

// The name comes from the effective uid; only a root process goes on to check switching to uid
// 65534.
TEST(Process, TheUserNameIsThatOfTheEffectiveUid) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(platform::get_user_name(), me->pw_name);
    if (::geteuid() != 0) return;
    // A root process acting as another user logs under that user's name, not root's.
    const uid_t nobody = 65534;
    const passwd* other = ::getpwuid(nobody);
    if (!other) GTEST_SKIP() << "no user " << nobody;
    const std::string expected = other->pw_name;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status 2 marks a failed seteuid, 1 a wrong name.
        if (::seteuid(nobody) != 0) ::_exit(2);
        ::_exit(platform::get_user_name() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A %NAME% is replaced only when it fills a whole path component followed by a separator, '/' or
// '\'; at the very end of the text, or joined to other characters, it is left untouched.
TEST(Process, PathExpansionReplacesWholeComponentsBeforeASeparator) {
    ::setenv("OG_T_DIR", "/srv/data", 1);
    ::setenv("OG_T_EMPTY", "", 1);
    ::unsetenv("OG_T_UNSET");
    ::setenv("OG_T_NESTED", "%OG_T_DIR%", 1);
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"%OG_T_DIR%\\Orvane Global\\Logs\\", "/srv/data\\Orvane Global\\Logs\\"},
             {"%OG_T_DIR%/logs/", "/srv/data/logs/"},
             {"a/%OG_T_UNSET%/b", "a//b"},
             {"a/%OG_T_EMPTY%\\b", "a/\\b"},
             {"%OG_T_DIR%", "%OG_T_DIR%"},
             {"x/%OG_T_DIR%", "x/%OG_T_DIR%"},
             {"%%/a%OG_T_DIR%/%/", "%%/a%OG_T_DIR%/%/"},
             {"%OG_T_NESTED%/", "%OG_T_DIR%/"},
             {"", ""},
         })
        EXPECT_EQ(platform::path_expand_env(c.in), c.out) << c.in;
}

// A value of 1024 characters is refused and replaced by empty text, with three lines logged; one
// of 1023 is used in full.
TEST(Process, OverlongEnvironmentValuesAreRefusedAndLogged) {
    TempRegistry registry;
    LogCapture log(registry);
    ::setenv("OG_T_LONG", std::string(1024, 'x').c_str(), 1);
    ::setenv("OG_T_ALMOST", std::string(1023, 'y').c_str(), 1);
    (void)log.new_lines();
    EXPECT_EQ(platform::path_expand_env("%OG_T_LONG%/z"), "/z");
    auto lines = log.new_lines();
    ASSERT_EQ(lines.size(), 3u); // entry, the error, exit
    EXPECT_EQ(message_of(lines[0]), "input=%OG_T_LONG%/z,");
    EXPECT_EQ(message_of(lines[1]), "Error getting environment variable 'OG_T_LONG'");
    EXPECT_EQ(platform::path_expand_env("%OG_T_ALMOST%/"), std::string(1023, 'y') + "/");
}

TEST(LogTextOfSharedValues, BytesOptionalsOidsAndLists) {
    EXPECT_EQ(fmt::format("{}", Bytes{0x01, 0xab}), "[01ab (hex)]");
    EXPECT_EQ(fmt::format("{:x}", Bytes{0x01, 0xab}), "[01ab (hex)]");
    EXPECT_EQ(fmt::format("{:r}", Bytes{'h', 'i'}), "hi");
    EXPECT_EQ(fmt::format("{}", Bytes{}), "[ (hex)]");
    EXPECT_EQ(fmt::format("{}", std::optional<Bytes>()), "[None]");
    EXPECT_EQ(fmt::format("{}", std::optional<Bytes>(Bytes{})), "[[ (hex)]]");
    EXPECT_EQ(fmt::format("{}", CryptoPP::OID(1) + 2 + 840 + 113549 + 1 + 1 + 11), "OID(1.2.840.113549.1.1.11)");
    EXPECT_EQ(join(std::vector<std::string>{"A", "B", "C"}, "|"), "A|B|C");
    EXPECT_EQ(join(std::vector<std::string>{}, "|"), "");
    EXPECT_EQ(join(std::vector<int>{7}, ";"), "7");
}

} // namespace
} // namespace og
