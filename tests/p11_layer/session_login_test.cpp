// Sessions and login through the entry points, on tokens of the test tree: handles,
// session states, the slot's one login state, PIN flags and write protection.

#include <gtest/gtest.h>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/fake_card.h"

namespace og::p11test {
namespace {

using test::bytes_of;
using Type = Object::Type;

// Each test runs between its own C_Initialize and C_Finalize. HandlesFlagsAndStates expects its
// first session handles to be 1 and 2, which depends on numbering starting over after each
// initialization.
class SessionsAndLogin : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(C_Initialize(nullptr), CKR_OK); }
    void TearDown() override { C_Finalize(nullptr); }

    // A user role 1 and an admin role 2 (each optional), a key container 10.
    static std::shared_ptr<FakeCard> card(bool user = true, bool admin = true) {
        auto c = std::make_shared<FakeCard>();
        c->info_value.label = "fake";
        c->info_value.lifeCycle = LifeCycle::PERSONALIZED;
        if (user) c->put(1, Type::ROLE, "User PIN");
        if (admin) c->put(2, Type::ROLE, "Admin PIN");
        c->put(10, Type::SLOT, "ctr");
        // A card without a user role gets default role 0, which RolesOfEachUserType expects to
        // make a CKU_USER login fail with CKR_USER_TYPE_INVALID.
        c->default_role = user ? 1 : 0;
        c->admin_role = admin ? 2 : 0;
        return c;
    }
    // Passing nullptr adds a slot with no token, which HandlesFlagsAndStates uses for the
    // CKR_TOKEN_NOT_PRESENT case.
    CK_SLOT_ID add(std::shared_ptr<Token> t) { return p11::app_instance()->add_token_slot(std::move(t)); }

    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO si{};
        EXPECT_EQ(C_GetSessionInfo(h, &si), CKR_OK);
        return si.state;
    }
    static CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const std::string& pin) {
        return C_Login(h, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }
    CK_FLAGS pin_flags(CK_SLOT_ID slot) {
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
        // The mask keeps bits 16 to 23, where PKCS#11 places the user and SO PIN status flags, so
        // the token's other flags do not affect comparisons.
        return ti.flags & 0x00FF0000;
    }
};

TEST_F(SessionsAndLogin, HandlesFlagsAndStates) {
    CK_SLOT_ID slot = add(card());
    CK_SESSION_HANDLE h = 0;
    // Checks in order: pointer, flags, slot.
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // Slot 9999 does not exist, yet the missing CKF_SERIAL_SESSION is reported first; the call
    // above shows that the null handle pointer is checked before either.
    EXPECT_EQ(C_OpenSession(9999, CKF_RW_SESSION, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(9999, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(add(nullptr), CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
    // h is still 0 after all four failed opens, including the one that reached the empty slot.
    EXPECT_EQ(h, 0u) << "no handle written on failure";

    CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = open(slot);
    EXPECT_EQ(ro, 1u);
    EXPECT_EQ(rw, 2u);
    CK_SESSION_INFO si{};
    ASSERT_EQ(C_GetSessionInfo(ro, &si), CKR_OK);
    EXPECT_EQ(si.slotID, slot);
    EXPECT_EQ(si.flags, CKF_SERIAL_SESSION);
    EXPECT_EQ(si.ulDeviceError, 0u);
    ASSERT_EQ(C_GetSessionInfo(rw, &si), CKR_OK);
    EXPECT_EQ(si.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Handle 77 is unknown, so the handle error wins over the null info pointer; the next call
    // shows the pointer check once the handle is valid.
    EXPECT_EQ(C_GetSessionInfo(77, nullptr), CKR_SESSION_HANDLE_INVALID) << "lookup before the pointer check";
    EXPECT_EQ(C_GetSessionInfo(ro, nullptr), CKR_ARGUMENTS_BAD);

    // One login state per slot: every session sees it, in the state table's form.
    EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
    // The login goes through the read-only session, yet the next check shows the read-write
    // session also in user state, because the login belongs to the slot.
    ASSERT_EQ(login(ro, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);

    EXPECT_EQ(C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(C_CloseSession(ro), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo(ro, &si), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE third = open(slot);
    // Handle 3 comes after the closed handle 1 rather than reusing it. The new session starts in
    // user state because rw still holds the slot's login open.
    EXPECT_EQ(third, 3u) << "handles are never reused";
    EXPECT_EQ(state(third), CKS_RW_USER_FUNCTIONS);

    // Closing every session ends the login.
    EXPECT_EQ(C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(rw, &si), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(C_CloseAllSessions(9999), CKR_SLOT_ID_INVALID);
    // A new session opened after C_CloseAllSessions is public, which shows that closing every
    // session ended the login.
    EXPECT_EQ(state(open(slot, CKF_SERIAL_SESSION)), CKS_RO_PUBLIC_SESSION);
    CK_SESSION_HANDLE h2 = open(slot);
    ASSERT_EQ(login(h2, CKU_USER, "1234"), CKR_OK);
    ASSERT_EQ(C_Logout(h2), CKR_OK);
    EXPECT_EQ(state(h2), CKS_RW_PUBLIC_SESSION);
    // A second logout with no login still returns CKR_OK instead of an error.
    EXPECT_EQ(C_Logout(h2), CKR_OK) << "logout without login";
}

// A login lives as long as the application keeps a session of the slot open: closing the
// last one, by either call, logs the slot out on the card too; closing another keeps it.
TEST_F(SessionsAndLogin, TheLastSessionClosedEndsTheLogin) {
    // Each case logs in on the first of two sessions, then closes both either one at a time or
    // with C_CloseAllSessions.
    struct Case {
        const char* what;
        CK_USER_TYPE user;
        bool close_all;
    } cases[] = {
        {"user, C_CloseSession", CKU_USER, false},
        {"user, C_CloseAllSessions", CKU_USER, true},
        {"SO, C_CloseSession", CKU_SO, false},
        {"SO, C_CloseAllSessions", CKU_SO, true},
    };
    for (const auto& k : cases) {
        // A new card and slot for each case, so the card's authentication and deauthentication
        // counts start at zero.
        auto c = card();
        const CK_SLOT_ID slot = add(c);
        const CK_SESSION_HANDLE first = open(slot), second = open(slot);
        ASSERT_EQ(login(first, k.user, "1234"), CKR_OK) << k.what;
        if (!k.close_all) {
            ASSERT_EQ(C_CloseSession(first), CKR_OK) << k.what;
            // The check is "not public" so that it covers both user and SO state, depending on
            // k.user.
            EXPECT_NE(state(second), CKS_RW_PUBLIC_SESSION) << k.what << ": another session keeps the login";
            EXPECT_EQ(c->deauthentications(), 0) << k.what;
            ASSERT_EQ(C_CloseSession(second), CKR_OK) << k.what;
        } else {
            ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK) << k.what;
        }
        EXPECT_EQ(c->deauthentications(), 1) << k.what << ": the card's role is logged out";
        EXPECT_EQ(state(open(slot)), CKS_RW_PUBLIC_SESSION) << k.what;
        // Still one authentication: neither closing the sessions nor opening a new one sent a PIN
        // to the card.
        EXPECT_EQ(c->authentications().size(), 1u) << k.what;
    }
    // Without a login, closing the last session sends nothing.
    auto c = card();
    const CK_SLOT_ID slot = add(c);
    ASSERT_EQ(C_CloseSession(open(slot)), CKR_OK);
    EXPECT_EQ(c->deauthentications(), 0);
}

// One user type at a time: the other type's login is refused before the card is asked;
// the same type logs in again; after a logout the other type may log in.
TEST_F(SessionsAndLogin, OneUserTypeAtATime) {
    auto c = card();
    const CK_SLOT_ID slot = add(c);
    const CK_SESSION_HANDLE h = open(slot);
    struct Step {
        const char* what;
        CK_USER_TYPE user;  // CKU_CONTEXT_SPECIFIC here: C_Logout
        CK_RV expected;
        size_t authentications;  // reaching the card so far
        CK_STATE state;
    };
    // The steps run in order on one session, and the authentication count is cumulative. A refused
    // login leaves both the count and the state unchanged, while repeating a login of the type
    // already logged in reaches the card again, for example 1 to 2 for "user again".
    const std::vector<Step> steps = {
        {"user", CKU_USER, CKR_OK, 1, CKS_RW_USER_FUNCTIONS},
        {"SO while the user is logged in", CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 1, CKS_RW_USER_FUNCTIONS},
        {"user again", CKU_USER, CKR_OK, 2, CKS_RW_USER_FUNCTIONS},
        {"logout", CKU_CONTEXT_SPECIFIC, CKR_OK, 2, CKS_RW_PUBLIC_SESSION},
        {"SO", CKU_SO, CKR_OK, 3, CKS_RW_SO_FUNCTIONS},
        {"user while the SO is logged in", CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 3, CKS_RW_SO_FUNCTIONS},
        {"SO again", CKU_SO, CKR_OK, 4, CKS_RW_SO_FUNCTIONS},
    };
    for (const auto& s : steps) {
        // CKU_CONTEXT_SPECIFIC in a step means C_Logout; a login here could never succeed because
        // no operation is active.
        const CK_RV rv = s.user == CKU_CONTEXT_SPECIFIC ? C_Logout(h) : login(h, s.user, "1234");
        EXPECT_EQ(rv, s.expected) << s.what;
        EXPECT_EQ(c->authentications().size(), s.authentications) << s.what;
        EXPECT_EQ(state(h), s.state) << s.what;
    }
}

TEST_F(SessionsAndLogin, CloseAllSessionsClosesItsSlotOnly) {
    CK_SLOT_ID a = add(card()), b = add(card());
    CK_SESSION_HANDLE ha = open(a), hb = open(b);
    EXPECT_EQ(C_CloseAllSessions(a), CKR_OK);
    // Passing nullptr is enough here, because an unknown handle is reported before the pointer is
    // checked.
    EXPECT_EQ(C_GetSessionInfo(ha, nullptr), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_INFO si;
    EXPECT_EQ(C_GetSessionInfo(hb, &si), CKR_OK);
}

TEST_F(SessionsAndLogin, LoginRefusalsSendNothing) {
    auto c = card();
    CK_SLOT_ID slot = add(c);
    CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = open(slot);
    struct Case {
        const char* what;
        CK_SESSION_HANDLE session;
        CK_USER_TYPE user;
        CK_RV expected;
    };
    // Every case runs against an idle card and expects no authentication and an unchanged public
    // state. The first case is refused only because the read-only session ro is still open.
    const std::vector<Case> cases = {
        {"SO with a read-only session open", rw, CKU_SO, CKR_SESSION_READ_ONLY_EXISTS},
        {"user type 3", rw, 3, CKR_USER_TYPE_INVALID},
        {"context-specific without an operation", rw, CKU_CONTEXT_SPECIFIC, CKR_OPERATION_NOT_INITIALIZED},
        {"unknown session", 999, CKU_USER, CKR_SESSION_HANDLE_INVALID},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(login(k.session, k.user, "1234"), k.expected) << k.what;
        EXPECT_TRUE(c->authentications().empty()) << k.what;
        EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION) << k.what;
    }
    // A PIN that names a credential type with a value that is not hexadecimal.
    EXPECT_EQ(login(rw, CKU_USER, "PIN:zz"), CKR_PIN_INVALID);
    // SO once the read-only session is gone.
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    ASSERT_EQ(login(rw, CKU_SO, "so-pin"), CKR_OK);
    EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
    // Exactly one authentication: the "PIN:zz" login was refused before it reached the card. It
    // went to role 2, the admin role, with the PIN bytes unchanged.
    ASSERT_EQ(c->authentications().size(), 1u);
    EXPECT_EQ(c->authentications()[0].role, 2);
    EXPECT_EQ(c->authentications()[0].pin, bytes_of("so-pin"));
    // No read-only session beside the SO.
    CK_SESSION_HANDLE refused = 0;
    // A read-only session is refused while the SO is logged in, and refused keeps its initial 0.
    EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &refused), CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(refused, 0u);
}

TEST_F(SessionsAndLogin, RolesOfEachUserType) {
    struct Case {
        const char* what;
        bool user, admin;
        CK_USER_TYPE type;
        CK_RV expected;
        int role;  // authenticated role, 0: none
        CK_STATE state;
    };
    const std::vector<Case> cases = {
        {"user", true, true, CKU_USER, CKR_OK, 1, CKS_RW_USER_FUNCTIONS},
        {"SO", true, true, CKU_SO, CKR_OK, 2, CKS_RW_SO_FUNCTIONS},
        {"SO without admin role uses the user role", true, false, CKU_SO, CKR_OK, 1, CKS_RW_SO_FUNCTIONS},
        // A login never stands for EVERYONE, which would accept any PIN.
        {"user without default role", false, true, CKU_USER, CKR_USER_TYPE_INVALID, 0, CKS_RW_PUBLIC_SESSION},
        {"SO without any role", false, false, CKU_SO, CKR_USER_TYPE_INVALID, 0, CKS_RW_PUBLIC_SESSION},
    };
    for (const auto& k : cases) {
        auto c = card(k.user, k.admin);
        CK_SESSION_HANDLE h = open(add(c));
        EXPECT_EQ(login(h, k.type, "1234"), k.expected) << k.what;
        auto auths = c->authentications();
        // One authentication is expected only when k.role is nonzero; the refused cases must not
        // reach the card at all.
        EXPECT_EQ(auths.size(), k.role ? 1u : 0u) << k.what;
        // The emptiness guard keeps a failed size check from turning into an out-of-range index.
        if (k.role && !auths.empty()) {
            EXPECT_EQ(auths[0].role, k.role) << k.what;
        }
        EXPECT_EQ(state(h), k.state) << k.what;
    }
}

TEST_F(SessionsAndLogin, PinFlagsFollowFailedLogins) {
    using C = Error::Code;
    const CK_FLAGS user_low = CKF_USER_PIN_COUNT_LOW, user_final = CKF_USER_PIN_FINAL_TRY,
                   user_locked = CKF_USER_PIN_LOCKED, so_low = CKF_SO_PIN_COUNT_LOW;
    struct Step {
        CK_USER_TYPE user;
        std::optional<AuthError> failure;  // none: the PIN is right
        CK_RV expected;
        CK_FLAGS flags;
    };
    // Judged by the expected flags, AuthError's last argument acts as a tries-left count: 2 gives
    // COUNT_LOW, 1 FINAL_TRY, 0 LOCKED with CKR_PIN_LOCKED, and 5 clears the user flags. The -1
    // step and the COMMUNICATION_ERROR step, which returns CKR_DEVICE_ERROR, leave the flags as
    // they were.
    const std::vector<Step> steps = {
        {CKU_USER, AuthError(C::ACCESS_DENIED, "wrong", 2), CKR_PIN_INCORRECT, user_low},
        {CKU_USER, AuthError(C::ACCESS_DENIED, "wrong", 1), CKR_PIN_INCORRECT, user_final},
        {CKU_SO, AuthError(C::ACCESS_DENIED, "wrong", 2), CKR_PIN_INCORRECT, user_final | so_low},
        {CKU_USER, AuthError(C::ACCESS_DENIED, "wrong", -1), CKR_PIN_INCORRECT, user_final | so_low},  // untold
        {CKU_USER, AuthError(C::COMMUNICATION_ERROR, "card pulled", 2), CKR_DEVICE_ERROR, user_final | so_low},
        {CKU_USER, AuthError(C::ACCESS_DENIED, "wrong", 5), CKR_PIN_INCORRECT, so_low},
        {CKU_USER, AuthError(C::ACCESS_DENIED, "wrong", 0), CKR_PIN_LOCKED, so_low | user_locked},
        // The card took the PIN: its counter is full again; the SO side stays as it was.
        {CKU_USER, std::nullopt, CKR_OK, so_low},
    };
    auto c = card();
    CK_SLOT_ID slot = add(c);
    CK_SESSION_HANDLE h = open(slot);
    CK_STATE logged = CKS_RW_PUBLIC_SESSION;
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        // SO steps fail on role 2 and user steps on role 1, which are the roles card() creates.
        const int role = s.user == CKU_SO ? 2 : 1;
        // The entry is erased before each step, so a step without a failure does not inherit the
        // one from the step before.
        c->auth_failures.erase(role);
        if (s.failure) c->auth_failures[role] = *s.failure;
        EXPECT_EQ(login(h, s.user, "1234"), s.expected) << "step " << i;
        EXPECT_EQ(pin_flags(slot), s.flags) << "step " << i;
        // Only the final successful step changes the expected state; every failed login leaves the
        // session public.
        if (!s.failure) logged = CKS_RW_USER_FUNCTIONS;
        EXPECT_EQ(state(h), logged) << "a failure leaves the login state, step " << i;
    }
}

// The token is write-protected unless the user role may import a certificate, import a key pair or
// generate a key pair in container 10. Permission to generate a symmetric key alone leaves it
// protected, as the fifth case shows.
TEST_F(SessionsAndLogin, WriteProtectedWhenTheUserMayCreateNothing) {
    using A = Slot::Action;
    struct Case {
        std::map<int, std::map<A, std::vector<int>>> permissions;
        bool user_role;
        bool protected_;
    };
    const std::vector<Case> cases = {
        {{}, true, true},
        {{{10, {{A::IMPORT_CERTIFICATE, {1}}}}}, true, false},
        {{{10, {{A::IMPORT_KEYPAIR, {1}}}}}, true, false},
        {{{10, {{A::GENERATE_KEYPAIR, {2, 1}}}}}, true, false},
        {{{10, {{A::GENERATE_KEYPAIR, {2}}, {A::GENERATE_SYMMETRIC_KEY, {1}}}}}, true, true},
        {{{10, {{A::IMPORT_CERTIFICATE, {0}}}}}, false, false},  // no user role: EVERYONE stands for it
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto c = card(cases[i].user_role);
        // The permissions map goes from container id to action to the list of allowed role ids.
        c->slot_permissions = cases[i].permissions;
        CK_TOKEN_INFO ti{};
        ASSERT_EQ(C_GetTokenInfo(add(c), &ti), CKR_OK);
        EXPECT_EQ((ti.flags & CKF_WRITE_PROTECTED) != 0, cases[i].protected_) << "case " << i;
    }
}

} // namespace
} // namespace og::p11test
