// P11Error maps, P11Mutex disciplines and the mechanism conversions.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/fake_token.h"
#include "p11/p11_keys.h"
#include "p11/p11_util.h"
#include "p11/p11error.h"
#include "p11/p11mutex.h"

namespace og::p11test {
namespace {

using namespace og::p11;
using C = Error::Code;

TEST(P11ErrorMaps, EachSideIsDerivedFromTheOther) {
    // For ACCESS_DENIED, the third AuthError argument picks the CK_RV: -1, 0 and 3 give three
    // different codes. With COMMUNICATION_ERROR the same 0 gives CKR_DEVICE_ERROR, so the argument
    // only matters for access errors.
    EXPECT_EQ(P11Error(AuthError(C::ACCESS_DENIED, "x", -1)).rv(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(P11Error(AuthError(C::ACCESS_DENIED, "x", 0)).rv(), CKR_PIN_LOCKED);
    EXPECT_EQ(P11Error(AuthError(C::ACCESS_DENIED, "x", 3)).rv(), CKR_PIN_INCORRECT);
    EXPECT_EQ(P11Error(AuthError(C::COMMUNICATION_ERROR, "x", 0)).rv(), CKR_DEVICE_ERROR);
    // When built from a CK_RV, the Error code is derived from that CK_RV, while rv() still returns
    // the exact CK_RV it was given.
    P11Error small(CKR_BUFFER_TOO_SMALL, "");
    EXPECT_EQ(small.code, C::INVALID_DATA);
    EXPECT_EQ(small.rv(), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(P11Error(C::OK, "").rv(), CKR_OK);
    EXPECT_EQ(P11Error(Error(C::NOT_FOUND, "gone")).rv(), CKR_GENERAL_ERROR);
    EXPECT_EQ(P11Error(Error(C::INSUFFICIENT_RESOURCE)).rv(), CKR_DEVICE_MEMORY);
    EXPECT_EQ(P11Error(C::NOT_AVAILABLE).rv(), CKR_TOKEN_NOT_PRESENT) << "an Error never becomes CKR_OK";
    // These CK_RVs have no Error code of their own, so each one maps to INTERNAL_ERROR.
    for (CK_RV rv : {CKR_SESSION_HANDLE_INVALID, CKR_MECHANISM_INVALID, CKR_TEMPLATE_INCOMPLETE})
        EXPECT_EQ(ckr_to_error(rv), C::INTERNAL_ERROR);
    // The formatted text is the message followed by the derived Error code, not the CK_RV.
    EXPECT_EQ(fmt::format("{}", P11Error(CKR_ATTRIBUTE_SENSITIVE, "m")), "m (Code::ACCESS_DENIED)");
}

// Application mutexes over std::mutex, counting the calls.
struct Callbacks {
    // The counters are static so that the plain C callbacks can reach them. args() resets the
    // counters to zero, so each test that calls it starts its counts from zero.
    static inline std::atomic<int> created{0}, destroyed{0}, locks{0};
    static inline int fail_at = 0;
    static CK_RV create(CK_VOID_PTR_PTR pp) {
        // fail_at counts create calls from 1. With fail_at = 2, the first call succeeds because 0
        // + 1 is not 2, and the second call returns CKR_HOST_MEMORY without allocating a mutex.
        if (fail_at && created + 1 == fail_at) return CKR_HOST_MEMORY;
        ++created;
        *pp = new std::mutex;
        return CKR_OK;
    }
    static CK_RV destroy(CK_VOID_PTR p) {
        ++destroyed;
        delete static_cast<std::mutex*>(p);
        return CKR_OK;
    }
    static CK_RV lock(CK_VOID_PTR p) {
        ++locks;
        static_cast<std::mutex*>(p)->lock();
        return CKR_OK;
    }
    static CK_RV unlock(CK_VOID_PTR p) {
        static_cast<std::mutex*>(p)->unlock();
        return CKR_OK;
    }
    static std::optional<CK_C_INITIALIZE_ARGS> args() {
        created = destroyed = locks = 0;
        fail_at = 0;
        return CK_C_INITIALIZE_ARGS{create, destroy, lock, unlock, 0, nullptr};
    }
};

// In callback mode P11Mutex creates two application mutexes. It answers try_lock itself, so a lock
// held by another thread is refused without blocking inside LockMutex.
TEST(P11MutexTest, CallbackModeMakesTwoMutexesAndEmulatesTryLock) {
    auto args = Callbacks::args();
    {
        P11Mutex m(args);
        EXPECT_EQ(Callbacks::created, 2);
        m.lock();
        bool other = true;
        int locks_before = Callbacks::locks;
        std::thread([&] { other = m.try_lock(); }).join();
        EXPECT_FALSE(other);
        EXPECT_EQ(Callbacks::locks, locks_before) << "a held lock is refused without calling LockMutex";
        m.unlock();
        std::thread([&] { other = m.try_lock(); }).join();
        EXPECT_TRUE(other);
        std::thread([&] { m.unlock(); }).join();
    }
    EXPECT_EQ(Callbacks::destroyed, 2);
}

// The constructor fails on the second create. It must then destroy the mutex it already made
// before it throws, which leaves one create and one destroy.
TEST(P11MutexTest, SecondCreateFailureDestroysTheFirst) {
    auto args = Callbacks::args();
    Callbacks::fail_at = 2;
    try {
        P11Mutex m(args);
        FAIL() << "construction succeeded";
    } catch (const CkRvException& e) {
        EXPECT_EQ(e.rv(), CKR_HOST_MEMORY);
    }
    EXPECT_EQ(Callbacks::created, 1);
    EXPECT_EQ(Callbacks::destroyed, 1);
}

// A CK_C_INITIALIZE_ARGS with no callbacks and no flags gives a mutex that never blocks: repeated
// try_lock calls all succeed.
TEST(P11MutexTest, NoLockingAndNativeModes) {
    CK_C_INITIALIZE_ARGS none{};
    P11Mutex unlocked(none);
    EXPECT_TRUE(unlocked.try_lock());
    EXPECT_TRUE(unlocked.try_lock());
    unlocked.lock();
    unlocked.unlock();

    P11Mutex native(std::nullopt);
    native.lock();
    // A relock by the owner is reported instead of deadlocking the thread.
    EXPECT_THROW(native.lock(), CkRvException);
    // try_lock by the owner also throws, instead of returning false.
    EXPECT_THROW((void)native.try_lock(), CkRvException);
    bool other = true;
    std::thread([&] { other = native.try_lock(); }).join();
    EXPECT_FALSE(other);
    native.unlock();
}

// std::scoped_lock on two mutexes uses lock and try_lock with back-off. Two threads taking the
// same pair in opposite orders finish only if try_lock never blocks, and the loop checks this in
// both native and callback mode.
TEST(P11MutexTest, MultiLockInOppositeOrdersCompletes) {
    for (auto args : {std::optional<CK_C_INITIALIZE_ARGS>(), Callbacks::args()}) {
        P11Mutex a(args), b(args);
        auto run = [](P11Mutex& x, P11Mutex& y) {
            for (int i = 0; i < 2000; ++i) std::scoped_lock both(x, y);
        };
        std::thread t1(run, std::ref(a), std::ref(b));
        std::thread t2(run, std::ref(b), std::ref(a));
        t1.join();
        t2.join();
    }
}

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;

// Each token mechanism maps to the set of CK mechanism types it can serve. Combinations with no
// match give CKM_VENDOR_DEFINED, and an RSA mechanism with no padding gives CKM_RSA_X_509.
TEST(MechanismConversion, TokenMechanismsToTypes) {
    struct Case {
        Mechanism m;
        std::set<CK_MECHANISM_TYPE> types;
    };
    const std::vector<Case> cases = {
        {mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PKCS_15, Hash::SHA_256), {0x0, 0x1, 0x40}},
        {mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PSS, Hash::SHA_384), {0x0, 0x44}},
        {mech(Alg::RSA_2048, 256, USAGE_SIGN, std::nullopt), {CKM_RSA_X_509}},
        {mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::ECIES), {CKM_VENDOR_DEFINED}},
        {mech(Alg::ECC_P384, 48, USAGE_SIGN, Padding::NO_PADDING), {0x1040, 0x1041}},
        {mech(Alg::ECC_P384, 48, USAGE_SIGN, Padding::NO_PADDING, Hash::SHA_512), {0x1040, 0x1046}},
        {mech(Alg::AES, 16, USAGE_ENCRYPT, Padding::CBC_ISO_ONE_ZERO), {CKM_VENDOR_DEFINED}},
        {mech(Alg::DES3, 8, USAGE_ENCRYPT, Padding::CBC_PKCS7), {CKM_DES3_CBC_PAD}},
        {mech(Alg::DES, 8, USAGE_ENCRYPT, Padding::CBC_PKCS7), {CKM_VENDOR_DEFINED}},
    };
    for (const auto& c : cases) EXPECT_EQ(mw_params_to_ck_mechs(c.m), c.types) << fmt::format("{}", c.m);
    // A PSS mechanism with no hash cannot be mapped, so the conversion throws instead of returning
    // a set.
    EXPECT_THROW(mw_params_to_ck_mechs(mech(Alg::RSA_2048, 256, USAGE_SIGN, Padding::RSASSA_PSS)), Exception);
}

TEST(MechanismConversion, InitMechanismsToParameters) {
    auto params = [](CryptoOperation op, CK_MECHANISM m) { return ck_mech_to_mw_params(op, m); };
    // For CKM_RSA_PKCS the padding depends on the operation: encrypt gives RSAES_PKCS_15 and sign
    // gives RSASSA_PKCS_15.
    auto enc = params(CryptoOperation::Encrypt, {CKM_RSA_PKCS, nullptr, 0});
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->padding, Padding::RSAES_PKCS_15);
    EXPECT_EQ(params(CryptoOperation::Sign, {CKM_RSA_PKCS, nullptr, 0})->padding, Padding::RSASSA_PKCS_15);

    // The OAEP parameters name SHA-256 as the hash but MGF1 with SHA-1. The MGF must match the
    // hash, so this is refused with CKR_MECHANISM_PARAM_INVALID.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA1, 0, nullptr, 0};
    auto bad_mgf = params(CryptoOperation::Decrypt, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep});
    ASSERT_FALSE(bad_mgf);
    EXPECT_EQ(bad_mgf.error().rv(), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(bad_mgf.error().message, "Mismatched MGF1 function parameter: 1, expecting CKG_MGF1_SHA256");

    // The hash in the PSS parameters must agree with the hash that the mechanism itself carries.
    // Here a SHA-256 mechanism is given SHA-1 parameters, so it is refused.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA_1, CKG_MGF1_SHA1, 20};
    auto inconsistent = params(CryptoOperation::Sign, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss});
    ASSERT_FALSE(inconsistent);
    EXPECT_EQ(inconsistent.error().message,
              "Parameter specifies inconsistent hash (SHA_1) for mechanism 67 (expecting Hash::SHA_256)");
    pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    auto good = params(CryptoOperation::Sign, {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->padding, Padding::RSASSA_PSS);
    EXPECT_EQ(good->hash, Hash::SHA_256);
    EXPECT_EQ(good->salt_length, 32u);
    // The parameter length must equal the size of the parameter struct exactly, so a 16-byte
    // prefix is refused even though the pointer is valid.
    auto short_param = params(CryptoOperation::Sign, {CKM_RSA_PKCS_PSS, &pss, 16});
    ASSERT_FALSE(short_param);
    EXPECT_EQ(short_param.error().message,
              fmt::format("Invalid parameter struct size : 16 (expecting {})", sizeof(CK_RSA_PKCS_PSS_PARAMS)));

    CK_BYTE iv[16] = {};
    auto cbc = params(CryptoOperation::Encrypt, {CKM_AES_CBC, iv, sizeof iv});
    EXPECT_EQ(cbc->padding, Padding::CBC_NOPAD);
    // A key-generation mechanism is not a mechanism for a crypto operation, so it is refused with
    // CKR_MECHANISM_INVALID.
    auto keygen = params(CryptoOperation::Sign, {CKM_EC_KEY_PAIR_GEN, nullptr, 0});
    ASSERT_FALSE(keygen);
    EXPECT_EQ(keygen.error().rv(), CKR_MECHANISM_INVALID);
    EXPECT_EQ(keygen.error().message, "Unsupported mechanism: 4160");
}

// Key types and object kinds with no PKCS#11 counterpart fall back to the VENDOR_DEFINED values.
TEST(MechanismConversion, KeyTypesAndClasses) {
    EXPECT_EQ(mw_alg_to_ck_key_type({Alg::ECC_P256, 32, USAGE_ANY, 0}), CKK_EC);
    EXPECT_EQ(mw_alg_to_ck_key_type({Alg::DES, 8, USAGE_ANY, 0}), CKK_VENDOR_DEFINED);
    EXPECT_EQ(mw_type_to_ck_class(Object::Type::SYMMETRIC_KEY), CKO_SECRET_KEY);
    EXPECT_EQ(mw_type_to_ck_class(Object::Type::ROLE), CKO_VENDOR_DEFINED);
}

} // namespace
} // namespace og::p11test

namespace og::p11test {
namespace {

TEST(KeyData, EcParamsAndSignatures) {
    // DER OID of P-384 (1.3.132.0.34).
    auto oid = p11::oid_from_ec_params(Bytes{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22});
    ASSERT_TRUE(oid);
    EXPECT_EQ(crypto::oid_text(*oid), "1.3.132.0.34");
    // EC params that oid_from_ec_params does not take as an OID are refused with
    // CKR_ARGUMENTS_BAD.
    auto explicit_params = p11::oid_from_ec_params(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    ASSERT_FALSE(explicit_params);
    EXPECT_EQ(explicit_params.error().rv(), CKR_ARGUMENTS_BAD);

    // The first byte of r is 0xF1, which has its high bit set, so DER needs the leading 0x00 to
    // keep the integer positive. That makes r 33 bytes long against 32 for s.
    Bytes r(33, 0x11), s(32, 0x22);
    r[0] = 0x00;
    r[1] = 0xF1;
    // The sequence length is 2 + 33 + 2 + 32 = 69, which is 0x45. Each INTEGER header is tag 02
    // followed by its length, 0x21 for r and 0x20 for s.
    Bytes der{0x30, 0x45, 0x02, 0x21};
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), {0x02, 0x20});
    der.insert(der.end(), s.begin(), s.end());
    auto sig = p11::ECSignature::parse_rfc5480(der);
    ASSERT_TRUE(sig);
    // to_raw joins r and s with no separator, each 32 bytes wide. s therefore starts at raw[32].
    auto raw = sig->to_raw();
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(raw[0], 0xF1) << "the sign byte is dropped";
    EXPECT_EQ(raw[32], 0x22);
    // Halves shorter than the curve's length are padded to it.
    const p11::ECSignature tiny{Bytes{0x01}, Bytes{0x02}};
    EXPECT_EQ(tiny.to_raw(32).size(), 64u);

    // This is a well-formed sequence of three INTEGERs. The parser needs exactly two, and the
    // error message reports the extra one.
    Bytes three{0x30, 0x09, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
    auto bad = p11::ECSignature::parse_rfc5480(three);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "Failed to BER-decode RFC5480 ECDSA signature: Expected 2 integers, got >= 3");
    // The sequence declares 5 bytes of content but only 2 follow, so the parse fails.
    EXPECT_FALSE(p11::ECSignature::parse_rfc5480(Bytes{0x30, 0x05, 0x02, 0x01}));
}

} // namespace
} // namespace og::p11test
