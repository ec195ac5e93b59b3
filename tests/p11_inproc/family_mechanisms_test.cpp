// What each family's token promises with its mechanisms, held to what its card class does:
// every flag of every listed mechanism stands for an operation that works with every key of
// the card in the mechanism's size range, generation included; a key the card class cannot
// use is refused when the operation starts, before any command; a card without a container
// for a new key says its memory is full.

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "family_module.h"

namespace og::p11test {
namespace {

const Bytes P256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Bytes P384{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
const Bytes P521{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};

constexpr CK_FLAGS SIGN_FLAGS = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS CRYPT_FLAGS = CKF_ENCRYPT | CKF_DECRYPT;

bool is_ec_mechanism(CK_MECHANISM_TYPE t) {
    return t == CKM_EC_KEY_PAIR_GEN || t == CKM_ECDSA || t == CKM_ECDSA_SHA1 || t == CKM_ECDSA_SHA256 ||
           t == CKM_ECDSA_SHA384 || t == CKM_ECDSA_SHA512;
}

class FamilyMechanisms : public FamilyModule, public ::testing::WithParamInterface<FamilyCard> {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin(GetParam())); }

    std::vector<CK_MECHANISM_TYPE> listed() {
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
        std::vector<CK_MECHANISM_TYPE> out(n);
        EXPECT_EQ(f->C_GetMechanismList(0, out.data(), &n), CKR_OK);
        out.resize(n);
        return out;
    }
    // The size in bits of a key, as the mechanism information counts it.
    CK_ULONG bits(CK_OBJECT_HANDLE h, CK_KEY_TYPE type) {
        if (type == CKK_RSA) return value(h, CKA_MODULUS).size() * 8;
        const Bytes curve = value(h, CKA_EC_PARAMS);
        if (curve == P256) return 256;
        if (curve == P384) return 384;
        if (curve == P521) return 521;
        return 0;
    }
    // Private keys of the type in the size range that claim the usage, each with the public
    // key of the same CKA_ID (0 when there is none).
    std::vector<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> pairs(CK_KEY_TYPE type, const CK_MECHANISM_INFO& mi,
                                                                     CK_ATTRIBUTE_TYPE usage) {
        std::vector<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> out;
        for (auto priv : keys(CKO_PRIVATE_KEY, type)) {
            const CK_ULONG b = bits(priv, type);
            if (b < mi.ulMinKeySize || b > mi.ulMaxKeySize || value(priv, usage) != Bytes{CK_TRUE}) continue;
            Bytes id = value(priv, CKA_ID);
            CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
            auto pub = find({{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
            out.emplace_back(priv, pub.empty() ? 0 : pub.front());
        }
        return out;
    }
    // The context-specific login that a key which wants the PIN before every use needs.
    void key_login(CK_OBJECT_HANDLE priv) {
        if (value(priv, CKA_ALWAYS_AUTHENTICATE) == Bytes{CK_TRUE}) {
            EXPECT_EQ(login(CKU_CONTEXT_SPECIFIC), CKR_OK);
        }
    }

    CK_RV generate(CK_MECHANISM_TYPE type, CK_ULONG size) {
        CK_MECHANISM m{type, nullptr, 0};
        Bytes curve = size == 384 ? P384 : size == 521 ? P521 : P256;
        CK_ULONG modulus_bits = size;
        CK_ATTRIBUTE rsa_pub[] = {{CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits}};
        CK_ATTRIBUTE ec_pub[] = {{CKA_EC_PARAMS, curve.data(), curve.size()}};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE priv[] = {{CKA_SIGN, &yes, sizeof yes}};
        CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
        return f->C_GenerateKeyPair(s, &m, type == CKM_EC_KEY_PAIR_GEN ? ec_pub : rsa_pub, 1, priv, 1, &hpub, &hpriv);
    }

    // Each (private, public) key pair signs, and the public key verifies when the flag says so.
    void sign_with(CK_MECHANISM& m, CK_FLAGS flags, const std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>& pair,
                   const Bytes& data) {
        Bytes sig(1024);
        CK_ULONG sig_len = sig.size();
        ASSERT_EQ(f->C_SignInit(s, &m, pair.first), CKR_OK);
        key_login(pair.first);
        ASSERT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &sig_len), CKR_OK);
        if (!(flags & CKF_VERIFY) || !pair.second) return;
        ASSERT_EQ(f->C_VerifyInit(s, &m, pair.second), CKR_OK);
        EXPECT_EQ(f->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), sig_len), CKR_OK);
    }
    void crypt_with(CK_MECHANISM& m, const std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>& pair, const Bytes& data) {
        ASSERT_NE(pair.second, 0u) << "a decryption key has its public key";
        Bytes ct(1024), back(1024);
        CK_ULONG ct_len = ct.size(), back_len = back.size();
        ASSERT_EQ(f->C_EncryptInit(s, &m, pair.second), CKR_OK);
        ASSERT_EQ(f->C_Encrypt(s, const_cast<uint8_t*>(data.data()), data.size(), ct.data(), &ct_len), CKR_OK);
        ASSERT_EQ(f->C_DecryptInit(s, &m, pair.first), CKR_OK);
        key_login(pair.first);
        ASSERT_EQ(f->C_Decrypt(s, ct.data(), ct_len, back.data(), &back_len), CKR_OK);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + back_len), data);
    }
};

// Every listed mechanism with every flag it carries: generation makes a key of the smallest
// size listed, and signing, verification, encryption and decryption work with every key of
// the card in the size range. A flag with no key to show it is no promise either.
TEST_P(FamilyMechanisms, EveryFlagOfEveryListedMechanismWorks) {
    ASSERT_EQ(login(CKU_USER), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> types = listed();
    ASSERT_FALSE(types.empty());
    // Generation first: its keys show the operations that the card held no key for.
    std::stable_partition(types.begin(), types.end(),
                          [](CK_MECHANISM_TYPE t) { return t == CKM_RSA_PKCS_KEY_PAIR_GEN || t == CKM_EC_KEY_PAIR_GEN; });

    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    auto pss_for = [](CK_MECHANISM_TYPE t) -> CK_RSA_PKCS_PSS_PARAMS {
        switch (t) {
        case CKM_SHA1_RSA_PKCS_PSS: return {CKM_SHA_1, CKG_MGF1_SHA1, 20};
        case CKM_SHA384_RSA_PKCS_PSS: return {CKM_SHA384, CKG_MGF1_SHA384, 48};
        case CKM_SHA512_RSA_PKCS_PSS: return {CKM_SHA512, CKG_MGF1_SHA512, 64};
        default: return {CKM_SHA256, CKG_MGF1_SHA256, 32};
        }
    };
    for (const CK_MECHANISM_TYPE type : types) {
        SCOPED_TRACE(fmt::format("{}: mechanism 0x{:x}", GetParam().fixture, type));
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(f->C_GetMechanismInfo(0, type, &mi), CKR_OK);
        EXPECT_FALSE(mi.flags & (CKF_WRAP | CKF_UNWRAP | CKF_DERIVE | CKF_GENERATE));
        const CK_KEY_TYPE key_type = is_ec_mechanism(type) ? CKK_EC : CKK_RSA;
        if (mi.flags & CKF_GENERATE_KEY_PAIR) {
            // The key is made, or the card has no container left for it (CardFullSaysSo
            // holds that answer); never a refusal of the kind of key.
            const CK_RV rv = generate(type, mi.ulMinKeySize);
            EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_MEMORY)
                << "a key of " << mi.ulMinKeySize << " bits: 0x" << std::hex << rv;
            continue;
        }
        if (!(mi.flags & (SIGN_FLAGS | CRYPT_FLAGS))) continue;

        CK_MECHANISM m{type, nullptr, 0};
        CK_RSA_PKCS_PSS_PARAMS pss = pss_for(type);
        if (type == CKM_RSA_PKCS_OAEP) m = {type, &oaep, sizeof oaep};
        if (type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS ||
            type == CKM_SHA384_RSA_PKCS_PSS || type == CKM_SHA512_RSA_PKCS_PSS)
            m = {type, &pss, sizeof pss};
        if (mi.flags & CKF_SIGN) {
            const auto signers = pairs(key_type, mi, CKA_SIGN);
            EXPECT_FALSE(signers.empty()) << "a key signs with it";
            for (const auto& pair : signers) {
                SCOPED_TRACE(fmt::format("key of {} bits", bits(pair.first, key_type)));
                // Raw RSA takes a block of the modulus length, the unhashed signatures a digest.
                Bytes data(type == CKM_RSA_X_509 ? value(pair.first, CKA_MODULUS).size() : 32, 0x5A);
                data[0] = 0x00;
                sign_with(m, mi.flags, pair, data);
            }
        }
        if (mi.flags & CKF_DECRYPT) {
            const auto decrypters = pairs(key_type, mi, CKA_DECRYPT);
            EXPECT_FALSE(decrypters.empty()) << "a key decrypts with it";
            for (const auto& pair : decrypters) {
                SCOPED_TRACE(fmt::format("key of {} bits", bits(pair.first, key_type)));
                Bytes data(type == CKM_RSA_X_509 ? value(pair.first, CKA_MODULUS).size() : 32, 0x5A);
                data[0] = 0x00;
                crypt_with(m, pair, data);
            }
        }
    }
}

// Generation fills the free containers one by one; once none can take a key, the answer is
// that the card's memory is full, not a login the user already has.
TEST_P(FamilyMechanisms, CardFullSaysSo) {
    ASSERT_EQ(login(CKU_USER), CKR_OK);
    const auto types = listed();
    auto lists = [&](CK_MECHANISM_TYPE t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    if (!lists(CKM_EC_KEY_PAIR_GEN) && !lists(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
        // A card class that makes no keys says that of the mechanism.
        EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, 2048), CKR_MECHANISM_INVALID);
        return;
    }
    // EC keys where the card makes them: they come quicker than RSA keys.
    const CK_MECHANISM_TYPE gen = lists(CKM_EC_KEY_PAIR_GEN) ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN;
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(f->C_GetMechanismInfo(0, gen, &mi), CKR_OK);
    CK_RV rv = CKR_OK;
    for (int made = 0; rv == CKR_OK && made < 64; ++made) rv = generate(gen, mi.ulMinKeySize);
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    EXPECT_EQ(generate(gen, mi.ulMinKeySize), CKR_DEVICE_MEMORY) << "and stays full";
}

// The card class signs and decrypts with RSA-2048 alone: its RSA-1024 key is refused when the
// operation starts, before any command, and no mechanism claims a size the class cannot use.
class T52KeySizes : public FamilyModule {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin({"t52-typical", "1234"})); }
};

TEST_F(T52KeySizes, KeyTheCardClassCannotUseIsRefusedAtInit) {
    FamilyModule& m = *this;
    ASSERT_EQ(m.login(CKU_USER), CKR_OK);
    const auto small = m.keys(CKO_PRIVATE_KEY, CKK_RSA, 1024);
    ASSERT_EQ(small.size(), 1u) << "the RSA-1024 key of container 01 05";
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0}, sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    const uint64_t mark = m.sent();
    EXPECT_EQ(m.f->C_SignInit(m.s, &pkcs, small.front()), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(m.f->C_SignInit(m.s, &sha256, small.front()), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(m.f->C_DecryptInit(m.s, &pkcs, small.front()), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(m.sent(), mark) << "nothing sent to the card";
    for (CK_MECHANISM_TYPE t : {CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN}) {
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(m.f->C_GetMechanismInfo(0, t, &mi), CKR_OK);
        EXPECT_EQ(mi.ulMinKeySize, 2048u) << t;
        EXPECT_EQ(mi.ulMaxKeySize, 2048u) << t;
    }
    // The card's RSA-2048 keys start as before.
    const auto usable = m.keys(CKO_PRIVATE_KEY, CKK_RSA, 2048);
    ASSERT_FALSE(usable.empty());
    EXPECT_EQ(m.f->C_SignInit(m.s, &pkcs, usable.front()), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyMechanisms, ::testing::ValuesIn(family_cards()),
                         [](const auto& info) {
                             std::string name = info.param.fixture;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace og::p11test
