// A long-running application on the T6200 card through the module's function list: the
// events of real readers (pcscd stopped and started again, the card pulled and put back)
// while threads list the slots and sign, and every thread signing again soon afterwards.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/p11_module.h"
#include "t6200_card.h"

namespace og::p11test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One thread's signer: its own session, opened (and logged in) again whenever the token
// lost it.
class Signer {
public:
    explicit Signer(CK_FUNCTION_LIST* f) : f_(f) {}
    ~Signer() {
        if (session_) f_->C_CloseSession(session_);
    }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // Lists the slots with a token and signs with the card's first RSA key; true when the
    // signature was made. Every call of the way goes through the module as an application's would.
    bool sign_once() {
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        if (f_->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return false;
        if (!session_ && f_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) {
            session_ = 0;
            return false;
        }
        std::string pin = USER_PIN;
        CK_RV rv = f_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return drop();
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        if (f_->C_FindObjectsInit(session_, tmpl, 2) != CKR_OK) return drop();
        rv = f_->C_FindObjects(session_, &key, 1, &found);
        f_->C_FindObjectsFinal(session_);
        if (rv != CKR_OK || found == 0) return drop();
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (f_->C_SignInit(session_, &mech, key) != CKR_OK) return drop();
        CK_BYTE data[] = "a long-running application signs";
        CK_BYTE sig[512];
        CK_ULONG len = sizeof sig;
        if (f_->C_Sign(session_, data, sizeof data - 1, sig, &len) != CKR_OK) return drop();
        return len == 256;
    }

    // The session is given up after a failure (the next call opens another one).
    bool drop() {
        if (session_) f_->C_CloseSession(session_);
        session_ = 0;
        return false;
    }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE session_ = 0;
};

// Signs until told to stop, and tells when it first signed at or after a given moment.
class SigningThread {
public:
    explicit SigningThread(CK_FUNCTION_LIST* f) : thread_([this, f] { run(f); }) {}
    ~SigningThread() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The first successful signature at or after `since`, if there was one.
    std::optional<Clock::time_point> first_signature_since(Clock::time_point since) {
        std::lock_guard lk(mu_);
        for (auto t : signed_at_)
            if (t >= since) return t;
        return std::nullopt;
    }

private:
    void run(CK_FUNCTION_LIST* f) {
        Signer signer(f);
        while (!stop_) {
            if (signer.sign_once()) {
                std::lock_guard lk(mu_);
                signed_at_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Clock::time_point> signed_at_;
    std::thread thread_;
};

// Waits until every thread has signed at or after `since`, at most `limit` after it; the
// seconds each thread took, -1 for one that did not sign in time.
std::vector<double> recovery(std::vector<std::unique_ptr<SigningThread>>& threads, Clock::time_point since,
                             std::chrono::milliseconds limit) {
    (void)test::eventually(
        [&] {
            for (auto& t : threads)
                if (!t->first_signature_since(since)) return false;
            return true;
        },
        limit + 1s);
    std::vector<double> out;
    for (auto& t : threads) {
        auto at = t->first_signature_since(since);
        out.push_back(at && *at - since <= limit ? std::chrono::duration<double>(*at - since).count() : -1.0);
    }
    return out;
}

std::string seconds_text(const std::vector<double>& v) {
    std::string s;
    for (double d : v) s += (s.empty() ? "" : ", ") + (d < 0 ? std::string("never") : std::to_string(d));
    return s;
}

class T6200Recovery : public T6200Card {
protected:
    void SetUp() override {
        start_card("t6200");
        ASSERT_NO_FATAL_FAILURE(initialise_module(f));
    }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        T6200Card::TearDown();
    }
    CK_FUNCTION_LIST* f = nullptr;
};

// pcscd is stopped for a second and started again while a thread lists and signs: the same
// thread lists the token and signs again, and so it does after C_Finalize and C_Initialize.
TEST_F(T6200Recovery, AThreadListsAndSignsAgainAfterPcscdRestarts) {
    const std::string harness = std::string(OG_SOURCE_DIR) + "/scripts/harness.sh";
    std::atomic<bool> restarted{false}, stop{false};
    std::atomic<int> signed_before{0}, signed_after{0}, after_reinit{0};
    std::thread worker([&] {
        {
            Signer signer(f);
            while (!restarted && !stop) {
                signed_before += signer.sign_once();
                std::this_thread::sleep_for(20ms);
            }
            const auto until = Clock::now() + 10s;
            while (!stop && Clock::now() < until && !signed_after) {
                signed_after += signer.sign_once();
                std::this_thread::sleep_for(50ms);
            }
        }
        // An application that gives up on the module and starts it again, in the same thread.
        if (f->C_Finalize(nullptr) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return;
        Signer again(f);
        const auto until = Clock::now() + 10s;
        while (!stop && Clock::now() < until && !after_reinit) {
            after_reinit += again.sign_once();
            std::this_thread::sleep_for(50ms);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return signed_before > 0; }, 20s));
    const auto run = test::run_command(harness + " restart 1");
    if (run.status != 0) {
        stop = true;
        worker.join();
        if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3) GTEST_SKIP() << "pcscd was not started by the harness";
        FAIL() << run.out;
    }
    restarted = true;
    worker.join();
    EXPECT_TRUE(signed_after) << "the thread signs again after the restart";
    EXPECT_TRUE(after_reinit) << "and after C_Finalize and C_Initialize";
}

// Four threads sign while the card is pulled for three seconds and put back, twice: every
// thread signs again within two seconds after pcscd sees the card back.
TEST_F(T6200Recovery, EveryThreadSignsAgainAfterTheCardIsPutBack) {
    std::vector<std::unique_ptr<SigningThread>> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(std::make_unique<SigningThread>(f));
    const auto first = recovery(threads, Clock::now(), 20s);
    for (double s : first) ASSERT_GE(s, 0.0) << "before any pull: " << seconds_text(first);
    for (int pull = 1; pull <= 2; ++pull) {
        sim->signal(SIGUSR1);
        ASSERT_TRUE(test::eventually([] { return !test::card_in_reader(test::READER0); }, 5s));
        std::this_thread::sleep_for(3s);
        sim->signal(SIGUSR2);
        ASSERT_TRUE(test::eventually([] { return test::card_in_reader(test::READER0); }, 5s));
        const auto back = Clock::now();
        const auto took = recovery(threads, back, 2s);
        for (double s : took) EXPECT_GE(s, 0.0) << "pull " << pull << ": " << seconds_text(took);
    }
    for (auto& t : threads) t->stop();
}

} // namespace
} // namespace og::p11test
