// Malformed arguments through the entry points, on a personalised T6200: each is answered
// with the return code that tells the application what is wrong, before any command reaches
// the card, and an input too long for the key is refused before it is copied. The memory
// that the 100 MB inputs cost is measured by og_bench_module_inputs, not here.

#include <functional>

#include <fmt/format.h>

#include "family_module.h"

namespace og::p11test {
namespace {

class MalformedArguments : public FamilyModule {
protected:
    void SetUp() override {
        // begin's ASSERTs return only from begin itself, so ASSERT_NO_FATAL_FAILURE is what stops
        // SetUp when the card, module or session could not be set up.
        ASSERT_NO_FATAL_FAILURE(begin(family_cards()[0]));
        ASSERT_EQ(login(CKU_USER), CKR_OK);
        // keys() with 2048 keeps the keys whose CKA_MODULUS is 256 bytes; of those, the first
        // whose CKA_DECRYPT and CKA_SIGN each read back as the single byte CK_TRUE is kept, and
        // later matches are ignored because rsa_ is already set.
        for (auto h : keys(CKO_PRIVATE_KEY, CKK_RSA, 2048))
            if (!rsa_ && value(h, CKA_DECRYPT) == Bytes{CK_TRUE} && value(h, CKA_SIGN) == Bytes{CK_TRUE}) rsa_ = h;
        // A bits argument of 0 skips the modulus read, so every EC private key matches and the
        // first found is used.
        const auto ec = keys(CKO_PRIVATE_KEY, CKK_EC);
        ASSERT_TRUE(rsa_ && !ec.empty());
        ec_ = ec.front();
        // The public half is found by the RSA private key's CKA_ID; it is the key for the
        // encryption case, since run() never logs in for Op::ENCRYPT.
        Bytes id = value(rsa_, CKA_ID);
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        const auto pub = find({{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
        ASSERT_FALSE(pub.empty());
        rsa_pub_ = pub.front();
    }

    // The operation started (with the key's own login), then its one call on `data`; the
    // commands counted are those of that call alone.
    enum class Op { SIGN, DECRYPT, ENCRYPT };
    // Uses key_, which each case sets just before calling. mark_ is taken only after the init and
    // the context-specific login, so the commands those two need are not counted against the
    // single call under test.
    CK_RV run(Op op, CK_MECHANISM m, const Bytes& data) {
        CK_RV rv = op == Op::SIGN      ? f->C_SignInit(s, &m, key_)
                   : op == Op::DECRYPT ? f->C_DecryptInit(s, &m, key_)
                                       : f->C_EncryptInit(s, &m, key_);
        // A refusal at init returns here, before mark_ is reset, which is why the cases expected
        // to fail at init set mark_ themselves first.
        if (rv != CKR_OK) return rv;
        if (op != Op::ENCRYPT) {
            EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
        }
        mark_ = sent();
        // 4096 bytes is more than any output of a 2048-bit RSA key or an EC key here, so no case
        // can fail with CKR_BUFFER_TOO_SMALL.
        Bytes out(4096);
        CK_ULONG len = out.size();
        // An empty input still comes with a buffer: only its length says it is empty.
        uint8_t none = 0;
        // The entry points take non-const input pointers, hence the const_cast; the module is not
        // expected to write into the input.
        auto* in = data.empty() ? &none : const_cast<uint8_t*>(data.data());
        if (op == Op::SIGN) return f->C_Sign(s, in, data.size(), out.data(), &len);
        if (op == Op::DECRYPT) return f->C_Decrypt(s, in, data.size(), out.data(), &len);
        return f->C_Encrypt(s, in, data.size(), out.data(), &len);
    }

    // key_ is the key run() starts its operation with; mark_ is the transmit count the loop
    // compares against after each case.
    CK_OBJECT_HANDLE rsa_ = 0, rsa_pub_ = 0, ec_ = 0, key_ = 0;
    uint64_t mark_ = 0;
};

TEST_F(MalformedArguments, AnsweredWithTheirOwnCodeBeforeAnyCommand) {
    // digest20 has the length of a SHA-1 digest and digest32 that of a SHA-256 digest; megabyte is
    // 1,048,576 bytes.
    const Bytes megabyte(1 << 20, 0x5A), digest20(20, 0x11), digest32(32, 0x22);
    // Passed as CKA_EC_PARAMS so that the EC key-pair cases differ from a valid request only in
    // the attribute each one tests.
    const Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const Bytes three(3, 0x01), der(300, 0x30), long_id(70000, 'i');
    CK_BBOOL yes = CK_TRUE;
    const std::string long_pin(1 << 20, '1');
    // PSS over SHA-256 with MGF1-SHA-256 and a 32-byte salt; a raw CKM_RSA_PKCS_PSS input must
    // then be exactly a 32-byte digest, so digest20 is refused.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    // CK_ATTRIBUTE.pValue and the PIN pointers are non-const, hence these casts of const test
    // data.
    auto u8 = [](const Bytes& b) { return const_cast<uint8_t*>(b.data()); };
    auto pin = [](const std::string& p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p.data())); };

    struct Case {
        const char* what;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        // Template values of the wrong size, or that no card can store.
        {"a 3-byte CKA_CLASS", [&] {
             CK_ATTRIBUTE t[] = {{CKA_CLASS, u8(three), three.size()}};
             CK_OBJECT_HANDLE h = 0;
             // Each case reads mark_ right before its own call, so the check after it counts only
             // what that call sent.
             mark_ = sent();
             return f->C_CreateObject(s, t, 1, &h);
         }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a 3-byte CKA_MODULUS_BITS", [&] {
             CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, u8(three), three.size()}};
             CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, sizeof yes}};
             CK_OBJECT_HANDLE a = 0, b = 0;
             mark_ = sent();
             return f->C_GenerateKeyPair(s, &m, pub, 1, priv, 1, &a, &b);
         }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a 3-byte CKA_SIGN", [&] {
             CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
             CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, u8(p256), p256.size()}};
             CK_ATTRIBUTE priv[] = {{CKA_SIGN, u8(three), three.size()}};
             CK_OBJECT_HANDLE a = 0, b = 0;
             mark_ = sent();
             return f->C_GenerateKeyPair(s, &m, pub, 1, priv, 1, &a, &b);
         }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a certificate's CKA_ID of 70,000 bytes", [&] {
             CK_ATTRIBUTE t[] = {{CKA_CLASS, &cert_class, sizeof cert_class},
                                 {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                                 {CKA_VALUE, u8(der), der.size()},
                                 {CKA_ID, u8(long_id), long_id.size()}};
             CK_OBJECT_HANDLE h = 0;
             mark_ = sent();
             return f->C_CreateObject(s, t, 4, &h);
         }, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a new key's CKA_ID of 70,000 bytes", [&] {
             CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
             CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, u8(p256), p256.size()}, {CKA_ID, u8(long_id), long_id.size()}};
             CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, sizeof yes}};
             CK_OBJECT_HANDLE a = 0, b = 0;
             mark_ = sent();
             return f->C_GenerateKeyPair(s, &m, pub, 2, priv, 1, &a, &b);
         }, CKR_ATTRIBUTE_VALUE_INVALID},
        // PINs longer than any card command carries.
        {"a 1 MB PIN at C_Login", [&] {
             mark_ = sent();
             return f->C_Login(s, CKU_CONTEXT_SPECIFIC, pin(long_pin), long_pin.size());
         }, CKR_PIN_LEN_RANGE},
        {"a 1 MB new PIN at C_SetPIN", [&] {
             mark_ = sent();
             // The old PIN is the real one, so the only fault in this call is the length of the
             // new PIN.
             return f->C_SetPIN(s, pin(pin_), pin_.size(), pin(long_pin), long_pin.size());
         }, CKR_PIN_LEN_RANGE},
        // Raw mechanisms: the input is measured against the key.
        {"1 MB to CKM_ECDSA", [&] { key_ = ec_; return run(Op::SIGN, {CKM_ECDSA, nullptr, 0}, megabyte); },
         CKR_DATA_LEN_RANGE},
        {"1 MB to CKM_RSA_PKCS_PSS", [&] { key_ = rsa_; return run(Op::SIGN, {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, megabyte); },
         CKR_DATA_LEN_RANGE},
        {"a SHA-1 digest to PSS over SHA-256", [&] {
             key_ = rsa_;
             return run(Op::SIGN, {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, digest20);
         }, CKR_DATA_LEN_RANGE},
        {"1 MB to CKM_RSA_PKCS signing", [&] { key_ = rsa_; return run(Op::SIGN, {CKM_RSA_PKCS, nullptr, 0}, megabyte); },
         CKR_DATA_LEN_RANGE},
        {"246 bytes to CKM_RSA_PKCS signing", [&] {
             key_ = rsa_;
             return run(Op::SIGN, {CKM_RSA_PKCS, nullptr, 0}, Bytes(246, 0x01));
         }, CKR_DATA_LEN_RANGE},
        {"257 bytes to CKM_RSA_X_509 signing", [&] {
             key_ = rsa_;
             return run(Op::SIGN, {CKM_RSA_X_509, nullptr, 0}, Bytes(257, 0x00));
         }, CKR_DATA_LEN_RANGE},
        {"1 MB to C_Decrypt", [&] { key_ = rsa_; return run(Op::DECRYPT, {CKM_RSA_PKCS, nullptr, 0}, megabyte); },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"255 bytes to C_Decrypt", [&] { key_ = rsa_; return run(Op::DECRYPT, {CKM_RSA_PKCS, nullptr, 0}, Bytes(255, 1)); },
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"nothing to C_Decrypt", [&] {
             key_ = rsa_;
             return run(Op::DECRYPT, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, Bytes{});
         }, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"1 MB to OAEP encryption", [&] {
             // OAEP with SHA-256 on a 256-byte modulus carries at most 256 - 2*32 - 2 = 190 bytes
             // of data.
             key_ = rsa_pub_;
             return run(Op::ENCRYPT, {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, megabyte);
         }, CKR_DATA_LEN_RANGE},
        // Mechanisms without the parameter that names their hash.
        {"CKM_SHA256_RSA_PKCS_PSS without parameter", [&] {
             key_ = rsa_;
             // Set before run() because the refusal comes from C_SignInit, and run() returns
             // before its own mark_.
             mark_ = sent();
             return run(Op::SIGN, {CKM_SHA256_RSA_PKCS_PSS, nullptr, 0}, digest32);
         }, CKR_MECHANISM_PARAM_INVALID},
        {"CKM_RSA_PKCS_OAEP without parameter", [&] {
             key_ = rsa_;
             mark_ = sent();
             return run(Op::DECRYPT, {CKM_RSA_PKCS_OAEP, nullptr, 0}, Bytes(256, 1));
         }, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // On a failure, the expected return code is printed in hex beside the case's name from
        // SCOPED_TRACE.
        EXPECT_EQ(c.call(), c.expected) << fmt::format("0x{:x}", c.expected);
        EXPECT_EQ(sent(), mark_) << "nothing sent to the card";
        // Whatever was refused left no operation behind.
        CK_ULONG len = 0;
        EXPECT_EQ(f->C_SignFinal(s, nullptr, &len), CKR_OPERATION_ACTIVE);
    }

    // A mechanism that hashes its input takes any length, and signs it.
    key_ = rsa_;
    // A hashing mechanism does not check the input's length against the key, so the same megabyte
    // the raw mechanisms refused is signed here.
    EXPECT_EQ(run(Op::SIGN, {CKM_SHA256_RSA_PKCS, nullptr, 0}, megabyte), CKR_OK);
    key_ = ec_;
    EXPECT_EQ(run(Op::SIGN, {CKM_ECDSA_SHA256, nullptr, 0}, megabyte), CKR_OK);
}

} // namespace
} // namespace og::p11test
