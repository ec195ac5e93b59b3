// Threads on one session: searches, attribute reads, session queries, signing, the
// context-specific login and a close meet the session's state one at a time (run under
// ThreadSanitizer by scripts/tsan.sh).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p11/p11app.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/crypto_card.h"
#include "support/fake_card.h"

namespace og::p11test {
namespace {

using Type = Object::Type;

TEST(SessionThreads, TwoThreadsOnOneSession) {
    // CKF_OS_LOCKING_OK lets the library use operating-system locks, which this test needs because
    // three threads call into the library.
    CK_C_INITIALIZE_ARGS os_locking{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    ASSERT_EQ(C_Initialize(&os_locking), CKR_OK);
    auto card = std::make_shared<FakeCard>();
    card->default_role = 1;
    card->put(1, Type::ROLE, "User PIN");
    // Six data objects, so a search returns more than the three handles one C_FindObjects call can
    // take.
    for (int i = 0; i < 6; ++i) card->put(70 + i, Type::OBJECT, "d" + std::to_string(i), test::bytes_of("value"));
    CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);

    std::atomic<bool> closed{false};
    auto searcher = [&] {
        for (int i = 0; i < 300; ++i) {
            CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
            // CKR_OPERATION_ACTIVE means the other searcher's search is running on the shared
            // session; CKR_SESSION_HANDLE_INVALID appears once the reader has closed it.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            CK_OBJECT_HANDLE out[3];
            CK_ULONG n = 0;
            rv = C_FindObjects(h, out, 3, &n);
            // CKR_OPERATION_NOT_INITIALIZED occurs when the other thread finished the search
            // between this thread's init and this call.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            if (rv == CKR_OK) {
                EXPECT_LE(n, 3u);
            }
            rv = C_FindObjectsFinal(h);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) << rv;
        }
    };
    auto reader = [&] {
        for (int i = 0; i < 300; ++i) {
            char buf[16];
            CK_ATTRIBUTE a{CKA_LABEL, buf, sizeof buf};
            // Handles 1 to 8 are tried in turn, and some may name no object, so
            // CKR_OBJECT_HANDLE_INVALID is accepted.
            CK_RV rv = C_GetAttributeValue(h, 1 + i % 8, &a, 1);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            CK_SESSION_INFO si;
            rv = C_GetSessionInfo(h, &si);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID) << rv;
            // The close comes at iteration 250, so the remaining iterations of all threads run
            // against a closed handle; exchange makes the close happen once.
            if (i == 250 && !closed.exchange(true)) {
                EXPECT_EQ(C_CloseSession(h), CKR_OK);
            }
        }
    };
    std::thread a(searcher), b(searcher), c(reader);
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(closed);
    // A second close fails, which shows the session stayed closed after the threads finished.
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}


// Signing, a search and the context-specific login from three threads on one session:
// the crypto state and the search state are taken one call at a time.
TEST(SessionThreads, SigningSearchAndContextLoginOnOneSession) {
    CK_C_INITIALIZE_ARGS os_locking{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    ASSERT_EQ(C_Initialize(&os_locking), CKR_OK);
    auto card = std::make_shared<CryptoCard>();
    card->default_role = 1;
    card->put(1, Type::ROLE, "User PIN");
    card->put(10, Type::SLOT, "ctr");
    card->put(11, Type::PRIVATE_KEY, "ec", std::nullopt, 10, {crypto::Alg::ECC_P256, 32, USAGE_ANY, 0});
    {
        // A P-256 key is generated in software and its DER encoding is stored under key id 11, for
        // the CryptoCard to sign with.
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
        key.Initialize(rng, CryptoPP::ASN1::secp256r1());
        std::string der;
        CryptoPP::StringSink sink(der);
        key.Save(sink);
        card->pkcs8[11] = Bytes(der.begin(), der.end());
    }
    // Signing with key 11 is tied to role 1, the card's user role.
    card->key_roles[11][PrivateKey::Action::SIGN] = {1};
    card->offer(crypto::Alg::ECC_P256, 32);
    CK_SLOT_ID slot = p11::app_instance()->add_token_slot(card);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG n = 0, priv = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE by_class{CKA_CLASS, &priv, sizeof priv};
    // A search by class finds the single private key; its handle is what the signers use.
    ASSERT_EQ(C_FindObjectsInit(h, &by_class, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(h, &key, 1, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    ASSERT_EQ(n, 1u);

    std::atomic<int> signatures{0};
    auto signer = [&] {
        for (int i = 0; i < 100; ++i) {
            CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
            CK_RV rv = C_SignInit(h, &m, key);
            // The two signers share the session's signing state, so an init may find the other
            // signer's operation active.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE) << rv;
            CK_BYTE data[4] = {1, 2, 3, 4}, sig[64];
            CK_ULONG len = sizeof sig;
            rv = C_Sign(h, data, sizeof data, sig, &len);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE) << rv;
            if (rv == CKR_OK) {
                // An ECDSA P-256 signature is 64 bytes, the two 32-byte halves r and s, which
                // fills sig exactly.
                EXPECT_EQ(len, 64u);
                ++signatures;
            }
        }
    };
    auto searcher = [&] {
        for (int i = 0; i < 100; ++i) {
            CK_RV rv = C_FindObjectsInit(h, nullptr, 0);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_ACTIVE) << rv;
            CK_OBJECT_HANDLE out[2];
            CK_ULONG count = 0;
            rv = C_FindObjects(h, out, 2, &count);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED) << rv;
            rv = C_FindObjectsFinal(h);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED) << rv;
        }
    };
    auto context_login = [&] {
        for (int i = 0; i < 100; ++i) {
            std::string pin = "1234";
            CK_RV rv = C_Login(h, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
            // CKR_OPERATION_NOT_INITIALIZED is returned whenever no signing operation is active at
            // the moment of the call.
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED) << rv;
        }
    };
    std::thread a(signer), b(searcher), c(context_login), d(signer);
    a.join();
    b.join();
    c.join();
    d.join();
    // Contention must not stop every signature; at least one C_Sign has to succeed.
    EXPECT_GT(signatures, 0);
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace og::p11test
