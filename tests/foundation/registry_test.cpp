// The registry's directory tree: names stay inside the root, values round-trip per
// type, writes are atomic, conditional writes are exclusive, the user hive is private.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_registry.h"
#include "platform/registry.h"

namespace og {
namespace {

namespace reg = platform::registry;
using ::testing::ElementsAre;
using og::test::TempRegistry;

// Every regular file and directory below `dir`, as paths relative to it.
std::vector<std::string> tree(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        out.push_back(std::filesystem::relative(e.path(), dir).string());
    // Sorted so that comparisons do not depend on the order in which directories are iterated.
    std::sort(out.begin(), out.end());
    return out;
}

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Binary mode keeps the bytes exactly as stored, so newlines and zero bytes compare exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Registry : public ::testing::Test {
protected:
    TempRegistry registry;
    // Where TempRegistry points OG_REGISTRY_MACHINE.
    std::filesystem::path machine_root() const { return registry.root() / "machine"; }
};

TEST_F(Registry, HostileNamesStayInsideTheRoot) {
    // Outside the hive root, next to it: where an escaping name would land.
    const std::vector<std::string> names = {"..", ".", "a/b", "../x", "%2E%2E", "..\\x", std::string("n\0ul", 4), "@"};
    auto key = registry.machine("SOFTWARE");
    for (const auto& name : names) {
        // Each name is used both as a value name and as a subkey name, and every subkey gets a
        // default value, so escaping is tested for files and for directories alike.
        ASSERT_TRUE(key.write_sz(name, "v:" + name)) << name;
        auto sub = key.create_subkey(name);
        ASSERT_TRUE(sub) << name;
        ASSERT_TRUE(sub->write_dword("", 1));
    }
    // Paths made of ".." segments succeed; the checks below show they land inside the root under
    // escaped names.
    ASSERT_TRUE(reg::create_key(reg::Hive::MACHINE, "..\\..\\escaped"));
    ASSERT_TRUE(reg::create_key(reg::Hive::MACHINE, "../../escaped2"));

    // Nothing appeared beside the hive root.
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(registry.root())) beside.push_back(e.path().filename());
    // Only the machine hive exists beside the root; no user directory appears, because the user
    // hive was never touched.
    EXPECT_THAT(beside, ElementsAre("machine"));
    for (const auto& rel : tree(machine_root())) {
        EXPECT_FALSE(rel.starts_with("..")) << rel;
        // No path part may start with '.', so escaped names can never mean the current or parent
        // directory, or a hidden file.
        for (const auto& part : std::filesystem::path(rel)) EXPECT_NE(part.string().front(), '.') << rel;
    }
    // Every value reads back under its own name, and the listing gives the names back.
    std::vector<std::string> listed;
    // The listing returns the unescaped names, so it must match the original names exactly.
    for (const auto& v : key.enum_values().value()) listed.push_back(v.name);
    for (const auto& name : names) {
        EXPECT_EQ(key.read_sz(name).value(), "v:" + name) << name;
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    }
    // A name of its own, the default value "@" and a value literally named "@" differ.
    ASSERT_TRUE(key.write_sz("", "default"));
    // The empty name is the default value and is stored as "@"; a value literally named "@" is
    // escaped differently, so the two coexist.
    EXPECT_EQ(key.read_sz("").value(), "default");
    EXPECT_EQ(key.read_sz("@").value(), "v:@");
    // "..\\x" as a path is the key ".." with a subkey "x", both inside the root.
    EXPECT_TRUE(reg::open_key(reg::Hive::MACHINE, "..\\..\\escaped"));
    // Each ".." segment became a directory named "%2E%2E".
    EXPECT_TRUE(std::filesystem::is_directory(machine_root() / "%2E%2E/%2E%2E/escaped"));
}

TEST_F(Registry, ValuesRoundTripByteForBytePerType) {
    auto key = registry.machine("SOFTWARE\\Orvane Global\\Test");
    // Values on both sides of the sign bit and at the ends of the range.
    const std::vector<uint32_t> dwords = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // Values just above 32 bits show that a qword is not truncated.
    const std::vector<uint64_t> qwords = {0, 4294967296ull, 4294967301ull, ~0ull};
    const std::vector<std::string> texts = {"", "plain", "line\nbreak\n", "\n", "caf\xc3\xa9 \xe2\x82\xac", "  blanks  "};
    // Empty, a single zero byte, a single newline byte, and a value far larger than a typical
    // buffer.
    const std::vector<Bytes> blobs = {{}, {0}, {0x0a}, {0x30, 0x82, 0x00, 0xff, 0x0a, 0x0d}, Bytes(70000, 0xa5)};
    for (auto v : dwords) {
        ASSERT_TRUE(key.write_dword("d", v));
        EXPECT_EQ(key.read_dword("d").value(), v);
    }
    for (auto v : qwords) {
        ASSERT_TRUE(key.write_qword("q", v));
        EXPECT_EQ(key.read_qword("q").value(), v);
    }
    for (const auto& v : texts) {
        ASSERT_TRUE(key.write_sz("s", v));
        EXPECT_EQ(key.read_sz("s").value(), v);
    }
    for (const auto& v : blobs) {
        ASSERT_TRUE(key.write_binary("b", v));
        EXPECT_EQ(key.read_binary("b").value(), v);
        // The ".binary" file holds the raw bytes with no encoding.
        EXPECT_EQ(file_text(machine_root() / "SOFTWARE/Orvane Global/Test/b.binary"), std::string(v.begin(), v.end()));
    }
    EXPECT_EQ(key.query_type("d").value(), reg::ValueType::DWORD);
    EXPECT_EQ(key.query_type("q").value(), reg::ValueType::QWORD);
    EXPECT_EQ(key.query_type("s").value(), reg::ValueType::SZ);
    EXPECT_EQ(key.query_type("b").value(), reg::ValueType::BINARY);
    EXPECT_EQ(key.query_type("none").code(), Error::Code::NOT_FOUND);
    // Another type under the same name replaces the value.
    ASSERT_TRUE(key.write_sz("d", "now text"));
    EXPECT_EQ(key.query_type("d").value(), reg::ValueType::SZ);
    // After the type changed, reading the value as a dword is INVALID_DATA, not NOT_FOUND.
    EXPECT_EQ(key.read_dword("d").code(), Error::Code::INVALID_DATA);
}

TEST_F(Registry, HandWrittenNumbersAndTheirMistakes) {
    auto key = registry.machine("SOFTWARE\\Hand");
    auto dir = machine_root() / "SOFTWARE/Hand";
    struct Case {
        std::string text;
        std::optional<uint32_t> dword;
    };
    // Hand-written files may carry whitespace, a trailing newline or a 0x/0X prefix; overflow, a
    // minus sign, trailing junk, a bare prefix and an empty file are rejected.
    for (const auto& c : std::initializer_list<Case>{{"1\n", 1},
                                                     {" 42 ", 42},
                                                     {"0x1F", 0x1F},
                                                     {"0XffffFFFF", 0xFFFFFFFF},
                                                     {"4294967296", std::nullopt},
                                                     {"-1", std::nullopt},
                                                     {"12abc", std::nullopt},
                                                     {"0x", std::nullopt},
                                                     {"", std::nullopt}}) {
        // The file is written directly, bypassing the registry API, and truncated each time so
        // that no previous case leaves text behind.
        std::ofstream(dir / "n.dword", std::ios::binary | std::ios::trunc) << c.text;
        auto v = key.read_dword("n");
        if (c.dword)
            EXPECT_EQ(v.value(), *c.dword) << c.text;
        else
            EXPECT_EQ(v.code(), Error::Code::INVALID_DATA) << c.text;
    }
    std::ofstream(dir / "s.sz", std::ios::binary) << "/tmp/logs/\n"; // as `echo` writes it
    // The trailing newline is dropped from an SZ value.
    EXPECT_EQ(key.read_sz("s").value(), "/tmp/logs/");
}

TEST_F(Registry, EnumerationDeletionAndMissingThings) {
    auto key = registry.machine("SOFTWARE\\Enum");
    ASSERT_TRUE(key.write_dword("b", 2));
    ASSERT_TRUE(key.write_sz("a", "x"));
    ASSERT_TRUE(key.write_binary("c.sz", {1}));
    ASSERT_TRUE(key.create_subkey("k2\\deep\\deeper"));
    ASSERT_TRUE(key.create_subkey("k1"));
    ASSERT_TRUE(key.open_subkey("k2\\deep\\deeper")->write_qword("v", 9));
    // Values are listed sorted by name; "c.sz" was written as binary and reports BINARY, so a
    // name's own ".sz" does not set its type.
    auto values = key.enum_values().value();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "a");
    EXPECT_EQ(values[0].type, reg::ValueType::SZ);
    EXPECT_EQ(values[1].name, "b");
    EXPECT_EQ(values[2].name, "c.sz");
    EXPECT_EQ(values[2].type, reg::ValueType::BINARY);
    // Only direct subkeys are listed, sorted by name.
    EXPECT_THAT(key.enum_subkeys().value(), ElementsAre("k1", "k2"));

    EXPECT_TRUE(key.delete_value("b"));
    EXPECT_EQ(key.delete_value("b").code(), Error::Code::NOT_FOUND);
    EXPECT_EQ(key.read_dword("b").code(), Error::Code::NOT_FOUND);

    // Removes k2 together with deep\deeper and its value.
    EXPECT_TRUE(reg::delete_key(reg::Hive::MACHINE, "SOFTWARE\\Enum\\k2"));
    EXPECT_EQ(reg::open_key(reg::Hive::MACHINE, "SOFTWARE\\Enum\\k2").code(), Error::Code::NOT_FOUND);
    EXPECT_EQ(reg::delete_key(reg::Hive::MACHINE, "SOFTWARE\\Enum\\k2").code(), Error::Code::NOT_FOUND);
    EXPECT_THAT(key.enum_subkeys().value(), ElementsAre("k1"));
    EXPECT_EQ(reg::open_key(reg::Hive::USER, "SOFTWARE").code(), Error::Code::NOT_FOUND);
    // The hive root itself, named by "", cannot be deleted.
    EXPECT_FALSE(reg::delete_key(reg::Hive::MACHINE, ""));
}

TEST_F(Registry, AWriteInterruptedBeforeItsRenameLeavesTheOldValue) {
    auto key = registry.machine("SOFTWARE\\Cache");
    const Bytes old_value = {1, 2, 3};
    ASSERT_TRUE(key.write_binary("0102", old_value));
    // The write runs in a child process, so that the process can die halfway through it without
    // ending the test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The hook ends the child with status 0 just before the rename; status 1 below would mean
        // the write finished without ever reaching the hook.
        reg::testing::before_rename = [] { ::_exit(0); }; // the process dies mid-write
        (void)key.write_binary("0102", Bytes(5000, 0xee));
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the write did not reach its rename";
    EXPECT_EQ(key.read_binary("0102").value(), old_value);
    // The orphaned temporary file is no value.
    ASSERT_EQ(key.enum_values().value().size(), 1u);
    // The next write goes through.
    ASSERT_TRUE(key.write_binary("0102", {9}));
    EXPECT_EQ(key.read_binary("0102").value(), Bytes{9});
}

TEST_F(Registry, ConditionalWritesCompareAndSetUnderTheLock) {
    auto key = registry.machine("SOFTWARE\\Cond");
    // Passing std::nullopt as the expected value means the value must be absent; on a mismatch the
    // result is STALE_DATA and nothing is written.
    EXPECT_TRUE(key.write_binary_if("v", {1}, std::nullopt)); // absent as expected
    EXPECT_EQ(key.write_binary_if("v", {2}, std::nullopt).code(), Error::Code::STALE_DATA);
    EXPECT_EQ(key.write_binary_if("v", {2}, Bytes{7}).code(), Error::Code::STALE_DATA);
    EXPECT_EQ(key.read_binary("v").value(), Bytes{1});
    EXPECT_TRUE(key.write_binary_if("v", {2}, Bytes{1}));
    EXPECT_EQ(key.read_binary("v").value(), Bytes{2});

    // Threads that increment a shared number under the key lock lose no update.
    ASSERT_TRUE(key.write_dword("counter", 0));
    constexpr int threads = 4, rounds = 50;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // Each thread opens its own Key on the same path, so the lock must work across
            // separate handles.
            auto mine = reg::open_key(reg::Hive::MACHINE, "SOFTWARE\\Cond").value();
            for (int i = 0; i < rounds; ++i) {
                // The read and the write both happen while the guard is held; without it,
                // concurrent increments would be lost and the total would fall short of 200.
                auto lock = mine.lock();
                ASSERT_TRUE(lock);
                auto n = mine.read_dword("counter").value();
                ASSERT_TRUE(mine.write_dword("counter", n + 1));
            }
        });
    for (auto& t : pool) t.join();
    EXPECT_EQ(key.read_dword("counter").value(), static_cast<uint32_t>(threads * rounds));
}

TEST_F(Registry, TheUserHiveIsPrivate) {
    ::umask(022);
    auto key = reg::create_key(reg::Hive::USER, "SOFTWARE\\Orvane Global\\SharedStore");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->write_binary("@x", {1}));
    auto user_root = registry.root() / "user";
    for (const auto& dir : {user_root, user_root / "SOFTWARE", user_root / "SOFTWARE/Orvane Global/SharedStore"})
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << dir;
    EXPECT_EQ(std::filesystem::status(user_root / "SOFTWARE/Orvane Global/SharedStore/@x.binary").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(Registry, SymbolicLinksInsideTheTreeAreNotFollowed) {
    auto outside = registry.root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.sz") << "outside";
    registry.machine("SOFTWARE");
    // A directory link and a value file link, both pointing outside the tree.
    std::filesystem::create_directory_symlink(outside, machine_root() / "SOFTWARE/link");
    std::filesystem::create_symlink(outside / "secret.sz", machine_root() / "SOFTWARE/value.sz");
    // Opening, creating below the link, reading through the file link and deleting the link each
    // fail, and the target survives.
    EXPECT_FALSE(reg::open_key(reg::Hive::MACHINE, "SOFTWARE\\link"));
    EXPECT_FALSE(reg::create_key(reg::Hive::MACHINE, "SOFTWARE\\link\\x"));
    EXPECT_FALSE(registry.machine("SOFTWARE").read_sz("value"));
    EXPECT_FALSE(reg::delete_key(reg::Hive::MACHINE, "SOFTWARE\\link"));
    EXPECT_TRUE(std::filesystem::exists(outside / "secret.sz"));
    // Deleting the parent removes the link, never what it points to.
    EXPECT_TRUE(reg::delete_key(reg::Hive::MACHINE, "SOFTWARE"));
    EXPECT_TRUE(std::filesystem::exists(outside / "secret.sz"));
}

TEST_F(Registry, AHiveThatCannotBeWrittenSaysAccessDenied) {
    std::filesystem::path root;
    // Permission bits do not stop root, so root needs sysfs, which refuses new directories;
    // otherwise a read-and-execute-only directory blocks creation.
    if (::geteuid() == 0) {
        if (!std::filesystem::is_directory("/sys")) GTEST_SKIP() << "no unwritable place for root";
        root = "/sys/og-registry-test"; // sysfs refuses new directories even to root
    } else {
        root = registry.root() / "readonly";
        std::filesystem::create_directory(root);
        std::filesystem::permissions(root, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        root /= "registry";
    }
    ::setenv("OG_REGISTRY_MACHINE", root.c_str(), 1);
    EXPECT_EQ(reg::create_key(reg::Hive::MACHINE, "SOFTWARE\\X").code(), Error::Code::ACCESS_DENIED);
    // Creating the hive is refused as ACCESS_DENIED, while opening a key that does not exist stays
    // NOT_FOUND.
    EXPECT_EQ(reg::open_key(reg::Hive::MACHINE, "SOFTWARE\\X").code(), Error::Code::NOT_FOUND);
}

TEST(RegistryNames, EscapingIsReversible) {
    // For every name, the escaped form has no '/', never starts with '.', and unescapes back to
    // the original.
    for (std::string name : {"plain", "..", ".hidden", "a.b.", "a/b", "100%", "@", "", "x@y", "back\\slash"}) {
        auto file = reg::escape_name(name, true);
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_NE(file.front(), '.');
        EXPECT_EQ(reg::unescape_name(file).value(), name) << file;
    }
    EXPECT_EQ(reg::escape_name("", true), "@");
    // With false, only the leading dots of "..x." are escaped; the trailing dot stays.
    EXPECT_EQ(reg::escape_name("..x.", false), "%2E%2Ex.");
    // A truncated escape or non-hex digits make unescape_name fail.
    EXPECT_FALSE(reg::unescape_name("bad%2"));
    EXPECT_FALSE(reg::unescape_name("bad%zz"));
}

} // namespace
} // namespace og
