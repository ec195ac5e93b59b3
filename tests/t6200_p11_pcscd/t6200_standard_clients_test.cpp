// What standard PKCS#11 clients rely on, on the simulated T6200 through the module's
// function list: PIN flags that follow the card's counters, binary CKA_IDs, mechanism
// flags that say what the operations do, one user type logged in at a time and a login
// that ends with the last session.

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "t6200_card.h"

namespace og::p11test {
namespace {

const std::string XAUTH_KEY = "SYMMETRIC_KEY:000102030405060708090A0B0C0D0E0F";
constexpr CK_FLAGS PIN_FLAGS = 0x00FF0000;

class T6200StandardClients : public T6200Card {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(begin("t6200")); }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        T6200Card::TearDown();
    }
    // The module on a fresh card of the fixture.
    void begin(const std::string& fixture) {
        if (f) f->C_Finalize(nullptr);
        start_card(fixture);
        ASSERT_NO_FATAL_FAILURE(initialise_module(f));
    }
    using T6200Card::login;
    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(0, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE user, std::string pin) {
        return f->C_Login(h, user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    CK_FLAGS pin_flags() {
        CK_TOKEN_INFO ti{};
        EXPECT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
        return ti.flags & PIN_FLAGS;
    }
    CK_STATE state(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO si{};
        EXPECT_EQ(f->C_GetSessionInfo(h, &si), CKR_OK);
        return si.state;
    }
    size_t sent() const { return sim->commands().size(); }
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tpl, CK_RV* init_rv = nullptr) {
        std::vector<CK_OBJECT_HANDLE> out;
        const CK_RV rv = f->C_FindObjectsInit(s, tpl.empty() ? nullptr : tpl.data(), tpl.size());
        if (init_rv) *init_rv = rv;
        if (rv != CKR_OK) return out;
        CK_OBJECT_HANDLE hs[64];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjects(s, hs, 64, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        out.assign(hs, hs + n);
        return out;
    }
    Bytes attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (f->C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
        return v;
    }
    // The object of the class whose CKA_ID is the text.
    CK_OBJECT_HANDLE with_id(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id) {
        CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, const_cast<uint8_t*>(id.data()), id.size()}};
        auto found = find(s, {tpl[0], tpl[1]});
        return found.empty() ? 0 : found.front();
    }
    using UnblockFn = CK_RV (*)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
    CK_RV unblock(CK_SESSION_HANDLE h, std::string new_pin, std::string puk) {
        auto fn = reinterpret_cast<UnblockFn>(dlsym(module_handle(), "C_VerifyUnblockPIN"));
        if (!fn) return CKR_FUNCTION_NOT_SUPPORTED;
        return fn(h, reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size(),
                  reinterpret_cast<CK_UTF8CHAR_PTR>(puk.data()), puk.size());
    }
    CK_RV set_pin(CK_SESSION_HANDLE h, std::string old_pin, std::string new_pin) {
        return f->C_SetPIN(h, reinterpret_cast<CK_UTF8CHAR_PTR>(old_pin.data()), old_pin.size(),
                           reinterpret_cast<CK_UTF8CHAR_PTR>(new_pin.data()), new_pin.size());
    }

    CK_FUNCTION_LIST* f = nullptr;
};

// The user PIN's flags after each step, read from the slot right after it: what the card
// answered shows at once, and C_GetTokenInfo asks the card nothing for it.
TEST_F(T6200StandardClients, PinFlagsFollowTheCardsCounter) {
    const CK_SESSION_HANDLE s = open();
    enum Kind { LOGIN, LOGOUT, SET_PIN, UNBLOCK };
    struct Step {
        const char* what;
        Kind kind;
        std::string a, b;
        CK_RV expected;
        CK_FLAGS flags;
    };
    const std::vector<Step> steps = {
        {"wrong PIN", LOGIN, "000000", "", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"right PIN", LOGIN, USER_PIN, "", CKR_OK, 0},
        {"logout", LOGOUT, "", "", CKR_OK, 0},
        {"wrong old PIN in C_SetPIN", SET_PIN, "000000", "654321", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"C_SetPIN", SET_PIN, USER_PIN, "654321", CKR_OK, 0},
        {"wrong PIN, 2 left", LOGIN, "000000", "", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {"wrong PIN, 1 left", LOGIN, "000000", "", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
        {"wrong PIN, blocked", LOGIN, "000000", "", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {"the right PIN no longer counts", LOGIN, "654321", "", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {"wrong PUK", UNBLOCK, "111111", "87654321", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
        {"unblock", UNBLOCK, "111111", PUK, CKR_OK, 0},
        {"the new PIN", LOGIN, "111111", "", CKR_OK, 0},
    };
    for (const auto& st : steps) {
        CK_RV rv = CKR_OK;
        switch (st.kind) {
        case LOGIN: rv = login(s, CKU_USER, st.a); break;
        case LOGOUT: rv = f->C_Logout(s); break;
        case SET_PIN: rv = set_pin(s, st.a, st.b); break;
        case UNBLOCK: rv = unblock(s, st.a, st.b); break;
        }
        EXPECT_EQ(rv, st.expected) << st.what;
        const size_t mark = sent();
        EXPECT_EQ(pin_flags(), st.flags) << st.what;
        EXPECT_EQ(sent(), mark) << st.what << ": the flags come from the answer already given";
    }
}

// pkcs11-tool, each call a process of its own, on the same card: after a wrong PIN and
// then the right one no PIN warning is left.
TEST_F(T6200StandardClients, Pkcs11ToolListsNoWarningAfterTheRightPin) {
    EXPECT_TRUE(has(login("--list-objects", "000000"), "CKR_PIN_INCORRECT"));
    EXPECT_TRUE(has(tool("-L"), "user PIN count low"));
    EXPECT_TRUE(has(login("--list-objects"), "Private Key Object"));
    EXPECT_FALSE(has(tool("-L"), "user PIN count low"));
    EXPECT_TRUE(has(login("--list-objects", "000000"), "CKR_PIN_INCORRECT"));
    // One process: a wrong PIN, then the right one, then the slot list.
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, "000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, CKU_USER, USER_PIN), CKR_OK);
    EXPECT_EQ(pin_flags(), 0u);
    ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
    const std::string listing = tool("-L");
    EXPECT_TRUE(has(listing, T6200_LABEL)) << listing;
    EXPECT_FALSE(has(listing, "user PIN count low")) << listing;
    EXPECT_FALSE(has(listing, "PIN locked")) << listing;
}

// C_InitToken wipes the card and sets new secrets: the slot then shows the new token's
// flags, not the low count of the PIN it had before.
TEST_F(T6200StandardClients, InitTokenShowsTheNewTokensFlags) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, "000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(pin_flags(), CKF_USER_PIN_COUNT_LOW);
    ASSERT_EQ(f->C_CloseSession(s), CKR_OK);
    std::string so = XAUTH_KEY, label = "Reinitialised";
    label.resize(32, ' ');
    ASSERT_EQ(f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                             reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
              CKR_OK);
    CK_TOKEN_INFO ti{};
    ASSERT_EQ(f->C_GetTokenInfo(0, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & PIN_FLAGS, 0u);
    // A module loaded afresh reads the same flags from the card.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_TOKEN_INFO fresh{};
    ASSERT_EQ(f->C_GetTokenInfo(0, &fresh), CKR_OK);
    EXPECT_EQ(fresh.flags & PIN_FLAGS, ti.flags & PIN_FLAGS);
}

// A CKA_ID names a key container by its label, a text: an ID with a zero byte is refused
// wherever it would name one, before anything is sent to the card, and kept whole in a
// search, where no object carries it.
TEST_F(T6200StandardClients, BinaryIdsAreRefusedWhereTheyNameAContainer) {
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, USER_PIN), CKR_OK);
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out auth.der");
    Bytes cert = ssl.read("auth.der");
    struct Row {
        const char* what;
        Bytes id;
        bool accepted;
    } rows[] = {
        {"plain text", test::bytes_of("plain-id"), true},
        {"leading 00", Bytes{0x00, 0xAB, 0xCD}, false},
        {"inner 00", Bytes{0xA1, 0x00, 0xB2}, false},
        {"trailing 00", Bytes{0xA1, 0xB2, 0x00}, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        CK_ATTRIBUTE id{CKA_ID, r.id.data(), r.id.size()};
        const CK_RV refused = CKR_ATTRIBUTE_VALUE_INVALID;

        // C_SetAttributeValue renames the certificate's container (the rows before may
        // have replaced the certificate).
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        const auto certs = find(s, {{CKA_CLASS, &cert_class, sizeof cert_class}});
        ASSERT_FALSE(certs.empty());
        const CK_OBJECT_HANDLE auth_cert = certs.front();
        size_t mark = sent();
        EXPECT_EQ(f->C_SetAttributeValue(s, auth_cert, &id, 1), r.accepted ? CKR_OK : refused);
        if (r.accepted) {
            EXPECT_EQ(attr(s, auth_cert, CKA_ID), r.id);
            EXPECT_EQ(with_id(s, CKO_CERTIFICATE, r.id), auth_cert);
        } else {
            EXPECT_EQ(sent(), mark) << "nothing sent to the card";
        }

        // C_CreateObject of the certificate: it joins the container of its key.
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE ctype = CKC_X_509;
        CK_ATTRIBUTE create[] = {{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_CERTIFICATE_TYPE, &ctype, sizeof ctype},
                                 {CKA_VALUE, cert.data(), cert.size()},
                                 id};
        CK_OBJECT_HANDLE created = 0;
        mark = sent();
        EXPECT_EQ(f->C_CreateObject(s, create, 4, &created), r.accepted ? CKR_OK : refused);
        if (r.accepted) {
            EXPECT_EQ(attr(s, created, CKA_ID), r.id);
        } else {
            EXPECT_EQ(sent(), mark) << "nothing sent to the card";
            EXPECT_EQ(created, 0u);
        }

        // C_GenerateKeyPair names the container with the public template's CKA_ID.
        const Bytes p256{0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(p256.data()), p256.size()}, id};
        CK_ATTRIBUTE priv[] = {id};
        CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
        mark = sent();
        EXPECT_EQ(f->C_GenerateKeyPair(s, &gen, pub, 2, priv, 1, &hpub, &hpriv), r.accepted ? CKR_OK : refused);
        if (r.accepted) {
            EXPECT_EQ(attr(s, hpriv, CKA_ID), r.id);
            EXPECT_EQ(attr(s, hpub, CKA_ID), r.id);
        } else {
            EXPECT_EQ(sent(), mark) << "nothing sent to the card";
        }

        // A search keeps the whole ID: the plain one finds its objects, one with a zero
        // byte (and the part before that byte) finds nothing.
        CK_RV init = CKR_GENERAL_ERROR;
        const auto found = find(s, {id}, &init);
        EXPECT_EQ(init, CKR_OK);
        EXPECT_EQ(found.empty(), !r.accepted);
    }
    // The part of "A1 00 B2" before its zero byte is no ID the search was asked for.
    Bytes cut{0xA1};
    EXPECT_TRUE(find(s, {{CKA_ID, cut.data(), cut.size()}}).empty());
}

// Every mechanism the token lists, with the function flags it carries, and what its
// operations do with the card's keys: each flag stands for an operation that works, and
// no flag stands for one the module never carries out (wrapping, secret-key operations).
TEST_F(T6200StandardClients, MechanismFlagsSayWhatTheOperationsDo) {
    const CK_FLAGS SV = CKF_SIGN | CKF_VERIFY, ED = CKF_ENCRYPT | CKF_DECRYPT;
    const CK_FLAGS EC = CKF_EC_F_P | CKF_EC_F_2M | CKF_EC_ECPARAMETERS | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS |
                        CKF_EC_COMPRESS;
    const std::map<CK_MECHANISM_TYPE, CK_FLAGS> expected = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, SV | ED},
        {CKM_RSA_X_509, SV | ED},
        {CKM_RSA_PKCS_OAEP, ED},
        {CKM_RSA_PKCS_PSS, CKF_SIGN},
        {CKM_SHA1_RSA_PKCS, SV},
        {CKM_SHA256_RSA_PKCS, SV},
        {CKM_SHA384_RSA_PKCS, SV},
        {CKM_SHA512_RSA_PKCS, SV},
        {CKM_SHA1_RSA_PKCS_PSS, SV},
        {CKM_SHA256_RSA_PKCS_PSS, SV},
        {CKM_SHA384_RSA_PKCS_PSS, SV},
        {CKM_SHA512_RSA_PKCS_PSS, SV},
        {CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
        {CKM_ECDSA, SV | EC},
        {CKM_ECDSA_SHA1, SV | EC},
        {CKM_ECDSA_SHA256, SV | EC},
        {CKM_ECDSA_SHA384, SV | EC},
        {CKM_ECDSA_SHA512, SV | EC},
        {CKM_AES_CBC, 0},
        {CKM_AES_CBC_PAD, 0},
        {CKM_DES3_CBC, 0},
        {CKM_DES3_CBC_PAD, 0},
        {CKM_VENDOR_DEFINED, 0},
    };
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_GetMechanismList(0, nullptr, &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> listed(n);
    ASSERT_EQ(f->C_GetMechanismList(0, listed.data(), &n), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> known;
    for (const auto& [type, flags] : expected) known.push_back(type);
    EXPECT_EQ(listed, known) << "every listed mechanism has its row";

    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, USER_PIN), CKR_OK);
    const Bytes auth_id = test::bytes_of("PIV Authentication"), km_id = test::bytes_of("Key Management");
    const CK_OBJECT_HANDLE rsa_sign = with_id(s, CKO_PRIVATE_KEY, auth_id), rsa_verify = with_id(s, CKO_PUBLIC_KEY, auth_id);
    const CK_OBJECT_HANDLE rsa_decrypt = with_id(s, CKO_PRIVATE_KEY, km_id), rsa_encrypt = with_id(s, CKO_PUBLIC_KEY, km_id);
    CK_OBJECT_HANDLE ec_sign = 0, ec_verify = 0;
    CK_KEY_TYPE eck = CKK_EC;
    for (auto cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        CK_OBJECT_CLASS c = cls;
        auto found = find(s, {{CKA_CLASS, &c, sizeof c}, {CKA_KEY_TYPE, &eck, sizeof eck}});
        ASSERT_FALSE(found.empty());
        (cls == CKO_PRIVATE_KEY ? ec_sign : ec_verify) = found.front();
    }
    ASSERT_TRUE(rsa_sign && rsa_verify && rsa_decrypt && rsa_encrypt);

    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    auto pss_for = [](CK_MECHANISM_TYPE t) -> CK_RSA_PKCS_PSS_PARAMS {
        switch (t) {
        case CKM_SHA1_RSA_PKCS_PSS: return {CKM_SHA_1, CKG_MGF1_SHA1, 20};
        case CKM_SHA384_RSA_PKCS_PSS: return {CKM_SHA384, CKG_MGF1_SHA384, 48};
        case CKM_SHA512_RSA_PKCS_PSS: return {CKM_SHA512, CKG_MGF1_SHA512, 64};
        default: return {CKM_SHA256, CKG_MGF1_SHA256, 32};
        }
    };
    for (const auto& [type, function_flags] : expected) {
        SCOPED_TRACE(fmt::format("mechanism 0x{:x}", type));
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(f->C_GetMechanismInfo(0, type, &mi), CKR_OK);
        EXPECT_EQ(mi.flags, CKF_HW | function_flags);
        EXPECT_FALSE(mi.flags & (CKF_WRAP | CKF_UNWRAP)) << "C_WrapKey and C_UnwrapKey are not offered";
        if (!(function_flags & (SV | ED))) continue;

        const bool ec = function_flags & EC;
        CK_MECHANISM m{type, nullptr, 0};
        CK_RSA_PKCS_PSS_PARAMS hashed_pss = pss_for(type);
        if (type == CKM_RSA_PKCS_PSS) m = {type, &pss, sizeof pss};
        else if (type == CKM_RSA_PKCS_OAEP) m = {type, &oaep, sizeof oaep};
        else if (type == CKM_SHA1_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS || type == CKM_SHA384_RSA_PKCS_PSS ||
                 type == CKM_SHA512_RSA_PKCS_PSS)
            m = {type, &hashed_pss, sizeof hashed_pss};
        // Raw RSA takes a block of the modulus length, the unhashed signatures a digest.
        Bytes data(type == CKM_RSA_X_509 ? 256 : 32, 0x5A);
        data[0] = 0x00;

        if (function_flags & CKF_SIGN) {
            Bytes sig(1024);
            CK_ULONG sig_len = sig.size();
            ASSERT_EQ(f->C_SignInit(s, &m, ec ? ec_sign : rsa_sign), CKR_OK);
            EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, USER_PIN), CKR_OK);
            ASSERT_EQ(f->C_Sign(s, data.data(), data.size(), sig.data(), &sig_len), CKR_OK);
            ASSERT_EQ(f->C_VerifyInit(s, &m, ec ? ec_verify : rsa_verify), CKR_OK);
            // A signature of a caller's digest under PSS has no verification on the host.
            EXPECT_EQ(f->C_Verify(s, data.data(), data.size(), sig.data(), sig_len),
                      (function_flags & CKF_VERIFY) ? CKR_OK : CKR_SIGNATURE_INVALID);
        }
        if (function_flags & CKF_ENCRYPT) {
            Bytes ct(1024), back(1024);
            CK_ULONG ct_len = ct.size(), back_len = back.size();
            ASSERT_EQ(f->C_EncryptInit(s, &m, rsa_encrypt), CKR_OK);
            ASSERT_EQ(f->C_Encrypt(s, data.data(), data.size(), ct.data(), &ct_len), CKR_OK);
            ASSERT_EQ(f->C_DecryptInit(s, &m, rsa_decrypt), CKR_OK);
            EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, USER_PIN), CKR_OK);
            ASSERT_EQ(f->C_Decrypt(s, ct.data(), ct_len, back.data(), &back_len), CKR_OK);
            EXPECT_EQ(Bytes(back.begin(), back.begin() + back_len), data);
        }
    }
    // Wrapping is not offered, whatever the mechanism.
    CK_MECHANISM wrap{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG len = 0;
    EXPECT_EQ(f->C_WrapKey(s, &wrap, rsa_encrypt, rsa_sign, nullptr, &len), CKR_FUNCTION_NOT_SUPPORTED);

    // pkcs11-tool shows the same: the ECDSA mechanisms sign and verify.
    const std::string mechanisms = tool("-M");
    for (const std::string name : {"ECDSA,", "ECDSA-SHA256,"}) {
        const auto at = mechanisms.find("\n  " + name);
        ASSERT_NE(at, std::string::npos) << mechanisms;
        const std::string line = mechanisms.substr(at + 1, mechanisms.find('\n', at + 1) - at - 1);
        EXPECT_TRUE(has(line, "sign, verify")) << line;
    }
}

// One user type at a time: the other type's C_Login is refused before the card is asked;
// the same type logs in again; the SO needs every session read-write.
TEST_F(T6200StandardClients, OneUserTypeAtATime) {
    const CK_SESSION_HANDLE rw = open();
    constexpr CK_USER_TYPE LOGOUT = CKU_CONTEXT_SPECIFIC;
    struct Step {
        const char* what;
        CK_USER_TYPE user;
        CK_RV expected;
        bool reaches_card;
        CK_STATE state;
    };
    const std::vector<Step> steps = {
        {"user", CKU_USER, CKR_OK, true, CKS_RW_USER_FUNCTIONS},
        {"SO while the user is logged in", CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, false, CKS_RW_USER_FUNCTIONS},
        {"user again", CKU_USER, CKR_OK, true, CKS_RW_USER_FUNCTIONS},
        {"logout", LOGOUT, CKR_OK, true, CKS_RW_PUBLIC_SESSION},
        {"SO", CKU_SO, CKR_OK, true, CKS_RW_SO_FUNCTIONS},
        {"user while the SO is logged in", CKU_USER, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, false, CKS_RW_SO_FUNCTIONS},
        {"SO again", CKU_SO, CKR_OK, true, CKS_RW_SO_FUNCTIONS},
        {"logout of the SO", LOGOUT, CKR_OK, true, CKS_RW_PUBLIC_SESSION},
        {"logout without a login", LOGOUT, CKR_OK, false, CKS_RW_PUBLIC_SESSION},
    };
    for (const auto& st : steps) {
        const size_t mark = sent();
        const CK_RV rv = st.user == LOGOUT ? f->C_Logout(rw) : login(rw, st.user, st.user == CKU_SO ? XAUTH_KEY : USER_PIN);
        EXPECT_EQ(rv, st.expected) << st.what;
        EXPECT_EQ(sent() > mark, st.reaches_card) << st.what;
        EXPECT_EQ(state(rw), st.state) << st.what;
    }
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const size_t mark = sent();
    EXPECT_EQ(login(ro, CKU_SO, XAUTH_KEY), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(sent(), mark);
    EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
}

// A login ends with the last session of the slot, on the card as by C_Logout; while a
// session stays open the login holds and the PIN-always key signs after its own login.
TEST_F(T6200StandardClients, TheLastSessionClosedLogsOut) {
    CK_KEY_TYPE eck = CKK_EC;
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    const Bytes digest(32, 0x11);
    for (const bool close_all : {false, true}) {
        SCOPED_TRACE(close_all ? "C_CloseAllSessions" : "C_CloseSession");
        const CK_SESSION_HANDLE first = open(), second = open(CKF_SERIAL_SESSION);
        ASSERT_EQ(login(first, CKU_USER, USER_PIN), CKR_OK);
        auto keys = find(second, {{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &eck, sizeof eck}});
        ASSERT_EQ(keys.size(), 1u);
        CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
        for (int i = 0; i < 2; ++i) {
            // The key wants the PIN at every use.
            Bytes sig(64);
            CK_ULONG len = sig.size();
            ASSERT_EQ(f->C_SignInit(second, &ecdsa, keys.front()), CKR_OK);
            EXPECT_EQ(login(second, CKU_CONTEXT_SPECIFIC, USER_PIN), CKR_OK) << "signature " << i;
            EXPECT_EQ(f->C_Sign(second, const_cast<uint8_t*>(digest.data()), digest.size(), sig.data(), &len), CKR_OK)
                << "signature " << i << " within the login";
        }
        const size_t mark = sent();
        if (close_all) {
            ASSERT_EQ(f->C_CloseAllSessions(0), CKR_OK);
        } else {
            ASSERT_EQ(f->C_CloseSession(first), CKR_OK);
            EXPECT_EQ(state(second), CKS_RO_USER_FUNCTIONS) << "another session keeps the login";
            EXPECT_EQ(sent(), mark);
            ASSERT_EQ(f->C_CloseSession(second), CKR_OK);
        }
        EXPECT_EQ(sim->count_since(mark, "005afe00"), 1u) << "the card's user role is logged out";
        const CK_SESSION_HANDLE later = open();
        EXPECT_EQ(state(later), CKS_RW_PUBLIC_SESSION);
        ASSERT_EQ(f->C_CloseSession(later), CKR_OK);
    }
}

// A signature with a PIN-always key after the login sends what the card needs and no
// more. The key's operation runs at the PIV applet, which checks the PIN itself: the
// context-specific login verifies there alone, the signature does not verify again, and
// each call selects the applet once (another process may have selected another one
// since the last call). Without a context-specific login, the PIN of the login, still
// unused in the cache, is verified there once.
TEST_F(T6200StandardClients, APinAlwaysSignatureSendsOnlyWhatTheCardNeeds) {
    ASSERT_NO_FATAL_FAILURE(begin("t6200-always"));
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, USER_PIN), CKR_OK);
    CK_KEY_TYPE eck = CKK_EC;
    CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY;
    const auto ec_keys = find(s, {{CKA_CLASS, &priv, sizeof priv}, {CKA_KEY_TYPE, &eck, sizeof eck}});
    ASSERT_EQ(ec_keys.size(), 1u);
    const CK_OBJECT_HANDLE rsa_key = with_id(s, CKO_PRIVATE_KEY, test::bytes_of("PIV Authentication"));
    ASSERT_NE(rsa_key, 0u);
    for (const CK_OBJECT_HANDLE key : {rsa_key, ec_keys.front()})
        EXPECT_EQ(attr(s, key, CKA_ALWAYS_AUTHENTICATE), Bytes{CK_TRUE});

    const std::string select = "00a40400", verify = "00200080";
    struct Row {
        const char* what;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mechanism;
        bool context_login;
        std::vector<std::string> login_commands;  // what the context-specific login sends
        std::vector<std::string> sign_commands;   // what C_Sign sends
    } rows[] = {
        {"P-256 on the PIN of the login", ec_keys.front(), CKM_ECDSA, false, {}, {select, verify, "0087119c"}},
        {"P-256", ec_keys.front(), CKM_ECDSA, true, {select, verify}, {select, "0087119c"}},
        // The chained GENERAL AUTHENTICATE and the fetch of the rest of its answer.
        {"RSA-2048", rsa_key, CKM_SHA256_RSA_PKCS, true, {select, verify},
         {select, "1087079a", "0087079a", "00c00000"}},
    };
    const auto sent_since = [&](size_t mark) {
        std::vector<std::string> out;
        const auto all = sim->hex_commands();
        for (size_t i = mark; i < all.size(); ++i) out.push_back(all[i].substr(0, 8));
        return out;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CK_MECHANISM m{row.mechanism, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(s, &m, row.key), CKR_OK);
        size_t mark = sent();
        if (row.context_login) {
            ASSERT_EQ(login(s, CKU_CONTEXT_SPECIFIC, USER_PIN), CKR_OK);
        }
        EXPECT_EQ(sent_since(mark), row.login_commands);
        const Bytes data(32, 0x5A);
        Bytes sig(512);
        CK_ULONG len = sig.size();
        mark = sent();
        ASSERT_EQ(f->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), &len), CKR_OK);
        EXPECT_EQ(sent_since(mark), row.sign_commands);
    }

    // The card still checks the PIN of every such login: a wrong one is refused there,
    // and the signature does not go ahead on it.
    CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(s, &ecdsa, ec_keys.front()), CKR_OK);
    const size_t mark = sent();
    EXPECT_EQ(login(s, CKU_CONTEXT_SPECIFIC, "000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(sent_since(mark), (std::vector<std::string>{select, verify}));
    const Bytes digest(32, 0x11);
    Bytes sig(64);
    CK_ULONG len = sig.size();
    EXPECT_NE(f->C_Sign(s, const_cast<uint8_t*>(digest.data()), digest.size(), sig.data(), &len), CKR_OK);
}

}  // namespace
}  // namespace og::p11test
