// The in-process credential cache: key identity, filters, use counts, expiry and
// the backend choice; and the user prompts it falls back on.

#include <gtest/gtest.h>

#include "authcache/authcache.h"
#include "authcache/ui.h"
#include "support/log_capture.h"

namespace og::authcache {
namespace {

using Code = Error::Code;
using T = AuthData::Type;

// Registry key under the machine hive whose "Timeout" value sets how many minutes a stored entry
// lives; the expiry test writes it through the fixture's temporary registry.
constexpr const char* AUTH_POLICY_KEY = "SOFTWARE\\Policies\\Orvane Global\\SharedStore\\Authentication";
// One minute in the units of the clock the fixture installs; the expiry test moves `now` by
// multiples of it, and by single units to step just past an expiry.
constexpr int64_t MINUTE = 600'000'000;

// Builds a PIN credential from the characters of s, one byte each, so pin("9") carries the single
// byte '9'.
AuthData pin(const std::string& s) { return AuthData{T::PIN, Bytes(s.begin(), s.end())}; }

// Sets only the three texts that make up a cache key; scope defaults to unset, and cache and
// unused keep their ItemSpec defaults.
ItemSpec spec(std::optional<std::string> object, std::optional<std::string> token,
              std::optional<std::string> scope = std::nullopt) {
    ItemSpec s;
    s.object_id = std::move(object);
    s.token_id = std::move(token);
    s.scope = std::move(scope);
    return s;
}

class AuthCache : public ::testing::Test {
protected:
    // The installed clock reads `now` through the captured this, so a test moves time by assigning
    // to the field. The empty spec matches every entry, so each test starts with an empty cache.
    void SetUp() override {
        impl::set_clock([this] { return now; });
        (void)erase_auth_data(ItemSpec{});
    }
    // The cache is emptied while the test clock is still installed, and only then is the clock
    // reset, so no later test sees this test's entries.
    void TearDown() override {
        (void)erase_auth_data(ItemSpec{});
        impl::set_clock({});
    }
    // Registry reads and writes go to a temporary tree for the test's lifetime, so policy values
    // written here vanish with the fixture.
    og::test::TempRegistry registry;
    // The time the clock reports; tests advance it by adding to it directly.
    int64_t now = 1'000'000 * MINUTE;
};

// A lookup finds an entry only if object, token and scope all agree. The entries stored with an
// unset scope and with scope "session" are separate keys and live side by side.
TEST_F(AuthCache, LookupNeedsAllThreeTextsToAgree) {
    ASSERT_TRUE(set_auth_data(spec("role", "tok"), AuthData{T::SINGLE_USE, {1, 2}}));
    ASSERT_TRUE(set_auth_data(spec("role", "tok", "session"), pin("9")));
    auto got = get_auth_data(spec("role", "tok"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, T::SINGLE_USE);
    EXPECT_EQ(got->data, (Bytes{1, 2}));
    // For lookups an unset token is no wildcard: it does not match the entry stored with token
    // "tok".
    EXPECT_EQ(get_auth_data(spec("role", std::nullopt)).code(), Code::NOT_FOUND);
    EXPECT_EQ(get_auth_data(spec("role", "tok", "other")).code(), Code::NOT_FOUND);
    // The backend choice and the unused flag are no part of the key.
    auto in_process = spec("role", "tok");
    in_process.cache = CacheType::IN_PROCESS;
    EXPECT_TRUE(get_auth_data(in_process));
}

// For mark-used and erase, an unset text acts as a wildcard, and an empty spec reaches every
// entry.
TEST_F(AuthCache, FiltersEraseAndCount) {
    ASSERT_TRUE(set_auth_data(spec("a", "tok"), pin("1")));
    ASSERT_TRUE(set_auth_data(spec("b", "tok", "s"), pin("2")));
    ASSERT_TRUE(set_auth_data(spec("a", "other"), pin("3")));

    // Only the token is set, so both "tok" entries are counted whatever their object and scope,
    // and the "other" entry is not.
    ASSERT_TRUE(mark_auth_data_used(spec(std::nullopt, "tok")));
    EXPECT_EQ(impl::usage_count(spec("a", "tok")), 1);
    EXPECT_EQ(impl::usage_count(spec("b", "tok", "s")), 1);
    EXPECT_EQ(impl::usage_count(spec("a", "other")), 0);
    ASSERT_TRUE(mark_auth_data_used(ItemSpec{}));
    EXPECT_EQ(impl::usage_count(spec("a", "other")), 1);

    // The two "tok" entries go and the "other" entry stays, which leaves one entry.
    ASSERT_TRUE(erase_auth_data(spec(std::nullopt, "tok")));
    EXPECT_EQ(impl::entry_count(), 1u);
    ASSERT_TRUE(erase_auth_data(ItemSpec{}));
    EXPECT_EQ(impl::entry_count(), 0u);
}

TEST_F(AuthCache, UnusedRestrictsToNeverUsedEntries) {
    og::test::LogCapture logs(registry);
    auto key = spec("role", "tok");
    ASSERT_TRUE(set_auth_data(key, pin("1")));
    EXPECT_TRUE(is_auth_data_unused(key));
    ASSERT_TRUE(mark_auth_data_used(key));
    auto unused = key;
    unused.unused = true;
    // Drains the lines logged so far, so the next call sees only what the lookup itself logs.
    logs.new_lines();
    // With unused set, a matching entry whose usage count is above zero is refused as NOT_FOUND,
    // and the refusal is logged with the spec text and the count.
    EXPECT_EQ(get_auth_data(unused).code(), Code::NOT_FOUND);
    bool logged = false;
    for (const auto& l : logs.new_lines())
        logged |= og::test::message_of(l) ==
                  "Authdata matching ItemSpec{.object_id = \"role\",.token_id = \"tok\",.unused = \"true\",} found, "
                  "but ignored: usage count (1) > 0";
    EXPECT_TRUE(logged);
    EXPECT_TRUE(get_auth_data(key));
    EXPECT_FALSE(is_auth_data_unused(key));

    // An erase of unused entries leaves the used one; storing again restarts the count.
    ASSERT_TRUE(erase_auth_data(unused));
    // The erase with unused set skipped the used entry, so the plain lookup still finds it.
    EXPECT_TRUE(get_auth_data(key));
    // Storing under the same key restarts the usage count at zero, so the unused lookup now
    // succeeds.
    ASSERT_TRUE(set_auth_data(key, pin("2")));
    EXPECT_TRUE(get_auth_data(unused));
    // Neither an unset nor an empty token reports unused, although the ("role", "tok") entry is
    // unused at this point.
    EXPECT_FALSE(is_auth_data_unused(spec("role", std::nullopt)));
    EXPECT_FALSE(is_auth_data_unused(spec("role", "")));
}

TEST_F(AuthCache, EntriesExpireByConfiguredMinutes) {
    auto key = spec("role", "tok");
    // Stored at now, so the entry expires at now + 15 * MINUTE.
    ASSERT_TRUE(set_auth_data(key, pin("1")));  // default: 15 minutes
    now += 15 * MINUTE;
    EXPECT_TRUE(get_auth_data(key)) << "an entry whose expiry equals now stays";
    now += 1;
    EXPECT_EQ(get_auth_data(key).code(), Code::NOT_FOUND);

    // With Timeout 0 the expiry equals the time of storing: the entry is found at that instant and
    // gone one unit later.
    ASSERT_TRUE(registry.machine(AUTH_POLICY_KEY).write_dword("Timeout", 0));
    ASSERT_TRUE(set_auth_data(key, pin("1")));
    EXPECT_TRUE(get_auth_data(key));
    now += 1;
    EXPECT_EQ(get_auth_data(key).code(), Code::NOT_FOUND);

    // A Timeout near the top of the dword range gives an entry that is not found even at the
    // instant it is stored.
    ASSERT_TRUE(registry.machine(AUTH_POLICY_KEY).write_dword("Timeout", static_cast<uint32_t>(-2)));
    ASSERT_TRUE(set_auth_data(key, pin("1")));
    EXPECT_EQ(get_auth_data(key).code(), Code::NOT_FOUND);
}

// The EXTERNAL backend refuses each of the four operations with NOT_AVAILABLE and leaves the
// in-process entry alone.
TEST_F(AuthCache, ExternalBackendIsNotAvailable) {
    ASSERT_TRUE(set_auth_data(spec("role", "tok"), pin("1")));
    auto ext = spec("role", "tok");
    ext.cache = CacheType::EXTERNAL;
    EXPECT_EQ(get_auth_data(ext).code(), Code::NOT_AVAILABLE);
    EXPECT_EQ(set_auth_data(ext, pin("2")).code(), Code::NOT_AVAILABLE);
    EXPECT_EQ(erase_auth_data(ext).code(), Code::NOT_AVAILABLE);
    EXPECT_EQ(mark_auth_data_used(ext).code(), Code::NOT_AVAILABLE);
    // An hour is past the 15-minute default, yet the entry still counts, so none of the refused
    // calls pruned it; its usage count also stays 0.
    now += 60 * MINUTE;  // not even pruned
    EXPECT_EQ(impl::entry_count(), 1u);
    EXPECT_EQ(impl::usage_count(spec("role", "tok")), 0);
}

// An ItemSpec prints only its set optional members, quoted and in declaration order, and always
// prints unused. UIOptions prints under the name UIInfo and leaves out previous_error.
TEST(ItemSpecText, PartsInMemberOrder) {
    ItemSpec s;
    EXPECT_EQ(fmt::format("{}", s), "ItemSpec{.unused = \"false\",}");
    s.object_id = "o";
    s.scope = "s";
    s.cache = CacheType::EXTERNAL;
    EXPECT_EQ(fmt::format("{}", s), "ItemSpec{.object_id = \"o\",.scope = \"s\",.cache = \"CacheType::EXTERNAL\",.unused = \"false\",}");
    UIOptions o;
    o.object_label = "ol";
    o.token_label = "tl";
    o.message = "m";
    o.previous_error = "hidden";
    EXPECT_EQ(fmt::format("{}", o), "UIInfo{.object_label = \"ol\",.token_label = \"tl\",.message = \"m\",}");
}

// --- prompts ---

class ScriptedUI : public UI::Provider {
public:
    // Returned by every credential prompt; the empty default parses as an EXTERNAL credential.
    Ret<Bytes> answer = Bytes{};
    Ret<bool> confirmation = true;
    // Counts both kinds of dialog, so a test can prove that a disabled UI never reaches the
    // provider.
    int calls = 0;
    Ret<Bytes> get_auth_data_dlg(const UIOptions&, std::optional<uint32_t> timeout) override {
        ++calls;
        // The query functions pass no timeout to the provider.
        EXPECT_FALSE(timeout);
        return answer;
    }
    Ret<bool> confirm_dlg(const UIOptions&, std::optional<uint32_t>) override {
        ++calls;
        return confirmation;
    }
};

// With no provider installed, both prompts fail as UNSUPPORTED with one shared message, and
// get_or_query_auth_data on an empty cache fails the same way. Once ui_disabled is set, the
// disabled text is returned instead of the missing-UI text.
TEST(Prompts, WithoutUserInterface) {
    // install_ui returns the provider it replaces, which is put back at the end so later tests
    // keep the default UI.
    auto previous = UI::install_ui(nullptr);
    UIOptions o;
    auto q = query_user_for_auth_data(o);
    EXPECT_EQ(q.code(), Code::UNSUPPORTED);
    EXPECT_EQ(q.error().message, "default UI not available");
    EXPECT_EQ(confirm_action(o).error().message, "default UI not available");
    EXPECT_EQ(get_or_query_auth_data(spec("x", "y"), o).code(), Code::UNSUPPORTED);
    o.ui_disabled = true;
    EXPECT_EQ(query_user_for_auth_data(o).error().message, "UI disabled, can't query user for Auth Data");
    EXPECT_EQ(confirm_action(o).error().message, "UI disabled, can't query user for confirmation");
    UI::install_ui(previous);
}

// Provider answers go through the credential parser: "PIN:3132" is hex and yields the bytes "12".
TEST(Prompts, AnswersAreParsed) {
    auto ui = std::make_shared<ScriptedUI>();
    auto previous = UI::install_ui(ui);
    UIOptions o;
    ui->answer = Bytes{'P', 'I', 'N', ':', '3', '1', '3', '2'};
    auto got = query_user_for_auth_data(o);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, (Bytes{'1', '2'}));
    ui->answer = Bytes{};
    EXPECT_EQ(query_user_for_auth_data(o)->type, T::EXTERNAL);
    ui->confirmation = false;
    auto c = confirm_action(o);
    ASSERT_TRUE(c);
    EXPECT_FALSE(*c);
    // ui_disabled stops both calls before they reach the provider, so the call count does not
    // change.
    o.ui_disabled = true;
    const int before = ui->calls;
    (void)query_user_for_auth_data(o);
    (void)confirm_action(o);
    EXPECT_EQ(ui->calls, before);
    UI::install_ui(previous);
}

} // namespace
} // namespace og::authcache
