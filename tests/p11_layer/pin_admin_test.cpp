// PIN and token administration through the entry points, on a fake card that records
// every role call: PIN change by login state, PIN initialisation, token initialisation
// with its failures, the vendor PIN unblock, and C_InitToken against a concurrent
// C_OpenSession.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "p11/p11app.h"
#include "p11/p11slot.h"
#include "p11/pkcs11.h"
#include "p11/pkcs11_ext.h"
#include "support/bytes.h"
#include "support/fake_card.h"
#include "support/log_capture.h"

extern "C" {
// Drives the PKCS#11 PIN and token administration entry points (C_SetPIN, C_InitPIN, C_InitToken
// and the vendor unblock calls) against AdminCard. AdminCard is a FakeCard that records each role
// change, role initialisation, factory reset and initialize as a line of text under a mutex. Its
// public fields choose which roles may unblock, which roles are asked for before a reset, and
// which calls fail. The PinAdministration fixture initialises the module and builds a card with
// four roles and retry counts that set the PIN flags, and fresh() rebuilds both for each table
// row. Tests compare card->calls() and the masked C_GetTokenInfo flags with expected values; one
// test holds C_InitToken inside initialize with promises while a second thread opens a session.
CK_RV C_VerifyUnblockPINInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV C_VerifyUnblockPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
}

namespace og::p11test {
namespace {

using test::bytes_of;
using Type = Object::Type;

// Role ids put on the card in SetUp; recorded calls print these numbers, so "change 1 by 3" reads
// as USER's secret changed by PUK.
constexpr int USER = 1, SO = 2, PUK = 3, XAUTH = 4;

// Role calls as text: "change 1 by 3 PIN:12345678 -> PIN:1111", "init 3", "reset", "initialize <label>".
class AdminCard : public FakeCard {
public:
    // Read only by _allowed_roles, and only for USER; while it stays empty the unblock in
    // UnblockPin is refused with CKR_ACTION_PROHIBITED.
    std::vector<int> unblockers;         // roles allowed to change USER's secret
    // roles() returns this list whatever its argument; InitTokenSteps expects the single
    // authentication on XAUTH, and InitTokenShowsTheFlagsOfTheNewToken swaps in SO.
    std::vector<int> selector1{XAUTH};   // roles asked for before a factory reset
    // Looked up by failure() only after the call has been recorded, so a refused change or
    // initialisation still shows in calls().
    std::map<int, AuthError> role_failures;  // change and initialisation failures by role
    std::optional<Error> reset_failure;
    // Called after the "initialize" line is recorded; the concurrency test blocks the token
    // initialisation here.
    std::function<void()> on_initialize;  // runs inside Token::initialize

    // Returns a copy taken under the lock, so a test thread reads a whole snapshot while another
    // thread may still record.
    std::vector<std::string> calls() const {
        std::lock_guard g(m_);
        return calls_;
    }

    // Roles that _is_unblocking reports as unblocking; a role in unblockers but not here, such as
    // XAUTH, does not count as an unblocker.
    std::set<int> unblocking{PUK};

    bool _is_unblocking(const Role& r) const override { return unblocking.contains(r.id()); }
    // Only XAUTH answers a challenge; InitTokenSteps expects a plain PIN credential to be refused
    // with CKR_ACTION_PROHIBITED because of this.
    bool _supports_challenge(const Role& r) const override { return r.id() == XAUTH; }
    std::vector<Role> roles(int) override {
        std::vector<Role> out;
        // Each Role gets a weak reference to this card from weak_from_this, not an owning one.
        for (int r : selector1) out.emplace_back(weak_from_this(), r);
        return out;
    }
    using FakeCard::_allowed_roles;
    // Only the USER role has roles allowed to act on it; every other role gets an empty list.
    std::vector<Role> _allowed_roles(const Role& role, Role::AnyAction) override {
        std::vector<Role> out;
        if (role.id() == USER)
            for (int r : unblockers) out.emplace_back(weak_from_this(), r);
        return out;
    }
    Ret<void, AuthError> _change_auth(const Role& role, const Role& by, const AuthData& old_auth,
                                      const AuthData& new_auth) override {
        // The old credential's type is printed as an integer, followed by both secrets as text;
        // UnblockPin expects "change 1 by 3 0:12345678 -> 5555".
        record(fmt::format("change {} by {} {}:{} -> {}", role.id(), by.id(), int(old_auth.type),
                           std::string(old_auth.data.begin(), old_auth.data.end()),
                           std::string(new_auth.data.begin(), new_auth.data.end())));
        // Recording comes first, so the outcome chosen by role_failures never hides the attempt.
        return failure(role.id());
    }
    Ret<void, AuthError> _initialize_role(Role& role, const AuthData& auth) override {
        // Only the size of the secret is written, for example "init 2 (4 bytes)", so tests need
        // not know the derived secret.
        record(fmt::format("init {} ({} bytes)", role.id(), auth.data.size()));
        return failure(role.id());
    }
    Ret<void> reset_to_factory_state() override {
        record("reset");
        // A set reset_failure is returned as is; InitTokenSteps then expects CKR_DEVICE_ERROR and
        // "reset" as the only call.
        if (reset_failure) return *reset_failure;
        return {};
    }
    Ret<void> initialize(const InitOptions& o) override {
        // The label is printed with any padding it carries, so a 32-byte label shows its trailing
        // spaces between the brackets.
        record("initialize [" + o.label.value_or("") + "]");
        if (on_initialize) on_initialize();
        return {};
    }

private:
    void record(std::string c) {
        std::lock_guard g(m_);
        calls_.push_back(std::move(c));
    }
    // No entry for the role means success; otherwise the stored AuthError becomes the call's
    // result.
    Ret<void, AuthError> failure(int role) {
        auto it = role_failures.find(role);
        if (it == role_failures.end()) return {};
        return it->second;
    }
    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

// Each test runs between C_Initialize and C_Finalize, with a new AdminCard and no slot until add()
// is called.
class PinAdministration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        card = std::make_shared<AdminCard>();
        card->info_value.label = "admin";
        card->info_value.lifeCycle = LifeCycle::PERSONALIZED;
        card->put(USER, Type::ROLE, "User PIN");
        card->put(SO, Type::ROLE, "Admin PIN");
        card->put(PUK, Type::ROLE, "PUK");
        card->put(XAUTH, Type::ROLE, "XAUTH");
        // default_role and admin_role are the roles that CKU_USER and CKU_SO act as: an SO login
        // changes role 2 in ChangePinByLoginState.
        card->default_role = USER;
        card->admin_role = SO;
        // Both sides start with flags: the user PIN on its final try, the SO PIN low.
        card->retries = {{USER, 1}, {SO, 2}};
    }
    void TearDown() override { C_Finalize(nullptr); }
    // A new module and card for the next row of a table.
    void fresh() {
        // A new AdminCard replaces the old one, so calls, failures and retries start over for the
        // next row.
        TearDown();
        SetUp();
    }

    // Stores the new slot id in slot, which open() and pin_flags() then use.
    CK_SLOT_ID add() { return slot = p11::app_instance()->add_token_slot(card); }
    // With CKF_SERIAL_SESSION alone the session is read-only, which the read-only refusals rely
    // on.
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void; on failure 0 is returned.
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    static CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE u, std::string pin) {
        // The string is taken by value so data() yields the writable buffer that the non-const
        // CK_UTF8CHAR_PTR needs.
        return C_Login(h, u, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    static CK_RV set_pin(CK_SESSION_HANDLE h, std::string old_pin, std::string new_pin) {
        return C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(old_pin.data()), old_pin.size(),
                        reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size());
    }
    static CK_RV init_token(CK_SLOT_ID id, std::string so, std::string label32) {
        // C_InitToken reads a 32-byte label padded with spaces: "demo" becomes "demo" plus 28
        // spaces, the text inside the brackets of InitTokenSteps' init line.
        label32.resize(32, ' ');
        return C_InitToken(id, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                           reinterpret_cast<CK_UTF8CHAR_PTR>(label32.data()));
    }
    CK_FLAGS pin_flags() {
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(C_GetTokenInfo(slot, &ti), CKR_OK);
        // Keeps the eight PKCS#11 user and SO PIN flags, so other token flags do not disturb the
        // comparisons.
        return ti.flags & 0x00FF0000;
    }

    std::shared_ptr<AdminCard> card;
    CK_SLOT_ID slot = 0;
};

// Each row first shows a read-only session refused, then a change that succeeds, one the card
// refuses, and one with an unparseable old credential.
TEST_F(PinAdministration, ChangePinByLoginState) {
    // The flags before the change: a login clears the side whose secret the card took.
    struct Case {
        // A login value naming the user type the session logs in as before the change.
        CK_USER_TYPE login;  // CKU_CONTEXT_SPECIFIC: nobody logged in
        std::string call;
        // Flags before the change, after the successful change, and after the card refuses the
        // acting role.
        CK_FLAGS flags_before, flags_after, flags_locked;
    } cases[] = {
        {CKU_CONTEXT_SPECIFIC, "change 1 by 1 0:old -> new", CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW,
         CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
        {CKU_USER, "change 1 by 1 0:old -> new", CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW,
         CKF_SO_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
        {CKU_SO, "change 2 by 2 0:old -> new", CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_FINAL_TRY,
         CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED},
    };
    for (const auto& c : cases) {
        fresh();
        add();
        const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
        // The refusal comes before the card is reached, which the single recorded call checked
        // below bears out.
        EXPECT_EQ(set_pin(ro, "old", "new"), CKR_SESSION_READ_ONLY);
        ASSERT_EQ(C_CloseSession(ro), CKR_OK);
        const CK_SESSION_HANDLE rw = open();
        // Without a login the user role changes its own secret, giving "change 1 by 1" in the
        // first row.
        if (c.login != CKU_CONTEXT_SPECIFIC) {
            ASSERT_EQ(login(rw, c.login, "pin"), CKR_OK);
        }
        ASSERT_EQ(pin_flags(), c.flags_before);
        // In the first row the user's final-try flag goes while the SO count-low flag stays,
        // because only USER's secret was taken.
        EXPECT_EQ(set_pin(rw, "old", "new"), CKR_OK);
        EXPECT_EQ(card->calls(), std::vector<std::string>{c.call}) << "read-only refusal reached no card";
        EXPECT_EQ(pin_flags(), c.flags_after) << "only the acting side's flags are cleared";
        // The last argument 0 comes back as CKR_PIN_LOCKED and the locked flag of the acting side;
        // elsewhere 1 gives CKR_PIN_INCORRECT with a final try.
        card->role_failures[c.login == CKU_SO ? SO : USER] = AuthError(Error::Code::ACCESS_DENIED, "wrong", 0);
        EXPECT_EQ(set_pin(rw, "old", "new"), CKR_PIN_LOCKED);
        EXPECT_EQ(pin_flags(), c.flags_locked) << "the card's answer to the old PIN shows";
        // A SYMMETRIC_KEY: prefix with a rest that cannot be parsed is rejected before the card,
        // as in the last InitTokenSteps row.
        EXPECT_EQ(set_pin(rw, "SYMMETRIC_KEY:zz", "new"), CKR_PIN_INVALID);
    }
}

TEST_F(PinAdministration, InitPinInitialisesOrChangesWithTheCachedCredential) {
    // User PIN not initialised: the user role is initialised, whatever the state.
    card->info_value.lifeCycle = LifeCycle::PRE_PERSONALIZED;
    add();
    CK_SESSION_HANDLE rw = open();
    std::string pin = "4321";
    auto pin_ptr = reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data());
    // Only an SO session may call C_InitPIN; public and user sessions both get
    // CKR_USER_NOT_LOGGED_IN.
    EXPECT_EQ(C_InitPIN(rw, pin_ptr, pin.size()), CKR_USER_NOT_LOGGED_IN) << "public session";
    ASSERT_EQ(login(rw, CKU_USER, "1"), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw, pin_ptr, pin.size()), CKR_USER_NOT_LOGGED_IN) << "user session";
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    card->auth_failures[USER] = AuthError(Error::Code::ACCESS_DENIED, "wrong", 1);
    ASSERT_EQ(login(rw, CKU_USER, "2"), CKR_PIN_INCORRECT);
    // The SO login clears the SO count-low flag from SetUp, leaving only the user's final try from
    // the failed login.
    ASSERT_EQ(login(rw, CKU_SO, "so"), CKR_OK);
    ASSERT_EQ(pin_flags(), CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(C_InitPIN(rw, pin_ptr, pin.size()), CKR_OK);
    // Only the user role is initialised, with the four bytes of "4321"; no change call is made.
    EXPECT_EQ(card->calls(), std::vector<std::string>{"init 1 (4 bytes)"});
    EXPECT_EQ(pin_flags(), 0u) << "the user flags are cleared";

    // Initialised user PIN and no administrator role: the SO is the user role, which
    // changes its own PIN from the cached credential.
    fresh();
    // With no administrator role an SO login acts as the user role, so C_InitPIN becomes a change
    // of role 1 by itself.
    card->admin_role = 0;
    // A card with a UUID: the login's credential is cached under it.
    card->info_value.uuid = "7d5cbb3e-6a2f-4c1e-9b3a-0f1e2d3c4b5a";
    add();
    rw = open();
    ASSERT_EQ(login(rw, CKU_SO, "1"), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw, pin_ptr, pin.size()), CKR_OK);
    // The old credential is what the authentication cache holds for the role.
    ASSERT_EQ(card->calls().size(), 1u);
    // Only the prefix and suffix are checked, because the old secret between them comes from the
    // authentication cache, not from this call.
    EXPECT_TRUE(card->calls()[0].starts_with("change 1 by 1 ")) << card->calls()[0];
    EXPECT_TRUE(card->calls()[0].ends_with("-> 4321")) << card->calls()[0];
}

// Rows give the life cycle, the SO credential, any failure arranged on the card, the return value
// and the exact card calls in order.
TEST_F(PinAdministration, InitTokenSteps) {
    struct Case {
        std::string what;
        LifeCycle life;
        std::string credential;
        std::function<void(AdminCard&)> arrange;
        CK_RV expected;
        std::vector<std::string> calls;
    };
    const std::string init = "initialize [demo                            ]";
    // The order is always reset, initialize, PUK, then SO; a factory card skips the reset, and a
    // PUK or SO refusal still lets later steps run.
    const std::vector<Case> cases = {
        {"factory card: no authentication, no reset", LifeCycle::MANUFACTURING, "SYMMETRIC_KEY:00112233", {}, CKR_OK,
         {init, "init 3 (8 bytes)", "init 2 (4 bytes)"}},
        {"a PIN where only challenge roles wipe", LifeCycle::PERSONALIZED, "1234", {}, CKR_ACTION_PROHIBITED, {}},
        {"authentication fails", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:00112233",
         [](AdminCard& c) { c.auth_failures[XAUTH] = AuthError(Error::Code::ACCESS_DENIED, "no", 2); },
         CKR_PIN_INCORRECT, {}},
        {"reset fails: nothing further", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:00112233",
         [](AdminCard& c) { c.reset_failure = Error(Error::Code::COMMUNICATION_ERROR, "gone"); }, CKR_DEVICE_ERROR,
         {"reset"}},
        {"PUK fails: every step runs", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:00112233",
         [](AdminCard& c) { c.role_failures[PUK] = AuthError(Error::Code::ACCESS_DENIED, "refused", -1); },
         CKR_FUNCTION_FAILED, {"reset", init, "init 3 (8 bytes)", "init 2 (4 bytes)"}},
        {"SO secret fails", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:00112233",
         [](AdminCard& c) { c.role_failures[SO] = AuthError(Error::Code::ACCESS_DENIED, "refused", -1); },
         CKR_FUNCTION_FAILED, {"reset", init, "init 3 (8 bytes)", "init 2 (4 bytes)"}},
        {"a role the card cannot initialise is skipped", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:00112233",
         [](AdminCard& c) { c.role_failures[PUK] = AuthError(Error::Code::UNSUPPORTED); }, CKR_OK,
         {"reset", init, "init 3 (8 bytes)", "init 2 (4 bytes)"}},
        {"an unparseable credential", LifeCycle::PERSONALIZED, "SYMMETRIC_KEY:zz", {}, CKR_PIN_INVALID, {}},
    };
    for (const auto& c : cases) {
        fresh();
        card->info_value.lifeCycle = c.life;
        // The failure is arranged before add(), so the slot sees the card as the row sets it up.
        if (c.arrange) c.arrange(*card);
        add();
        EXPECT_EQ(init_token(slot, c.credential, "demo"), c.expected) << c.what;
        EXPECT_EQ(card->calls(), c.calls) << c.what;
        const auto auths = card->authentications();
        // One authentication is expected unless the card is in manufacturing or the credential is
        // refused before authenticating, by the two return codes named here.
        const bool authenticated = c.life != LifeCycle::MANUFACTURING && c.expected != CKR_ACTION_PROHIBITED &&
                                   c.expected != CKR_PIN_INVALID;
        EXPECT_EQ(auths.size(), authenticated ? 1u : 0u) << c.what;
        if (!auths.empty()) {
            // The authentication uses XAUTH, the role in selector1 that answers challenges.
            EXPECT_EQ(auths[0].role, XAUTH) << c.what;
        }
    }
}

TEST_F(PinAdministration, InitTokenEntryChecks) {
    add();
    std::string label(32, ' ');
    auto label_ptr = reinterpret_cast<CK_UTF8CHAR_PTR>(label.data());
    // A null label is rejected with CKR_ARGUMENTS_BAD even for a valid slot.
    EXPECT_EQ(C_InitToken(slot, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(9999, nullptr, 0, label_ptr), CKR_SLOT_ID_INVALID);
    // Once the token is initialised a null SO PIN is refused, before any card call.
    EXPECT_EQ(C_InitToken(slot, nullptr, 0, label_ptr), CKR_ARGUMENTS_BAD) << "an initialised token needs the SO PIN";
    const CK_SESSION_HANDLE h = open();
    // An open session blocks C_InitToken, and nothing reaches the card.
    EXPECT_EQ(init_token(slot, "SYMMETRIC_KEY:00", "x"), CKR_SESSION_EXISTS);
    EXPECT_TRUE(card->calls().empty());
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
    EXPECT_EQ(init_token(slot, "SYMMETRIC_KEY:00", "x"), CKR_OK);
    // A slot added with no card answers change_pin with CKR_DEVICE_REMOVED.
    EXPECT_EQ(p11::app_instance()->slot(p11::app_instance()->add_token_slot(nullptr))->change_pin({}, {}),
              CKR_DEVICE_REMOVED);
    C_Finalize(nullptr);
    // Each call before C_Initialize gets CKR_CRYPTOKI_NOT_INITIALIZED; TearDown then calls
    // C_Finalize a second time.
    EXPECT_EQ(C_InitToken(slot, nullptr, 0, label_ptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(PinAdministration, InitTokenAndAConcurrentOpenSessionAreOrdered) {
    card->info_value.lifeCycle = LifeCycle::MANUFACTURING;
    std::promise<void> entered, release;
    // A shared_future so the on_initialize lambda can wait on it while release stays in this
    // scope.
    auto released = release.get_future().share();
    std::atomic<bool> initialised{false};
    card->on_initialize = [&] {
        entered.set_value();
        released.wait();
        // Set only after release, so it tells whether initialize had finished when the opener's
        // call returned.
        initialised = true;
    };
    add();
    std::thread init([&] { EXPECT_EQ(init_token(slot, "SYMMETRIC_KEY:00112233", "demo"), CKR_OK); });
    // The opener starts only once C_InitToken is inside initialize, so the open always overlaps
    // it.
    entered.get_future().wait();
    bool opened_after_init = false;
    std::thread opener([&] {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        // Read after C_OpenSession returns; had the open gone through during the 100 ms hold, this
        // would be false.
        opened_after_init = initialised;
    });
    // Give the opener every chance to overtake a C_InitToken that is not one step.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    init.join();
    opener.join();
    EXPECT_TRUE(opened_after_init) << "the session waited until C_InitToken had initialised the token";
}

TEST_F(PinAdministration, UnblockPin) {
    add();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open();
    std::string new_pin = "5555", puk = "12345678";
    auto np = reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data());
    auto pk = reinterpret_cast<CK_UTF8CHAR_PTR>(puk.data());

    CK_MECHANISM m{CKM_VENDOR_UNBLOCK_PIN, nullptr, 0};
    // Checks in order: null mechanism, unknown session, wrong mechanism, then a mechanism carrying
    // a parameter.
    EXPECT_EQ(C_VerifyUnblockPINInit(rw, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_VerifyUnblockPINInit(999, &m, 0), CKR_SESSION_HANDLE_INVALID);
    CK_MECHANISM other{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_VerifyUnblockPINInit(rw, &other, 0), CKR_MECHANISM_INVALID);
    CK_BYTE param = 0;
    CK_MECHANISM with_param{CKM_VENDOR_UNBLOCK_PIN, &param, 1};
    EXPECT_EQ(C_VerifyUnblockPINInit(rw, &with_param, 0), CKR_ARGUMENTS_BAD);
    // Init passes on a read-only session; the read-only refusal comes from C_VerifyUnblockPIN
    // itself.
    EXPECT_EQ(C_VerifyUnblockPINInit(ro, &m, 0), CKR_OK);
    EXPECT_EQ(C_VerifyUnblockPIN(ro, np, new_pin.size(), pk, puk.size()), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(C_VerifyUnblockPIN(rw, nullptr, 0, pk, puk.size()), CKR_ARGUMENTS_BAD);

    // No Init needed; the unblocking roles on the user role decide.
    EXPECT_EQ(C_VerifyUnblockPIN(rw, np, new_pin.size(), pk, puk.size()), CKR_ACTION_PROHIBITED) << "none";
    // Only PUK is both an allowed role and an unblocking one, so the card is asked to change role
    // 1 by role 3.
    card->unblockers = {PUK, XAUTH};  // XAUTH is no unblocking role
    EXPECT_EQ(C_VerifyUnblockPIN(rw, np, new_pin.size(), pk, puk.size()), CKR_OK);
    EXPECT_EQ(card->calls(), std::vector<std::string>{"change 1 by 3 0:12345678 -> 5555"});
    // The user's final-try flag is cleared while the SO count-low flag stays.
    EXPECT_EQ(pin_flags(), CKF_SO_PIN_COUNT_LOW);
    // Two unblocking roles: refused without touching the card.
    card->put(5, Type::ROLE, "second PUK");
    card->unblocking = {PUK, 5};
    card->unblockers = {PUK, 5};
    // With two unblocking roles allowed, the call fails with CKR_GENERAL_ERROR before reaching the
    // card, so the count stays at one.
    EXPECT_EQ(C_VerifyUnblockPIN(rw, np, new_pin.size(), pk, puk.size()), CKR_GENERAL_ERROR);
    EXPECT_EQ(card->calls().size(), 1u);
    card->unblockers = {PUK};
    // The card refuses the change with 2; the call returns CKR_PIN_INCORRECT and the flags are
    // unchanged.
    card->role_failures[USER] = AuthError(Error::Code::ACCESS_DENIED, "wrong PUK", 2);
    EXPECT_EQ(C_VerifyUnblockPIN(rw, np, new_pin.size(), pk, puk.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(pin_flags(), CKF_SO_PIN_COUNT_LOW) << "the tries of a wrong PUK are not the PIN's";
}

// After C_InitToken the flags are those of the new token, read from its roles afresh;
// a refused proof of the SO leaves the card and the user's flags alone.
TEST_F(PinAdministration, InitTokenShowsTheFlagsOfTheNewToken) {
    // The reset now authenticates as the SO role with the plain PIN "so", not with a challenge.
    card->selector1 = {SO};
    add();
    ASSERT_EQ(pin_flags(), CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW);
    card->auth_failures[SO] = AuthError(Error::Code::ACCESS_DENIED, "wrong", 1);
    // With retries cleared, the SO final-try flag below can only come from the refused
    // authentication's answer.
    card->retries = {};
    EXPECT_EQ(init_token(slot, "so", "demo"), CKR_PIN_INCORRECT);
    EXPECT_EQ(pin_flags(), CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_FINAL_TRY) << "the card's answer to the SO PIN";
    card->auth_failures.clear();
    // After a successful C_InitToken the flags are read again: USER with 2 tries gives only
    // CKF_USER_PIN_COUNT_LOW, and no SO flag remains.
    card->retries = {{USER, 2}};
    EXPECT_EQ(init_token(slot, "so", "demo"), CKR_OK);
    EXPECT_EQ(pin_flags(), CKF_USER_PIN_COUNT_LOW);
}


// A credential longer than a one-byte length can say stops at the entry point with
// CKR_PIN_LEN_RANGE, for the old and the new PIN of C_SetPIN and for both of the unblock;
// 255 bytes still reach the card.
TEST_F(PinAdministration, CredentialsBeyondALengthByteStopAtTheEntry) {
    add();
    const CK_SESSION_HANDLE rw = open();
    card->unblockers = {PUK};
    const std::string pin = "123456";
    // 255 is the largest length a single byte holds; 256 and 300 go past it.
    for (size_t n : {255u, 256u, 300u}) {
        SCOPED_TRACE(n);
        const std::string long_one(n, '7');
        const CK_RV expected = n <= 255 ? CKR_OK : CKR_PIN_LEN_RANGE;
        // Taken before each round, so only the calls of this round are counted below.
        const size_t calls = card->calls().size();
        EXPECT_EQ(set_pin(rw, long_one, pin), expected) << "old PIN";
        EXPECT_EQ(set_pin(rw, pin, long_one), expected) << "new PIN";
        // Copies give writable buffers; a is the long PUK and b the new PIN.
        std::string a = long_one, b = pin;
        EXPECT_EQ(C_VerifyUnblockPIN(rw, reinterpret_cast<CK_UTF8CHAR_PTR>(b.data()), b.size(),
                                     reinterpret_cast<CK_UTF8CHAR_PTR>(a.data()), a.size()),
                  expected)
            << "PUK";
        // Three calls are recorded when the length fits: the two changes and the unblock; none
        // when it does not.
        EXPECT_EQ(card->calls().size(), calls + (n <= 255 ? 3u : 0u));
    }
}

// The two refusals before C_InitToken's scope write no line; the open-session refusal
// writes its error line; neither PIN nor label appears.
TEST(InitTokenLog, RefusalsAndTheirLines) {
    // This test has no fixture, so it calls C_Initialize and C_Finalize itself and builds its own
    // card.
    og::test::TempRegistry registry;
    og::test::LogCapture log(registry, {.verbosity = 0});
    std::string label(32, 'L'), so = "SYMMETRIC_KEY:0badf00d";
    auto label_ptr = reinterpret_cast<CK_UTF8CHAR_PTR>(label.data());
    auto so_ptr = reinterpret_cast<CK_UTF8CHAR_PTR>(so.data());
    EXPECT_EQ(C_InitToken(0, so_ptr, so.size(), label_ptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    (void)log.new_lines();
    EXPECT_EQ(C_InitToken(0, so_ptr, so.size(), nullptr), CKR_ARGUMENTS_BAD);
    // A refusal for a null label writes no line naming C_InitToken.
    for (const auto& line : log.new_lines()) EXPECT_EQ(line.find("C_InitToken"), std::string::npos) << line;

    auto card = std::make_shared<AdminCard>();
    card->info_value.lifeCycle = LifeCycle::PERSONALIZED;
    card->put(USER, Type::ROLE, "User PIN");
    card->default_role = USER;
    const CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(C_InitToken(slot, so_ptr, so.size(), label_ptr), CKR_SESSION_EXISTS);
    bool error_line = false;
    for (const auto& line : log.new_lines()) {
        // The open-session refusal must write this error line, while neither the SO credential's
        // hex part nor the label may appear in any line.
        error_line |= line.find("C_InitToken can't be performed with any open sessions") != std::string::npos;
        EXPECT_EQ(line.find("0badf00d"), std::string::npos) << line;
        EXPECT_EQ(line.find("LLLL"), std::string::npos) << line;
    }
    EXPECT_TRUE(error_line);
    EXPECT_TRUE(card->calls().empty());
    C_Finalize(nullptr);
}

} // namespace
} // namespace og::p11test
