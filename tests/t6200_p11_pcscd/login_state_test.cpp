// Who may use a card's secrets through the module's function list: a logout ends what the
// login left in the process, and a PIN-always key gets its PIN check in the signing
// transaction whatever other sessions, threads and processes sent in between.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/stringutil.h"
#include "support/temp_dir.h"
#include "t6200_card.h"

namespace og::p11test {
namespace {

namespace fs = std::filesystem;

class LoginState : public T6200Card {
protected:
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        T6200Card::TearDown();
    }
    // The module on a fresh card of the fixture that saves its state into the test's file.
    void begin(const std::string& fixture) {
        using namespace std::chrono_literals;
        if (f) f->C_Finalize(nullptr);
        stop_card();
        ASSERT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 30s));
        sim = std::make_unique<test::Simulator>(fixture, 0, std::vector<std::string>{"--state", state.string()});
        ASSERT_TRUE(sim->started());
        std::string out;
        ASSERT_TRUE(test::eventually([&] { return has(out = tool("--list-token-slots"), "token label"); }, 30s)) << out;
        ASSERT_NO_FATAL_FAILURE(initialise_module(f));
    }
    // The card's credentials as og-cardsim saved them; null while the card never changed.
    nlohmann::json saved_credentials() const {
        if (!fs::exists(state)) return nullptr;
        std::ifstream in(state, std::ios::binary);
        const auto j = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        for (const char* family : {"tessarine", "gscis"})
            if (j.contains(family)) return j[family]["aca"];
        return nullptr;
    }
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(0, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, const std::optional<std::string>& pin) {
        std::string text = pin.value_or("");
        return f->C_Login(h, user, pin ? reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()) : nullptr, text.size());
    }
    // C_SetPIN without the old PIN.
    CK_RV set_pin_without_old(CK_SESSION_HANDLE h, std::string new_pin) {
        return f->C_SetPIN(h, nullptr, 0, reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size());
    }
    // The EC keys of the class; with an id, the one of that container.
    std::vector<CK_OBJECT_HANDLE> keys(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id = {}) {
        CK_KEY_TYPE ec = CKK_EC;
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls},
                              {CKA_KEY_TYPE, &ec, sizeof ec},
                              {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
        std::vector<CK_OBJECT_HANDLE> out(16);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(s, tpl, id.empty() ? 2 : 3), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        out.resize(n);
        return out;
    }
    // C_SignInit with ECDSA on the key, the context-specific login, and C_Sign, as separate steps.
    CK_RV sign_init(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
        return f->C_SignInit(s, &ecdsa, key);
    }
    CK_RV sign(CK_SESSION_HANDLE s, Bytes& sig) {
        sig.assign(128, 0);
        CK_ULONG len = sig.size();
        const CK_RV rv = f->C_Sign(s, const_cast<uint8_t*>(digest.data()), digest.size(), sig.data(), &len);
        sig.resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    Bytes id_of(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
        Bytes id(256);
        CK_ATTRIBUTE a{CKA_ID, id.data(), id.size()};
        EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        id.resize(a.ulValueLen);
        return id;
    }
    CK_RV verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, Bytes& sig) {
        CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
        if (CK_RV rv = f->C_VerifyInit(s, &ecdsa, pub); rv != CKR_OK) return rv;
        return f->C_Verify(s, const_cast<uint8_t*>(digest.data()), digest.size(), sig.data(), sig.size());
    }

    // The T6200 card with the user logged in through a new session; its P-256 key (9C, which
    // wants the PIN at every use) and the matching public key.
    struct PinAlwaysKey {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE priv = 0, pub = 0;
        Bytes id;
    };
    void begin_with_pin_always_key(PinAlwaysKey& k) {
        ASSERT_NO_FATAL_FAILURE(begin("t6200"));
        k.session = open();
        ASSERT_EQ(login(k.session, CKU_USER, "123456"), CKR_OK);
        const auto priv = keys(k.session, CKO_PRIVATE_KEY);
        ASSERT_EQ(priv.size(), 1u);
        k.id = id_of(k.session, priv[0]);
        const auto pub = keys(k.session, CKO_PUBLIC_KEY, k.id);
        ASSERT_EQ(pub.size(), 1u);
        k.priv = priv[0];
        k.pub = pub[0];
    }

    test::TempDir dir{"og-login-state"};
    fs::path state = dir.path() / "state.json";
    CK_FUNCTION_LIST* f = nullptr;
    const Bytes digest = Bytes(32, 0x11);
};

// After C_Logout the PIN of the login is gone from the process: a NULL PIN at C_SetPIN or
// C_Login answers as before any login, and the card's PIN and counter stay as they were.
TEST_F(LoginState, ALogoutForgetsThePinOfTheLogin) {
    struct Family {
        const char* fixture;
        const char* pin;
    };
    for (const Family& fam : {Family{"t6200", "123456"}, Family{"t52", "1234"}}) {
        SCOPED_TRACE(fam.fixture);
        fs::remove(state);
        ASSERT_NO_FATAL_FAILURE(begin(fam.fixture));
        for (const bool after_logout : {false, true}) {
            SCOPED_TRACE(after_logout ? "after a login and its logout" : "before any login");
            if (after_logout) {
                const CK_SESSION_HANDLE s = open();
                ASSERT_EQ(login(s, CKU_USER, fam.pin), CKR_OK);
                ASSERT_EQ(f->C_Logout(s), CKR_OK);
                ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
            }
            const auto before = saved_credentials();
            const CK_SESSION_HANDLE s = open();
            EXPECT_EQ(set_pin_without_old(s, "654321"), CKR_PIN_INCORRECT);
            EXPECT_EQ(login(s, CKU_USER, std::nullopt), CKR_PIN_INCORRECT);
            EXPECT_EQ(saved_credentials(), before) << "the card's PIN and its tries are unchanged";
            ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
        }
        // The old PIN still opens the card.
        const CK_SESSION_HANDLE s = open();
        EXPECT_EQ(login(s, CKU_USER, fam.pin), CKR_OK);
        ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
    }
}

// The logout when the last session closes, and C_Finalize, forget the login's PIN too.
TEST_F(LoginState, TheLastSessionClosedForgetsThePin) {
    ASSERT_NO_FATAL_FAILURE(begin("t6200"));
    for (const bool finalize : {false, true}) {
        SCOPED_TRACE(finalize ? "C_Finalize" : "C_CloseSession");
        const CK_SESSION_HANDLE s = open();
        ASSERT_EQ(login(s, CKU_USER, "123456"), CKR_OK);
        if (finalize) {
            ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        } else {
            ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
        }
        const CK_SESSION_HANDLE later = open();
        EXPECT_EQ(login(later, CKU_USER, std::nullopt), CKR_PIN_INCORRECT);
        EXPECT_EQ(set_pin_without_old(later, "654321"), CKR_PIN_INCORRECT);
        ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
    }
}

// Two sessions each log in for their own PIN-always signature before either signs: the
// second login's check on the card uses up the first one's, so the first signature has the
// PIN checked again in its own transaction. Both signatures verify.
TEST_F(LoginState, InterleavedContextLoginsBothSign) {
    PinAlwaysKey k;
    ASSERT_NO_FATAL_FAILURE(begin_with_pin_always_key(k));
    const CK_SESSION_HANDLE a = k.session, b = open();
    ASSERT_EQ(sign_init(a, k.priv), CKR_OK);
    ASSERT_EQ(sign_init(b, k.priv), CKR_OK);
    ASSERT_EQ(login(a, CKU_CONTEXT_SPECIFIC, "123456"), CKR_OK);
    ASSERT_EQ(login(b, CKU_CONTEXT_SPECIFIC, "123456"), CKR_OK);
    Bytes sig_a, sig_b;
    EXPECT_EQ(sign(a, sig_a), CKR_OK);
    EXPECT_EQ(sign(b, sig_b), CKR_OK);
    EXPECT_EQ(verify(a, k.pub, sig_a), CKR_OK);
    EXPECT_EQ(verify(b, k.pub, sig_b), CKR_OK);
}

// Another process signs with the same PIN-always key between this process's context login
// and its signature. Only the card sees that command: its refusal has the PIN checked again.
TEST_F(LoginState, AnotherProcessBetweenLoginAndSignature) {
    PinAlwaysKey k;
    ASSERT_NO_FATAL_FAILURE(begin_with_pin_always_key(k));
    const CK_SESSION_HANDLE s = k.session;
    ASSERT_EQ(sign_init(s, k.priv), CKR_OK);
    ASSERT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "123456"), CKR_OK);
    {
        std::ofstream(dir.path() / "data.bin", std::ios::binary).write(reinterpret_cast<const char*>(digest.data()),
                                                                        static_cast<std::streamsize>(digest.size()));
    }
    const auto other = tool_run("--login --pin 123456 --sign --mechanism ECDSA --id " + hex_encode(k.id) +
                                " --input-file " + (dir.path() / "data.bin").string() + " --output-file " +
                                (dir.path() / "other.sig").string());
    ASSERT_TRUE(fs::exists(dir.path() / "other.sig")) << other.out;
    Bytes sig;
    EXPECT_EQ(sign(s, sig), CKR_OK);
    EXPECT_EQ(verify(s, k.pub, sig), CKR_OK);
}

// Four threads, each in its own session, sign with the PIN-always key for a short run; every
// signature goes through.
TEST_F(LoginState, FourThreadsSignWithThePinAlwaysKey) {
    PinAlwaysKey k;
    ASSERT_NO_FATAL_FAILURE(begin_with_pin_always_key(k));
    constexpr int THREADS = 4, SIGNATURES = 30;
    std::atomic<int> failures{0}, signed_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE s = 0;
            if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                failures += SIGNATURES;
                return;
            }
            for (int i = 0; i < SIGNATURES; ++i) {
                Bytes sig;
                const bool ok = sign_init(s, k.priv) == CKR_OK && login(s, CKU_CONTEXT_SPECIFIC, "123456") == CKR_OK &&
                                sign(s, sig) == CKR_OK && verify(s, k.pub, sig) == CKR_OK;
                ++(ok ? signed_ok : failures);
            }
            (void)f->C_CloseSession(s);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(signed_ok.load(), THREADS * SIGNATURES);
}

} // namespace
} // namespace og::p11test
