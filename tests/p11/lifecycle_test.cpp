// The module's lifecycle and its argument checks, through the function list of the loaded module.


#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/p11_module.h"

namespace og::p11test {
namespace {

// The CK_INFO text fields are fixed-width and blank-padded with no terminating NUL, so the string
// takes exactly n bytes, padding included.
std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST_F(ModuleTest, FunctionListHoldsEveryEntryPointInTheStandardOrder) {
    EXPECT_EQ(f->version.major, 2);
    EXPECT_EQ(f->version.minor, 40);
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(f->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, f);
    // A null output pointer is refused, while the list itself stays usable, as the earlier call
    // shows.
    EXPECT_EQ(f->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    // Each slot of the list is the exported function of the same name.
    std::vector<std::pair<const char*, void*>> entries;
// OG_CK_FUNCTIONS expands OG_ENTRY once per entry point, in its own order, recording the name's
// text with the slot's address; the checks below rely on that order being the list's.
#define OG_ENTRY(name, params) entries.emplace_back(#name, reinterpret_cast<void*>(f->name));
    OG_CK_FUNCTIONS(OG_ENTRY)
#undef OG_ENTRY
    ASSERT_EQ(entries.size(), 68u);
    EXPECT_STREQ(entries.front().first, "C_Initialize");
    EXPECT_STREQ(entries.back().first, "C_WaitForSlotEvent");
    // The address exported under each name must be the very slot in the list, so a slot pointing
    // at a wrapper or at the wrong function fails here with its name.
    for (const auto& [name, fn] : entries) EXPECT_EQ(fn, dlsym(module_handle(), name)) << name;
    // The list must hold nothing beyond its version and the 68 slots, so a caller indexing it as
    // the standard layout lands on the right pointer.
    EXPECT_EQ(sizeof(CK_FUNCTION_LIST), sizeof(void*) * 69) << "version, then 68 naturally aligned pointers";
}

TEST_F(ModuleTest, InfoDescribesTheModule) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    // A non-zero fill pattern makes any field that C_GetInfo leaves unwritten fail the comparisons
    // below.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(f->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    // Both 32-byte fields are compared whole, so the trailing blanks are part of what is checked.
    EXPECT_EQ(field(info.manufacturerID, 32), "Orvane Global                   ");
    EXPECT_EQ(field(info.libraryDescription, 32), "Tessarine PKCS11 Module         ");
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.libraryVersion.major, 9);
    EXPECT_EQ(info.libraryVersion.minor, 8);
}

// One row per call: what it answers before C_Initialize and after it (no session exists).
struct CheckRow {
    const char* call;
    // Each row's callable runs once before and once after C_Initialize, taking the same function
    // list both times.
    std::function<CK_RV(CK_FUNCTION_LIST*)> run;
    CK_RV before;
    CK_RV after;
};

// The buffers are static because the lambdas that use them capture nothing and run after this
// function returns; only the two constants are copied into the lambdas that capture by value.
std::vector<CheckRow> check_rows() {
    static CK_BYTE data[4];
    static CK_ULONG len = sizeof data;
    static CK_SLOT_ID slot = 0;
    static CK_INFO info;
    static CK_SLOT_INFO slot_info;
    static CK_TOKEN_INFO token_info;
    static CK_MECHANISM_INFO mech_info;
    static CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
    // A non-null pReserved that points at a real object, so the only thing wrong with the calls
    // taking it is that the field is set.
    static void* reserved = &slot;
    // A slot id and a session handle that an initialised module with no session is expected to
    // reject as unknown.
    const CK_SLOT_ID no_slot = 99;
    const CK_SESSION_HANDLE no_session = 7;
    return {
        {"C_GetInfo(NULL)", [](auto* f) { return f->C_GetInfo(nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_ARGUMENTS_BAD},
        {"C_GetInfo", [](auto* f) { return f->C_GetInfo(&info); }, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK},
        {"C_Finalize(pReserved)", [](auto* f) { return f->C_Finalize(reserved); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_ARGUMENTS_BAD},
        {"C_GetFunctionList(NULL)", [](auto* f) { return f->C_GetFunctionList(nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_GetSlotList(pulCount NULL)", [](auto* f) { return f->C_GetSlotList(CK_FALSE, nullptr, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"C_GetSlotList", [](auto* f) { CK_ULONG n = 0; return f->C_GetSlotList(CK_TRUE, nullptr, &n); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_OK},
        {"C_GetSlotInfo(pInfo NULL)", [=](auto* f) { return f->C_GetSlotInfo(no_slot, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"C_GetSlotInfo(unknown slot)", [=](auto* f) { return f->C_GetSlotInfo(no_slot, &slot_info); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"C_GetTokenInfo(pInfo NULL)", [=](auto* f) { return f->C_GetTokenInfo(no_slot, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"C_GetTokenInfo(unknown slot)", [=](auto* f) { return f->C_GetTokenInfo(no_slot, &token_info); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"C_GetMechanismList(pulCount NULL)", [=](auto* f) { return f->C_GetMechanismList(no_slot, nullptr, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"C_GetMechanismList(unknown slot)", [=](auto* f) { return f->C_GetMechanismList(no_slot, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        {"C_GetMechanismInfo(pInfo NULL)",
         [=](auto* f) { return f->C_GetMechanismInfo(no_slot, CKM_RSA_PKCS, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_ARGUMENTS_BAD},
        {"C_GetMechanismInfo(unknown slot)",
         [=](auto* f) { return f->C_GetMechanismInfo(no_slot, CKM_RSA_PKCS, &mech_info); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SLOT_ID_INVALID},
        // Its pointer checks come before the initialisation check.
        {"C_WaitForSlotEvent(pSlot NULL)", [](auto* f) { return f->C_WaitForSlotEvent(0, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_WaitForSlotEvent(pReserved)", [](auto* f) { return f->C_WaitForSlotEvent(0, &slot, reserved); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_WaitForSlotEvent", [](auto* f) { return f->C_WaitForSlotEvent(0, &slot, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_NOT_SUPPORTED},
        {"C_WaitForSlotEvent(CKF_DONT_BLOCK)",
         [](auto* f) { return f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_FUNCTION_NOT_SUPPORTED},
        // Unsupported functions: pointer checks, initialisation, session lookup.
        {"C_DigestInit(NULL)", [=](auto* f) { return f->C_DigestInit(no_session, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_DigestInit", [=](auto* f) { return f->C_DigestInit(no_session, &mech); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SESSION_HANDLE_INVALID},
        {"C_Digest(pData NULL)", [=](auto* f) { return f->C_Digest(no_session, nullptr, 0, nullptr, &len); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_Digest(pulDigestLen NULL)", [=](auto* f) { return f->C_Digest(no_session, data, 4, nullptr, nullptr); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_DigestUpdate(NULL)", [=](auto* f) { return f->C_DigestUpdate(no_session, nullptr, 0); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_DigestUpdate", [=](auto* f) { return f->C_DigestUpdate(no_session, data, 4); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_DigestKey", [=](auto* f) { return f->C_DigestKey(no_session, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SESSION_HANDLE_INVALID},
        {"C_DigestFinal(NULL)", [=](auto* f) { return f->C_DigestFinal(no_session, data, nullptr); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_DigestFinal", [=](auto* f) { return f->C_DigestFinal(no_session, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_DigestEncryptUpdate(pPart NULL)",
         [=](auto* f) { return f->C_DigestEncryptUpdate(no_session, nullptr, 0, nullptr, &len); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_DigestEncryptUpdate(len NULL)",
         [=](auto* f) { return f->C_DigestEncryptUpdate(no_session, data, 4, nullptr, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_DigestEncryptUpdate", [=](auto* f) { return f->C_DigestEncryptUpdate(no_session, data, 4, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_DecryptDigestUpdate(len NULL)",
         [=](auto* f) { return f->C_DecryptDigestUpdate(no_session, data, 4, nullptr, nullptr); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_DecryptDigestUpdate", [=](auto* f) { return f->C_DecryptDigestUpdate(no_session, data, 4, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_SignEncryptUpdate(pPart NULL)",
         [=](auto* f) { return f->C_SignEncryptUpdate(no_session, nullptr, 0, nullptr, &len); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_SignEncryptUpdate", [=](auto* f) { return f->C_SignEncryptUpdate(no_session, data, 4, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_DecryptVerifyUpdate(pEncryptedPart NULL)",
         [=](auto* f) { return f->C_DecryptVerifyUpdate(no_session, nullptr, 0, nullptr, &len); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_DecryptVerifyUpdate", [=](auto* f) { return f->C_DecryptVerifyUpdate(no_session, data, 4, nullptr, &len); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_GenerateRandom(NULL)", [=](auto* f) { return f->C_GenerateRandom(no_session, nullptr, 4); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_GenerateRandom", [=](auto* f) { return f->C_GenerateRandom(no_session, data, 4); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_SeedRandom(NULL)", [=](auto* f) { return f->C_SeedRandom(no_session, nullptr, 4); }, CKR_ARGUMENTS_BAD,
         CKR_ARGUMENTS_BAD},
        {"C_SeedRandom", [=](auto* f) { return f->C_SeedRandom(no_session, data, 4); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SESSION_HANDLE_INVALID},
        {"C_GetOperationState(all NULL)",
         [=](auto* f) { return f->C_GetOperationState(no_session, nullptr, nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SESSION_HANDLE_INVALID},
        {"C_SetOperationState(NULL)", [=](auto* f) { return f->C_SetOperationState(no_session, nullptr, 0, 0, 0); },
         CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD},
        {"C_SetOperationState", [=](auto* f) { return f->C_SetOperationState(no_session, data, 4, 0, 0); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_GetFunctionStatus", [=](auto* f) { return f->C_GetFunctionStatus(no_session); },
         CKR_CRYPTOKI_NOT_INITIALIZED, CKR_SESSION_HANDLE_INVALID},
        {"C_CancelFunction", [=](auto* f) { return f->C_CancelFunction(no_session); }, CKR_CRYPTOKI_NOT_INITIALIZED,
         CKR_SESSION_HANDLE_INVALID},
    };
}

// Row order matters: the C_Finalize row fails after initialisation without tearing the module
// down, so every later row still sees an initialised module and answers with its after value.
TEST_F(ModuleTest, ArgumentChecksAnswerInTheirOrderBeforeAndAfterInitialize) {
    auto rows = check_rows();
    // Rows whose before value is CKR_ARGUMENTS_BAD show calls that check their pointers before
    // whether the module is initialised.
    for (const auto& row : rows) EXPECT_EQ(row.run(f), row.before) << "before C_Initialize: " << row.call;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    for (const auto& row : rows) EXPECT_EQ(row.run(f), row.after) << "after C_Initialize: " << row.call;
    // The failed C_Finalize left the module initialised.
    CK_INFO info;
    EXPECT_EQ(f->C_GetInfo(&info), CKR_OK);
}

// After initialisation, with no session open, each call answers with the first check it fails: a
// bad pointer wins over an unknown session.
TEST_F(ModuleTest, CryptoKeyAndUnblockEntryPointsCheckTheirArguments) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    // Every family is served: an unknown slot or session is named as such, after the pointer checks.
    EXPECT_EQ(f->C_OpenSession(9999, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_Login(1, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_FindObjectsInit(1, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f->C_SignInit(1, &mech, 1), CKR_SESSION_HANDLE_INVALID);
    // Same unknown session as the line above, but a null mechanism; the pointer check answers
    // first.
    EXPECT_EQ(f->C_SignInit(1, nullptr, 1), CKR_ARGUMENTS_BAD);
    // The null templates and output handles are refused before the unknown session is looked up.
    EXPECT_EQ(f->C_GenerateKeyPair(1, &mech, nullptr, 0, nullptr, 0, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // This entry point is not a slot of the standard list, so it is looked up by name and cast to
    // its function type from the extension header.
    auto unblock_init = reinterpret_cast<CK_C_VerifyUnblockPINInit>(dlsym(module_handle(), "C_VerifyUnblockPINInit"));
    ASSERT_NE(unblock_init, nullptr);
    EXPECT_EQ(unblock_init(1, &mech, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(unblock_init(1, nullptr, 1), CKR_ARGUMENTS_BAD);
}

// The already-initialised check comes before the argument checks, so even arguments refused on
// their own (a set pReserved) get CKR_CRYPTOKI_ALREADY_INITIALIZED.
TEST_F(ModuleTest, InitializeTwiceIsRefusedWhateverTheArguments) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    CK_C_INITIALIZE_ARGS bad{};
    bad.pReserved = &bad;
    EXPECT_EQ(f->C_Initialize(&bad), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // A second C_Finalize finds nothing to end, and the module can then be initialised again.
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    // A new life after C_Finalize.
    EXPECT_EQ(f->C_Initialize(nullptr), CKR_OK);
}

// Stubs that only make a callback pointer non-null; the cases that use them expect C_Initialize to
// refuse the arguments.
CK_RV dummy_create(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV dummy_mutex(CK_VOID_PTR) { return CKR_OK; }

TEST_F(ModuleTest, InitializeArgumentsAreChecked) {
    struct Case {
        const char* what;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    int reserved = 0;
    // Field order is CreateMutex, DestroyMutex, LockMutex, UnlockMutex, flags, pReserved; the rows
    // require the four callbacks to be all set or all null, whatever the flags, and pReserved to
    // be null.
    std::vector<Case> cases = {
        {"pReserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"LockMutex missing", {dummy_create, dummy_mutex, nullptr, dummy_mutex, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"only CreateMutex", {dummy_create, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_ARGUMENTS_BAD},
        {"only UnlockMutex", {nullptr, nullptr, nullptr, dummy_mutex, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"no callbacks, no locking", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
        {"no callbacks, OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
    };
    for (auto& c : cases) {
        EXPECT_EQ(f->C_Initialize(&c.args), c.expected) << c.what;
        CK_INFO info;
        // A refused C_Initialize must leave the module uninitialised, so C_GetInfo then reports
        // CKR_CRYPTOKI_NOT_INITIALIZED.
        EXPECT_EQ(f->C_GetInfo(&info), c.expected == CKR_OK ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
        // The result is ignored: after a refused C_Initialize there is nothing to finalise, but
        // the call makes sure the next case starts uninitialised.
        f->C_Finalize(nullptr);
    }
}

// AppMutexes counts the calls made to each application callback; the counters are reset first so
// that only this test's calls are counted.
TEST_F(ModuleTest, ApplicationMutexCallbacksAreUsedAndReleased) {
    AppMutexes::reset();
    auto args = AppMutexes::args();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    EXPECT_GE(AppMutexes::created, 6) << "three module locks, two application mutexes each";
    CK_ULONG n = 0;
    int locks_before = AppMutexes::locked;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    // A slot-list query takes at least one of the module's locks through the application's
    // LockMutex.
    EXPECT_GT(AppMutexes::locked, locks_before);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    // C_Finalize hands every mutex the module created back to DestroyMutex.
    EXPECT_EQ(AppMutexes::destroyed, AppMutexes::created);
}

// For each value, as the messages name it, that CreateMutex call is made to fail: C_Initialize
// must answer CKR_HOST_MEMORY, destroy every mutex already created and stay uninitialised; failing
// at 1, 2, 4 or 6 covers the first call, one later call and the last one the test expects.
TEST_F(ModuleTest, FailingCreateMutexFailsInitializeAndLeavesNothingBehind) {
    for (int nth : {1, 2, 4, 6}) {
        AppMutexes::reset();
        AppMutexes::fail_create_at = nth;
        auto args = AppMutexes::args();
        EXPECT_EQ(f->C_Initialize(&args), CKR_HOST_MEMORY) << "CreateMutex call " << nth;
        EXPECT_EQ(AppMutexes::destroyed, AppMutexes::created) << "CreateMutex call " << nth;
        CK_INFO info;
        EXPECT_EQ(f->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << "CreateMutex call " << nth;
    }
}

TEST_F(ModuleTest, FailingLockMutexIsAnsweredNotIgnored) {
    AppMutexes::reset();
    auto args = AppMutexes::args();
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    // From here LockMutex answers CKR_MUTEX_BAD, and the query must pass that code on instead of
    // running unlocked.
    AppMutexes::lock_result = CKR_MUTEX_BAD;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_MUTEX_BAD);
    AppMutexes::lock_result = CKR_OK;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    // The refused lock was counted but never unlocked, while every lock taken by the successful
    // query is paired with its unlock, which leaves a difference of exactly 1.
    EXPECT_EQ(AppMutexes::locked - AppMutexes::unlocked, 1) << "only the refused lock stays unpaired";
}

// The first call, with a null buffer, only fills in the count; the second fills a buffer of that
// size and writes the count back.
TEST_F(ModuleTest, SlotListFollowsTheTwoCallConvention) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    // One spare entry, filled with a sentinel value, lets the test see that the count written back
    // is n and not the buffer's size: with n = 2 the buffer holds 3, m goes in as 3 and must come
    // back as 2.
    std::vector<CK_SLOT_ID> ids(n + 1, 12345);
    CK_ULONG m = ids.size();
    ASSERT_EQ(f->C_GetSlotList(CK_FALSE, ids.data(), &m), CKR_OK);
    EXPECT_EQ(m, n);
    if (n > 0) {
        CK_ULONG zero = 0;
        // A buffer too small for the list gets CKR_BUFFER_TOO_SMALL, and the count is still set to
        // the size needed, n.
        EXPECT_EQ(f->C_GetSlotList(CK_FALSE, ids.data(), &zero), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(zero, n);
    }
}

} // namespace
} // namespace og::p11test
