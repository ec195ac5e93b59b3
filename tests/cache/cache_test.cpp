// The persistent card-data cache over registry hives rooted in temporary trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config/cache_registry.h"
#include "common/stringutil.h"
#include "platform/registry.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace og::cache {
namespace {

using test::B;

namespace fs = std::filesystem;
namespace reg = platform::registry;
using asn1::DERTLVMap;

// Two card identifiers in UUID form; make_key turns each into the first 16 key bytes.
constexpr const char* CARD1 = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* CARD2 = "11111111-2222-3333-4444-555555555555";

// A map holding one entry: the tag byte maps to value.
DERTLVMap map_of(uint8_t tag, Bytes value) {
    DERTLVMap m;
    m.set(B({tag}), std::move(value));
    return m;
}

// Directory in which the hive rooted at hive_root keeps the cache: the CACHE_ROOT path, one
// directory per path part.
fs::path cache_dir(const fs::path& hive_root) {
    return hive_root / "SOFTWARE" / "Orvane Global" / "SharedStore" / "RemanentDataStore" /
           "{3C71E0A4-58B2-4D9F-A6C3-7E2B90D41F58}";
}

// Value file names of one entry in one hive, sorted; empty when the entry is missing.
std::vector<std::string> value_files(const fs::path& hive_root, const Bytes& key) {
    std::vector<std::string> out;
    // An entry is a directory named by the key's hex, and its values are files named by the
    // version's hex with ".binary" appended.
    fs::path dir = cache_dir(hive_root) / hex_encode(key);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name[0] != '.') out.push_back(name);  // a dead writer's temporary file is no value
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Writes raw bytes, creating the parent directories, so a test can plant damaged values or block a
// path.
void write_file(const fs::path& p, const Bytes& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
}

// Runs `body` in a child process; the child's exit code is the number of failed checks
// (gtest assertions do not cross the fork).
int run_in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    // The child runs body and exits with its result, never returning into the test runner.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 100 plus the signal number, which keeps it apart from a
    // count of zero failures and from a chosen exit code such as 42.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class CacheTest : public ::testing::Test {
protected:
    // Creates the machine hive's root so that hive is writable; the user hive is left uncreated,
    // which lets tests check that nothing was written there.
    void SetUp() override { fs::create_directories(machine_); }
    void TearDown() override {
        // A test may take the write permission away; the tree must still go.
        std::error_code ec;
        // Restores the owner's rights on the base, so the temporary tree can be removed when
        // registry_ is destroyed.
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    }

    test::TempRegistry registry_{"og-cache-test"};
    // Members are initialised in declaration order, so registry_ exists before these roots are
    // read from it.
    const fs::path base_ = registry_.root(), machine_ = registry_.machine_root(), user_ = registry_.user_root();
};

TEST_F(CacheTest, PutGetReplaceEraseFollowTheResultTable) {
    const Bytes key = make_key(CARD1, "T62");
    const Bytes v1 = B({0x01, 0x02}), v2 = B({0x03}), v3 = B({0xAB, 0xCD});
    const DERTLVMap m1 = map_of(0x41, B({1})), m2 = map_of(0x42, B({2, 2})), m3 = map_of(0x43, B({3}));

    // One step: its result code and the value files the entry has afterwards are both checked.
    struct Step {
        const char* what;
        std::function<Error::Code()> op;
        Error::Code code;
        std::vector<std::string> files_after;  // value files of the entry in the machine hive
    };
    std::string message;
    // Returns a closure that records the error message and returns the code. expected and version
    // are copied because the steps run after do_put has returned.
    auto do_put = [&](std::optional<Bytes> expected, Bytes version, const DERTLVMap& m) {
        return [&, expected, version] {
            auto r = put(expected, version, key, m);
            message = r ? "" : r.error().message;
            return r.code();
        };
    };
    // When m is given, the DER encodings are compared; nullptr checks only the code.
    auto expect_get = [&](Bytes version, const DERTLVMap* m) {
        return [&, version, m] {
            auto r = get(version, key);
            if (r && m) {
                EXPECT_EQ(r->encode(), m->encode());
            }
            return r.code();
        };
    };
    using C = Error::Code;
    // A put with no expected version succeeds only when nothing is stored. With an expected
    // version, it needs a match, or a missing entry as in the last step. A matching put with the
    // same version overwrites the file, and one with a new version renames it. replace ignores the
    // stored version, an empty version is stored as "@", and erasing a missing entry is OK.
    const std::vector<Step> steps = {
        {"get of a missing entry", expect_get(v1, nullptr), C::NOT_FOUND, {}},
        {"first put", do_put(std::nullopt, v1, m1), C::OK, {"0102.binary"}},
        {"get of that version", expect_get(v1, &m1), C::OK, {"0102.binary"}},
        {"get of another version", expect_get(v2, nullptr), C::NOT_FOUND, {"0102.binary"}},
        {"unconditional put over a stored version", do_put(std::nullopt, v2, m2), C::NOT_FOUND, {"0102.binary"}},
        {"put expecting the wrong version", do_put(v2, v3, m2), C::NOT_FOUND, {"0102.binary"}},
        {"put expecting the stored version, same version", do_put(v1, v1, m2), C::OK, {"0102.binary"}},
        {"data overwritten in place", expect_get(v1, &m2), C::OK, {"0102.binary"}},
        {"put expecting the stored version, new version", do_put(v1, v3, m3), C::OK, {"abcd.binary"}},
        {"old version gone", expect_get(v1, nullptr), C::NOT_FOUND, {"abcd.binary"}},
        {"new version there", expect_get(v3, &m3), C::OK, {"abcd.binary"}},
        {"replace", [&] { return replace(v2, key, m1).code(); }, C::OK, {"03.binary"}},
        {"replace with the empty version", [&] { return replace({}, key, m2).code(); }, C::OK, {"@.binary"}},
        {"get of the empty version", expect_get({}, &m2), C::OK, {"@.binary"}},
        {"erase", [&] { return erase(key).code(); }, C::OK, {}},
        {"erase of a missing entry", [&] { return erase(key).code(); }, C::OK, {}},
        {"put on an erased entry expecting a version", do_put(v1, v2, m1), C::OK, {"03.binary"}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.op(), s.code);
        EXPECT_EQ(value_files(machine_, key), s.files_after);
    }
    // Every write went to the machine hive, so the user hive was never created.
    EXPECT_FALSE(fs::exists(user_ / "SOFTWARE"));

    // Message texts of the two kinds of version mismatch.
    auto r = put(std::nullopt, v1, key, m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Version stored in cache [03 (hex)] does not match expected <None>");
    r = put(v1, v1, key, m1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "");

    // The stored bytes are the map's DER encoding.
    std::ifstream in(cache_dir(machine_) / hex_encode(key) / "03.binary", std::ios::binary);
    Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, m1.encode());
}

// A writer that dies while its new value is not yet in place leaves the old value whole.
TEST_F(CacheTest, WriterDyingMidPutLeavesTheOldValue) {
    const Bytes key = make_key(CARD1, "T62");
    const DERTLVMap old_map = map_of(0x41, Bytes(1000, 0x11));
    ASSERT_TRUE(put(std::nullopt, B({0x01}), key, old_map));
    // Both a same-version overwrite and a version change are interrupted.
    for (auto new_version : {B({0x01}), B({0x02})}) {
        int rc = run_in_child([&] {
            // The hook ends the child inside put at the point named before_rename, with the exit
            // code 42 that the parent checks for.
            reg::testing::before_rename = [] { _exit(42); };
            (void)put(B({0x01}), new_version, key, map_of(0x41, Bytes(1000, 0x22)));
            return 0;
        });
        EXPECT_EQ(rc, 42);
        // Only the old file is listed; value_files skips names that start with a dot.
        EXPECT_EQ(value_files(machine_, key), std::vector<std::string>{"01.binary"});
        auto r = get(B({0x01}), key);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->encode(), old_map.encode());
    }
}

// Lines under the "common" component must name the registry path of a missing key, the version
// found instead of the expected one and the decoder's failure text. For a refused put they must
// also show its arguments and the Ret it returns.
TEST(CacheLog, FailuresAreLoggedWithTheirPaths) {
    test::TempRegistry registry;
    test::LogCapture capture(registry);
    const Bytes key = make_key(CARD1, "T62");
    const std::string path = cache_key_path(key);
    EXPECT_EQ(get(B({0x01}), key).code(), Error::Code::NOT_FOUND);
    ASSERT_TRUE(put(std::nullopt, B({0x01, 0x02}), key, map_of(0x41, B({1}))));
    EXPECT_EQ(get(B({0x03}), key).code(), Error::Code::NOT_FOUND);
    auto entry = reg::open_key(reg::Hive::MACHINE, path);
    ASSERT_TRUE(entry);
    // Replaces the stored value with bytes that do not decode, so the next get reports
    // INVALID_DATA.
    ASSERT_TRUE(entry->write_binary("0102", B({0x01, 0x05, 0xAA})));
    EXPECT_EQ(get(B({0x01, 0x02}), key).code(), Error::Code::INVALID_DATA);
    // An unconditional put over the stored 0102 version fails with NOT_FOUND.
    EXPECT_EQ(put(std::nullopt, B({0x07}), key, DERTLVMap()).code(), Error::Code::NOT_FOUND);

    std::vector<std::string> messages;
    for (const auto& line : capture.new_lines())
        if (line.find("|common|") != std::string::npos) messages.push_back(test::message_of(line));
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("Cache key not found: " + path)) << fmt::format("{}", fmt::join(messages, "\n"));
    EXPECT_TRUE(has("Found other version: 0102"));
    EXPECT_TRUE(has("Failed to decode cache data: Not enough data to decode TLV value."));
    const std::string key_text = fmt::format("{}", key);
    EXPECT_TRUE(has(fmt::format("expected_version=[None],new_version=[07 (hex)],key={},", key_text)));
    EXPECT_TRUE(has("Returning: Ret(e=Version stored in cache [0102 (hex)] does not match expected <None> "
                    "(Code::NOT_FOUND))"));
}

TEST_F(CacheTest, DamagedEntriesAreReportedAndReplaceable) {
    const Bytes key = make_key(CARD1, "PIV");
    const fs::path entry = cache_dir(machine_) / hex_encode(key);

    // Stored data that is no TLV sequence.
    write_file(entry / "01.binary", B({0x01, 0x05, 0xAA}));
    // Data that is present but fails to decode is INVALID_DATA, not NOT_FOUND.
    EXPECT_EQ(get(B({0x01}), key).code(), Error::Code::INVALID_DATA);

    // A value name that is no version (not hex) matches no expected version and is
    // cleaned by replace instead of failing the process.
    fs::remove(entry / "01.binary");
    // "zz" is no hex. No expected version matches it, yet the entry is not empty, so the
    // unconditional put fails too. Only replace, which removes it and writes 01, recovers the
    // entry.
    write_file(entry / "zz.binary", B({0x01, 0x01, 0xAA}));
    auto r = put(std::nullopt, B({0x01}), key, map_of(0x41, B({1})));
    EXPECT_EQ(r.code(), Error::Code::NOT_FOUND);
    EXPECT_EQ(put(B({0x01}), B({0x02}), key, map_of(0x41, B({1}))).code(), Error::Code::NOT_FOUND);
    EXPECT_EQ(get(B({0x01}), key).code(), Error::Code::NOT_FOUND);
    EXPECT_TRUE(replace(B({0x01}), key, map_of(0x41, B({1}))));
    EXPECT_EQ(value_files(machine_, key), std::vector<std::string>{"01.binary"});
    EXPECT_TRUE(get(B({0x01}), key));

    // An empty key would name the cache root itself: refused, nothing touched.
    EXPECT_EQ(erase({}).code(), Error::Code::INVALID_DATA);
    EXPECT_EQ(put(std::nullopt, B({1}), {}, DERTLVMap()).code(), Error::Code::INVALID_DATA);
    EXPECT_EQ(value_files(machine_, key), std::vector<std::string>{"01.binary"});
}

// erase_all_subkeys removes every entry whose key starts with the prefix, the prefix itself
// included, in both hives. Entries of another object or another card are kept.
TEST_F(CacheTest, EraseAllSubkeysTakesOnlyThePrefixInBothHives) {
    const Bytes prefix = make_key(CARD1, "T62");
    Bytes single_object = prefix;
    single_object.push_back(0x07);
    const std::vector<Bytes> doomed = {prefix, single_object};
    const std::vector<Bytes> kept = {make_key(CARD1, "T41"), make_key(CARD2, "T62")};

    for (const auto* keys : {&doomed, &kept})
        for (const auto& k : *keys) {
            ASSERT_TRUE(replace(B({1}), k, map_of(0x41, B({1}))));
            // The same entries in the user hive, as a process without machine access writes them.
            auto user_entry = reg::create_key(reg::Hive::USER, cache_key_path(k));
            ASSERT_TRUE(user_entry);
            ASSERT_TRUE(user_entry->write_binary("01", map_of(0x41, B({1})).encode()));
        }

    EXPECT_TRUE(erase_all_subkeys(prefix));
    for (const auto& root : {machine_, user_}) {
        for (const auto& k : doomed) EXPECT_TRUE(value_files(root, k).empty()) << root << hex_encode(k);
        for (const auto& k : kept) EXPECT_FALSE(value_files(root, k).empty()) << root << hex_encode(k);
    }
}

TEST_F(CacheTest, UnusableMachineHiveSendsWritesToAPrivateUserHive) {
    // A plain file where the machine hive's root should be: nothing can be created there.
    fs::remove_all(machine_);
    // With a file where the machine root should be, put cannot create the entry there and writes
    // it to the user hive; get then finds it there.
    write_file(machine_, B({'x'}));
    const Bytes key = make_key(CARD1, "T62");
    ASSERT_TRUE(put(std::nullopt, B({0x05}), key, map_of(0x41, B({9}))));
    EXPECT_EQ(value_files(user_, key), std::vector<std::string>{"05.binary"});
    auto r = get(B({0x05}), key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at(B({0x41})), B({9}));

    // Card data in the user hive is readable by its owner only.
    const fs::path entry = cache_dir(user_) / hex_encode(key);
    // Walks from the entry up to the user root itself: every directory on the way must allow its
    // owner everything and others nothing, and the value file owner read and write only.
    for (fs::path p = entry; p != user_.parent_path(); p = p.parent_path())
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    EXPECT_EQ(fs::status(entry / "05.binary").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_TRUE(erase(key));
    EXPECT_TRUE(value_files(user_, key).empty());
}

TEST_F(CacheTest, ReadOnlyMachineHiveIsStillReadFirst) {
    // Changing owners and switching to another uid both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const uid_t nobody = 65534;
    const Bytes key = make_key(CARD1, "T62");
    // The machine entry, written by an administrator.
    ASSERT_TRUE(put(std::nullopt, B({0x0A}), key, map_of(0x41, B({0xA}))));
    fs::create_directories(user_);
    ASSERT_EQ(chown(user_.c_str(), nobody, nobody), 0);
    // Root owns the base, and others may only pass through it; the machine root, created by root
    // in SetUp, is not writable by the other user.
    ASSERT_EQ(chown(base_.c_str(), 0, 0), 0);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    int failures = run_in_child([&] {
        // 90 tells a failed switch of user apart from a count of failed checks.
        if (setgid(nobody) != 0 || setuid(nobody) != 0) return 90;
        int bad = 0;
        // The machine entry cannot be written: the write lands in the user hive.
        bad += !put(std::nullopt, B({0x0B}), key, map_of(0x41, B({0xB})));
        bad += value_files(user_, key) != std::vector<std::string>{"0b.binary"};
        bad += value_files(machine_, key) != std::vector<std::string>{"0a.binary"};
        // Reads still consult the machine hive first, which shadows the user entry.
        auto mine = get(B({0x0B}), key);
        bad += mine.code() != Error::Code::NOT_FOUND;
        auto theirs = get(B({0x0A}), key);
        bad += !theirs || theirs->at(B({0x41})) != B({0xA});
        // Erasing removes what this user may remove and leaves the machine entry.
        bad += !erase(key);
        bad += !value_files(user_, key).empty();
        bad += value_files(machine_, key) != std::vector<std::string>{"0a.binary"};
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

// Two processes increment a counter kept as the entry's version by compare-and-set,
// each with a payload large enough that a torn write would show.
TEST_F(CacheTest, ConcurrentWritersNeverLoseOrTearAnUpdate) {
    const Bytes key = make_key(CARD1, "T62");
    const int rounds = 60;
    // version_of stores n as two bytes, high byte first: 300 becomes {0x01, 0x2C}. Each payload is
    // 48 KiB filled with the low byte of n.
    auto version_of = [](int n) { return B({n >> 8, n & 0xFF}); };
    auto payload_of = [](int n) { return map_of(0x53, Bytes(48 * 1024, static_cast<uint8_t>(n))); };
    ASSERT_TRUE(replace(version_of(0), key, payload_of(0)));

    auto worker = [&] {
        int bad = 0, done = 0;
        // Tries are capped at 100 per round, so a worker that keeps losing ends instead of
        // hanging; done counts only successful increments.
        for (int tries = 0; done < rounds && tries < 100 * rounds; ++tries) {
            auto entry = reg::open_key(reg::Hive::MACHINE, cache_key_path(key));
            if (!entry) return 80;
            auto values = entry->enum_values();
            // A missing or empty value list is retried.
            if (!values || values->empty()) continue;
            auto stored = hex_decode(values->front().name);
            if (!stored || stored->size() != 2) return 81;
            // The counter is the stored version read back as a two-byte number.
            int n = ((*stored)[0] << 8) | (*stored)[1];
            auto current = get(*stored, key);
            if (current) bad += current->encode() != payload_of(n).encode();  // whole, never torn
            // The put succeeds only if the version read is still stored; if the other worker got
            // in first, the loop reads again.
            if (put(*stored, version_of(n + 1), key, payload_of(n + 1))) ++done;
        }
        // Exits non-zero when a torn payload was read or not all rounds finished.
        return bad + (done != rounds);
    };
    pid_t a = fork();
    if (a == 0) _exit(worker());
    pid_t b = fork();
    if (b == 0) _exit(worker());
    for (pid_t p : {a, b}) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    }
    // Each worker does 60 increments, so the final version is 120 and the only value file is named
    // by its hex: no update was lost.
    const int total = 2 * rounds;
    EXPECT_EQ(value_files(machine_, key), std::vector<std::string>{hex_encode(version_of(total)) + ".binary"});
    auto r = get(version_of(total), key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encode(), payload_of(total).encode());
}

// A key is the 16 UUID bytes followed by the suffix bytes. An invalid UUID throws
// bad_optional_access, and cache_key_path appends the key's lowercase hex to CACHE_ROOT after a
// backslash.
TEST(CacheKey, MakeKeyIsTheUuidBytesAndTheSuffix) {
    EXPECT_EQ(hex_encode(make_key(CARD1, "T62")), "0f1e2d3c4b5a69788796a5b4c3d2e1f0543632");
    EXPECT_EQ(make_key(CARD1, B({})).size(), 16u);
    EXPECT_THROW(make_key("not-a-uuid", "T62"), std::bad_optional_access);
    EXPECT_EQ(cache_key_path(B({0xAB, 0x01})), CACHE_ROOT + "\\ab01");
    EXPECT_EQ(CACHE_ROOT,
              "SOFTWARE\\Orvane Global\\SharedStore\\RemanentDataStore\\{3C71E0A4-58B2-4D9F-A6C3-7E2B90D41F58}");
}

// The switch is read once per process, on first use; this test re-runs the binary so
// that the cache meets the switch for the first time.
TEST(CacheSwitch, DisabledCacheAnswersNotAvailableWithoutTouchingTheStore) {
    // Only the re-run child sets this variable. It points both hives into dir before the first
    // cache call, so the switch written below is the first one the cache reads.
    if (const char* dir = std::getenv("OG_CACHE_SWITCH_CHILD")) {
        fs::path machine = fs::path(dir) / "machine";
        setenv("OG_REGISTRY_MACHINE", machine.c_str(), 1);
        setenv("OG_REGISTRY_USER", (fs::path(dir) / "user").c_str(), 1);
        auto sw = reg::create_key(reg::Hive::MACHINE, "SOFTWARE\\Orvane Global\\Quillmark\\DiscoveryProvider");
        ASSERT_TRUE(sw);
        ASSERT_TRUE(sw->write_dword("DisableCaching", 1));
        const Bytes key = make_key(CARD1, "T62");
        // The second round checks that the switch, set back to 0 at the end of the first, still
        // disables everything.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(put(std::nullopt, B({1}), key, map_of(0x41, B({1}))).code(), Error::Code::NOT_AVAILABLE);
            EXPECT_EQ(get(B({1}), key).code(), Error::Code::NOT_AVAILABLE);
            EXPECT_EQ(replace(B({1}), key, DERTLVMap()).code(), Error::Code::NOT_AVAILABLE);
            EXPECT_EQ(erase(key).code(), Error::Code::NOT_AVAILABLE);
            EXPECT_EQ(erase_all_subkeys({}).code(), Error::Code::NOT_AVAILABLE);
            EXPECT_FALSE(fs::exists(cache_dir(machine)));
            EXPECT_FALSE(fs::exists(fs::path(dir) / "user"));
            // Switching the cache back on has no effect in a running process.
            ASSERT_TRUE(sw->write_dword("DisableCaching", 0));
        }
        return;
    }
    test::TempDir tmp("og-cache-switch");
    // Re-runs this executable through /proc/<pid>/exe, filtered to this test and with the variable
    // set; its output goes to a file that is shown on failure.
    std::string cmd = fmt::format(
        "OG_CACHE_SWITCH_CHILD={} /proc/{}/exe --gtest_filter=CacheSwitch.DisabledCache* >{}/out.txt 2>&1",
        tmp.path().string(), getpid(), tmp.path().string());
    int rc = std::system(cmd.c_str());
    std::ifstream out(tmp.path() / "out.txt");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    // gtest exits with 0 when the filter matches nothing, so the passed line proves the child
    // really ran the test.
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

TEST_F(CacheTest, EnablingTheSwitchLaterHasNoEffect) {
    const Bytes key = make_key(CARD2, "T41");
    // Every operation meets the switch (off) once before it is turned on.
    ASSERT_TRUE(replace(B({1}), key, map_of(0x41, B({1}))));
    ASSERT_TRUE(get(B({1}), key));
    ASSERT_TRUE(erase_all_subkeys(B({0xEE})));
    auto sw = reg::create_key(reg::Hive::MACHINE, "SOFTWARE\\Orvane Global\\Quillmark\\DiscoveryProvider");
    ASSERT_TRUE(sw);
    ASSERT_TRUE(sw->write_dword("DisableCaching", 1));
    // Each operation read the switch while it was off, so setting DisableCaching now leaves get,
    // replace and erase_all_subkeys working.
    EXPECT_TRUE(get(B({1}), key));
    EXPECT_TRUE(replace(B({2}), key, map_of(0x41, B({2}))));
    // The entry's own key is a prefix of itself, so the entry is removed.
    EXPECT_TRUE(erase_all_subkeys(key));
    EXPECT_TRUE(value_files(machine_, key).empty());
}

} // namespace
} // namespace og::cache
