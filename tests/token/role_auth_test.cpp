// Role authentication policy: credential type x cache state x card answer, checking
// what reached the card, which prompts were shown, and what the cache holds after.

#include <gtest/gtest.h>

#include "authcache/authcache.h"
#include "support/log_capture.h"
#include "token/fake_card.h"

namespace og::test {
namespace {

using Code = Error::Code;
using T = AuthData::Type;

// EMPTY stores nothing before the call, UNUSED stores "1111", and USED stores "1111" and marks it
// used once.
enum class CacheState { EMPTY, UNUSED, USED };

// Builds an ACCESS_DENIED card answer carrying the remaining attempts. With -1 the expected retry
// prompt omits the "Remaining attempts" count, and with 0 no retry prompt is expected at all.
FakeCard::AuthAnswer denied(int left) { return {Code::ACCESS_DENIED, left}; }
// Card answer for a failed transport; its attempts value is -1.
const FakeCard::AuthAnswer COMM{Code::COMMUNICATION_ERROR, -1};

// Expected prompts use the "kind:message" form that prompt_text renders.
const std::string ENTER = "pin:Enter User PIN";
const std::string CONFIRM = "confirm:Allow using User PIN to authenticate with Fake Card?";
// Appends the previous error in brackets, the same way prompt_text does when previous_error is
// set.
std::string enter_after(const std::string& previous) { return ENTER + " [" + previous + "]"; }

// Expected cache entry after the call. uses is compared with the cache's usage count, and type is
// compared with the stored entry's type.
struct Cached {
    std::string pin;
    int32_t uses;
    // Only single_use_with_bytes expects a type other than PIN.
    T type = T::PIN;
};

struct Scenario {
    const char* name;
    AuthData credential;
    CacheState cache;
    // Card answers queued into the fake's auth script in this order.
    std::vector<FakeCard::AuthAnswer> card;
    // PINs the fake UI hands back, one per credential prompt.
    std::vector<std::string> typed;
    // Answers the fake UI gives to confirmation prompts.
    std::vector<bool> confirmations;
    // expected
    std::vector<std::string> card_saw;
    // Every UI request the role made, rendered by prompt_text.
    std::vector<std::string> prompts;
    // nullopt means no entry may exist under the role key afterwards.
    std::optional<Cached> cached_after;
    Code result;
    // Checked only when the result is an error.
    int32_t attempts_left = -1;
    // false clears the card's uuid, and then the whole cache must stay empty.
    bool token_has_uuid = true;
};

// Bytes come from the string, so str() of what the card saw gives the same text back.
AuthData pin(const std::string& s, T type = T::PIN) { return AuthData{type, bytes_of(s)}; }
// An empty credential, leaving the role to find a PIN from the cache or the user.
AuthData none(T type) { return AuthData{type, {}}; }

// Test names and listings show the case name, not the bytes of the case.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// Fields follow Scenario order: name, credential, cache, card answers, typed PINs, confirmations,
// then card_saw, prompts, cached_after, result, attempts_left, token_has_uuid. An empty card list
// still authenticates, as pin_accepted_is_cached expects. In external_wrong_pins_capped, four
// denials and four typed PINs are queued, but only "9", "8" and "7" reach the card after three
// prompts, so the fourth entries stay unused.
const std::vector<Scenario> SCENARIOS = {
    // A credential with bytes goes to the card as given, is cached on success and never retried.
    {"pin_accepted_is_cached", pin("1234"), CacheState::EMPTY, {}, {}, {}, {"1234"}, {}, Cached{"1234", 0}, Code::OK},
    {"pin_rejected_not_retried_cache_kept", pin("1234"), CacheState::UNUSED, {denied(2)}, {}, {}, {"1234"}, {},
     Cached{"1111", 0}, Code::ACCESS_DENIED, 2},
    {"pin_communication_error", pin("1234"), CacheState::EMPTY, {COMM}, {}, {}, {"1234"}, {}, std::nullopt,
     Code::COMMUNICATION_ERROR},
    // EXTERNAL takes the cache, else asks the user; a rejected cached PIN is erased.
    {"external_uses_cache_without_storing", none(T::EXTERNAL), CacheState::UNUSED, {}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::OK},
    {"external_used_entry_serves", none(T::EXTERNAL), CacheState::USED, {}, {}, {}, {"1111"}, {}, Cached{"1111", 1},
     Code::OK},
    {"external_rejected_cache_then_user", none(T::EXTERNAL), CacheState::UNUSED, {denied(2)}, {"1234"}, {},
     {"1111", "1234"}, {enter_after("The entered PIN was incorrect. Remaining attempts: 2")}, Cached{"1234", 0},
     Code::OK},
    {"external_rejected_no_tries_left", none(T::EXTERNAL), CacheState::UNUSED, {denied(0)}, {"1234"}, {}, {"1111"},
     {}, std::nullopt, Code::ACCESS_DENIED, 0},
    {"external_rejected_unknown_tries_no_ui", none(T::EXTERNAL), CacheState::UNUSED, {denied(-1)}, {}, {}, {"1111"},
     {enter_after("The entered PIN was incorrect.")}, std::nullopt, Code::UNSUPPORTED},
    {"external_communication_error_keeps_cache", none(T::EXTERNAL), CacheState::UNUSED, {COMM}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::COMMUNICATION_ERROR},
    {"external_empty_cache_asks_user", none(T::EXTERNAL), CacheState::EMPTY, {}, {"1234"}, {}, {"1234"}, {ENTER},
     Cached{"1234", 0}, Code::OK},
    {"external_empty_cache_no_ui", none(T::EXTERNAL), CacheState::EMPTY, {}, {}, {}, {}, {ENTER}, std::nullopt,
     Code::UNSUPPORTED},
    {"external_bytes_are_ignored", pin("5555", T::EXTERNAL), CacheState::UNUSED, {}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::OK},
    // A user who keeps mistyping is asked a bounded number of times.
    {"external_wrong_pins_capped", none(T::EXTERNAL), CacheState::EMPTY,
     {denied(-1), denied(-1), denied(-1), denied(-1)}, {"9", "8", "7", "6"}, {}, {"9", "8", "7"},
     {ENTER, enter_after("The entered PIN was incorrect."), enter_after("The entered PIN was incorrect.")},
     std::nullopt, Code::ACCESS_DENIED},
    // CACHED never asks the user.
    {"cached_nothing_cached", none(T::CACHED), CacheState::EMPTY, {}, {"1234"}, {}, {}, {}, std::nullopt,
     Code::NOT_AVAILABLE},
    {"cached_uses_used_entry", none(T::CACHED), CacheState::USED, {}, {}, {}, {"1111"}, {}, Cached{"1111", 1},
     Code::OK},
    {"cached_rejected_is_erased", none(T::CACHED), CacheState::UNUSED, {denied(2)}, {"1234"}, {}, {"1111"}, {},
     std::nullopt, Code::NOT_AVAILABLE},
    // SINGLE_USE only takes a cached PIN that has never been used.
    {"single_use_skips_used_entry", none(T::SINGLE_USE), CacheState::USED, {}, {"1234"}, {}, {"1234"}, {ENTER},
     Cached{"1234", 0}, Code::OK},
    {"single_use_takes_unused_entry", none(T::SINGLE_USE), CacheState::UNUSED, {}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::OK},
    {"single_use_with_bytes", pin("1234", T::SINGLE_USE), CacheState::USED, {}, {}, {}, {"1234"}, {},
     Cached{"1234", 0, T::SINGLE_USE}, Code::OK},
    {"single_use_rejected_unused_entry", none(T::SINGLE_USE), CacheState::UNUSED, {denied(1)}, {"1234"}, {},
     {"1111", "1234"}, {enter_after("The entered PIN was incorrect. Remaining attempts: 1")}, Cached{"1234", 0},
     Code::OK},
    // CONFIRM_USE asks for confirmation unless an unused cached PIN exists.
    {"confirm_use_unused_entry", none(T::CONFIRM_USE), CacheState::UNUSED, {}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::OK},
    {"confirm_use_used_entry_confirmed", none(T::CONFIRM_USE), CacheState::USED, {}, {}, {true}, {"1111"},
     {CONFIRM}, Cached{"1111", 1}, Code::OK},
    {"confirm_use_used_entry_refused", none(T::CONFIRM_USE), CacheState::USED, {}, {}, {false}, {}, {CONFIRM},
     Cached{"1111", 1}, Code::ACCESS_DENIED},
    {"confirm_use_nothing_cached", none(T::CONFIRM_USE), CacheState::EMPTY, {}, {"1234"}, {true}, {"1234"},
     {ENTER, CONFIRM}, Cached{"1234", 0}, Code::OK},
    {"confirm_use_with_bytes_no_ui", pin("1234", T::CONFIRM_USE), CacheState::EMPTY, {}, {}, {}, {}, {CONFIRM},
     std::nullopt, Code::ACCESS_DENIED},
    {"confirm_use_communication_error", none(T::CONFIRM_USE), CacheState::UNUSED, {COMM}, {}, {}, {"1111"}, {},
     Cached{"1111", 0}, Code::COMMUNICATION_ERROR},
    // A card without UUID: nothing is looked up or stored, and the same credential is never resent.
    {"no_uuid_external_sent_once", none(T::EXTERNAL), CacheState::EMPTY, {denied(-1)}, {"1234"}, {}, {""}, {},
     std::nullopt, Code::ACCESS_DENIED, -1, false},
    {"no_uuid_pin_not_cached", pin("1234"), CacheState::EMPTY, {}, {}, {}, {"1234"}, {}, std::nullopt, Code::OK, -1,
     false},
    {"no_uuid_confirm_use_asks_user", none(T::CONFIRM_USE), CacheState::EMPTY, {denied(2)}, {"9", "1234"}, {},
     {"9", "1234"}, {ENTER, enter_after("The entered PIN was incorrect. Remaining attempts: 2")}, std::nullopt,
     Code::OK, -1, false},
    {"no_uuid_session_pin_unsupported", AuthData{T::SESSION_PIN, Bytes(16, 7)}, CacheState::EMPTY, {}, {}, {}, {}, {},
     std::nullopt, Code::UNSUPPORTED, -1, false},
    {"session_pin_wrong_length", AuthData{T::SESSION_PIN, Bytes(3, 7)}, CacheState::EMPTY, {}, {}, {}, {}, {},
     std::nullopt, Code::INVALID_DATA},
    {"session_pin_not_cached", AuthData{T::SESSION_PIN, Bytes(16, 7)}, CacheState::EMPTY, {}, {}, {}, {}, {},
     std::nullopt, Code::NOT_FOUND},
};

// Parameterized by Scenario and has no state of its own.
class RoleAuthentication : public ::testing::TestWithParam<Scenario> {};

// Missing messages render as empty, so a prompt is still listed even when it has no text.
std::string prompt_text(const FakeUI::Asked& a) {
    std::string s = a.kind + ":" + a.options.message.value_or("");
    if (a.options.previous_error) s += " [" + *a.options.previous_error + "]";
    return s;
}

// Sets up the card, the UI queues and the cache, calls authenticate once, then checks the result,
// the card's credentials, the prompts, the cache and the transaction framing.
TEST_P(RoleAuthentication, FollowsPolicy) {
    const auto& sc = GetParam();
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    // A card without a UUID gets no cache key, and the scenarios expect nothing to be stored for
    // it.
    if (!sc.token_has_uuid) card->uuid.clear();
    for (auto a : sc.card) card->auth_script.push_back(a);
    // Each queue holds the answers for one kind of prompt, in order.
    scope.ui->typed.assign(sc.typed.begin(), sc.typed.end());
    scope.ui->confirmations.assign(sc.confirmations.begin(), sc.confirmations.end());

    auto role = card->obj<Role>(USER_PIN);
    // The cache key is the role's UUID on the fake card's UUID, and the cache is checked under
    // this key.
    authcache::ItemSpec key;
    key.object_id = role.uuid();
    key.token_id = FAKE_CARD_UUID;
    if (sc.cache != CacheState::EMPTY) {
        // The seeded "1111" appearing in card_saw shows that the cached value was sent.
        ASSERT_TRUE(authcache::set_auth_data(key, pin("1111")));
    }
    if (sc.cache == CacheState::USED) {
        // Gives usage_count 1, which USED scenarios expect unchanged, for example
        // external_used_entry_serves.
        ASSERT_TRUE(authcache::mark_auth_data_used(key));
    }
    // Drops the events recorded so far, so the transaction check below sees only those of
    // authenticate.
    card->take_events();

    auto r = role.authenticate(sc.credential);

    EXPECT_EQ(r.code(), sc.result);
    if (!r) {
        // On success attempts_left is not looked at.
        EXPECT_EQ(r.error().attempts_left, sc.attempts_left);
    }
    std::vector<std::string> saw;
    // Credentials in the order the card received them.
    for (const auto& c : card->credentials) saw.push_back(str(c.data));
    EXPECT_EQ(saw, sc.card_saw);
    std::vector<std::string> prompts;
    for (const auto& a : scope.ui->asked) prompts.push_back(prompt_text(a));
    EXPECT_EQ(prompts, sc.prompts);
    // Every prompt must name the role's label and the card's label.
    for (const auto& a : scope.ui->asked) {
        EXPECT_EQ(a.options.object_label, "Object::APPLICATION_PIN");
        EXPECT_EQ(a.options.token_label, "Fake Card");
    }

    if (!sc.token_has_uuid) {
        // No UUID: not a single entry may exist anywhere in the cache.
        EXPECT_EQ(authcache::impl::entry_count(), 0u);
    } else if (sc.cached_after) {
        auto cached = authcache::get_auth_data(key);
        ASSERT_TRUE(cached);
        EXPECT_EQ(str(cached->data), sc.cached_after->pin);
        EXPECT_EQ(cached->type, sc.cached_after->type);
        // Compares against the usage count of the entry itself, not any count the role returns.
        EXPECT_EQ(authcache::impl::usage_count(key), sc.cached_after->uses);
    } else {
        // The entry must be absent, either erased or never stored.
        EXPECT_EQ(authcache::get_auth_data(key).code(), Code::NOT_FOUND);
    }
    // One transaction around the whole loop, prompts included.
    auto events = card->take_events();
    // Tracks nesting depth and keeps only the outermost begin and its matching end. For example,
    // begin, begin, end, end gives {begin, end} and passes, while begin, end, begin, end gives
    // four entries and fails.
    std::vector<std::string> outer;
    int depth = 0;
    for (const auto& e : events) {
        if (e == "begin" && depth++ == 0) outer.push_back(e);
        if (e == "end" && --depth == 0) outer.push_back(e);
    }
    EXPECT_EQ(outer, (std::vector<std::string>{"begin", "end"}));
}

// Test names come from the scenario names, so each name must be unique and usable as an
// identifier.
INSTANTIATE_TEST_SUITE_P(Table, RoleAuthentication, ::testing::ValuesIn(SCENARIOS),
                         [](const auto& info) { return std::string(info.param.name); });

// A SESSION_PIN credential names a cache entry stored under the role key plus a scope parsed from
// its 16 bytes. The PIN found there goes to the card as type PIN and is then also stored under the
// plain role key. The session entry stays, and no prompt appears.
TEST(RoleSessionPin, UsesSessionEntryAndStoresUnderRoleKey) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    auto role = card->obj<Role>(USER_PIN);
    const Bytes session(16, 0x42);
    authcache::ItemSpec role_key;
    role_key.object_id = role.uuid();
    role_key.token_id = FAKE_CARD_UUID;
    auto session_key = role_key;
    // The 16 bytes are parsed as a UUID. session_pin_wrong_length, with 3 bytes, expects
    // INVALID_DATA instead.
    session_key.scope = parse_uuid(session);
    ASSERT_TRUE(authcache::set_auth_data(session_key, pin("4321")));

    ASSERT_TRUE(role.authenticate(AuthData{T::SESSION_PIN, session}));
    ASSERT_EQ(card->credentials.size(), 1u);
    EXPECT_EQ(card->credentials[0].type, T::PIN);
    EXPECT_EQ(str(card->credentials[0].data), "4321");
    EXPECT_TRUE(authcache::get_auth_data(session_key));
    EXPECT_EQ(str(authcache::get_auth_data(role_key)->data), "4321");
    EXPECT_TRUE(scope.ui->asked.empty());
}

// The prompt context is appended in parentheses to the credential prompt and used alone as the
// confirmation message.
TEST(RolePromptContext, ShownInCredentialAndConfirmationPrompts) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    card->prompt_context = "to sign the contract";
    scope.ui->typed = {"1234"};
    scope.ui->confirmations = {true};
    ASSERT_TRUE(card->obj<Role>(USER_PIN).authenticate(none(T::CONFIRM_USE)));
    ASSERT_EQ(scope.ui->asked.size(), 2u);
    EXPECT_EQ(scope.ui->asked[0].options.message, "Enter User PIN (to sign the contract)");
    EXPECT_EQ(scope.ui->asked[1].options.message, "to sign the contract");
}

TEST(RoleInternal, EveryoneNeedsNoCard) {
    UIScope scope;
    // Id 0 with no token: authenticate succeeds without a card, change is UNSUPPORTED, and
    // validate throws.
    Role everyone(std::weak_ptr<Token>(), 0);
    EXPECT_TRUE(everyone.authenticate(pin("1234")));
    EXPECT_EQ(everyone.change(everyone, pin("1"), pin("2")).code(), Code::UNSUPPORTED);
    EXPECT_TRUE(*everyone.is_authenticated());
    EXPECT_EQ(*everyone.retry_counter(), -1);
    EXPECT_FALSE(everyone.is_default());
    EXPECT_THROW((void)everyone.validate(pin("1")), Exception);
    // With any other id a missing token makes authenticate throw.
    Role gone(std::weak_ptr<Token>(), USER_PIN);
    EXPECT_THROW((void)gone.authenticate(pin("1")), Exception);
}

TEST(RoleChange, CachesBothCredentialsOnlyOnSuccess) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    auto role = card->obj<Role>(USER_PIN);
    authcache::ItemSpec key;
    key.object_id = role.uuid();
    key.token_id = FAKE_CARD_UUID;

    // Records each change as "change:old>new" and answers with the code set in answer.
    struct ChangeCard : FakeCard {
        Code answer = Code::OK;
        Ret<void, AuthError> _change_auth(const Role&, const Role&, const AuthData& o, const AuthData& n) override {
            record("change:" + str(o.data) + ">" + str(n.data));
            if (answer == Code::OK) return {};
            return AuthError(answer);
        }
    };
    auto cc = std::make_shared<ChangeCard>();
    auto r2 = cc->obj<Role>(USER_PIN);
    cc->answer = Code::COMMUNICATION_ERROR;
    // A failed change stores neither credential.
    EXPECT_EQ(r2.change(r2, pin("1111"), pin("2222")).code(), Code::COMMUNICATION_ERROR);
    EXPECT_EQ(authcache::impl::entry_count(), 0u);

    // Old PIN from the cache; the card refuses it: the cached PIN is erased.
    ASSERT_TRUE(authcache::set_auth_data(key, pin("1111")));
    cc->answer = Code::ACCESS_DENIED;
    // The EXTERNAL old PIN comes from the cache ("1111"). The card's refusal erases that entry.
    EXPECT_EQ(r2.change(r2, none(T::EXTERNAL), pin("2222")).code(), Code::ACCESS_DENIED);
    EXPECT_EQ(authcache::get_auth_data(key).code(), Code::NOT_FOUND);

    cc->answer = Code::OK;
    cc->take_events();
    scope.ui->typed = {"3333"};
    // An EXTERNAL new PIN is asked for once. The typed "3333" is sent as the new PIN and replaces
    // the cache entry, and freshness is updated exactly once.
    ASSERT_TRUE(r2.change(r2, pin("1111"), none(T::EXTERNAL)));
    EXPECT_EQ(str(authcache::get_auth_data(key)->data), "3333");
    auto events = cc->take_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "change:1111>3333"), events.end());
    EXPECT_EQ(std::count(events.begin(), events.end(), "update_freshness"), 1);
    ASSERT_EQ(scope.ui->asked.size(), 1u);
    EXPECT_EQ(scope.ui->asked[0].options.message, "Enter a new User PIN");
}

TEST(RoleInitialize, RefusesCachedAndStoresFirstSecret) {
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    auto role = card->obj<Role>(USER_PIN);
    // CACHED is refused before any prompt is shown.
    EXPECT_EQ(role.initialize(none(T::CACHED)).code(), Code::INVALID_DATA);
    EXPECT_TRUE(scope.ui->asked.empty());
    // The base card cannot set secrets: nothing is stored.
    EXPECT_EQ(role.initialize(pin("1234")).code(), Code::UNSUPPORTED);
    EXPECT_EQ(authcache::impl::entry_count(), 0u);
}

} // namespace
} // namespace og::test

namespace og::test {
namespace {

// Runs three authentications: a given PIN that is cached, an EXTERNAL one served from that cache,
// and an EXTERNAL one whose cached PIN is denied, so the user's typed PIN is sent instead.
TEST(RoleLog, CredentialsNeverReachTheLog) {
    TempRegistry registry;
    LogCapture logs(registry);
    UIScope scope;
    auto card = std::make_shared<FakeCard>();
    auto role = card->obj<Role>(USER_PIN);
    logs.new_lines();
    ASSERT_TRUE(role.authenticate(pin("31415926")));
    ASSERT_TRUE(role.authenticate(none(T::EXTERNAL)));
    card->auth_script = {denied(2)};
    scope.ui->typed = {"27182818"};
    ASSERT_TRUE(role.authenticate(none(T::EXTERNAL)));
    bool masked_entry = false;
    // No captured message may contain either PIN in any of the searched forms.
    for (const auto& line : logs.new_lines()) {
        const auto m = message_of(line);
        EXPECT_EQ(m.find("31415926"), std::string::npos) << line;
        EXPECT_EQ(m.find("27182818"), std::string::npos) << line;
        EXPECT_EQ(m.find("3331343135393236"), std::string::npos) << line;
        // At least one record must be the masked placeholder, so the credential was logged masked
        // rather than left out.
        masked_entry |= m == "og::log::impl::masked=<masked>,";
    }
    EXPECT_TRUE(masked_entry);
}

} // namespace
} // namespace og::test
