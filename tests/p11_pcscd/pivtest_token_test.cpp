// The test module (the module's code with the test PIV card family) reached only through
// its function list, on og-cardsim's "typical" PIV card in the harness's pcscd: PIN flags
// under the VERIFY answers the simulator is told to give, a connection dropped during
// VERIFY, renaming a key container through CKA_ID, and what pkcs11-tool does not print
// (the EC point's encoding, the allowed mechanisms of private keys).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/openssl.h"
#include "support/reader_state.h"
#include "support/simulator.h"

namespace og::p11test {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::READER0;
using test::Simulator;

CK_FUNCTION_LIST* pivtest_functions() {
    static CK_FUNCTION_LIST* list = [] {
        CK_FUNCTION_LIST* fl = nullptr;
        void* h = dlopen(OG_BUILD_DIR "/tests/libtessarine-pkcs11-pivtest.so", RTLD_NOW | RTLD_LOCAL);
        if (!h) return fl;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
        if (get && get(&fl) != CKR_OK) fl = nullptr;
        return fl;
    }();
    return list;
}

bool reader0_present() { return test::card_in_reader(READER0); }

std::string fixture_file(const std::string& name) {
    return std::string(OG_SOURCE_DIR) + "/tools/cardsim/fixtures/" + name;
}

// A VERIFY carrying PIN "123456" (padded with FF) answered `sw` instead of being checked,
// once, after `skip` such commands. Status queries (VERIFY without data) are left alone.
std::string forced_verify(const std::string& sw, int skip) {
    return R"({"ins":"20","data_prefix":"313233343536","action":"sw","sw":")" + sw + R"(","skip":)" +
           std::to_string(skip) + R"(,"times":1})";
}

constexpr CK_FLAGS USER_PIN_FLAGS = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class PivTestToken : public ::testing::Test {
protected:
    void SetUp() override {
        f = pivtest_functions();
        ASSERT_NE(f, nullptr) << dlerror();
    }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        if (sim) sim->stop();
    }
    // The simulator in reader 0 with `extra` arguments, the module initialised, and the
    // slot of reader 0 once its token is present.
    void start(const std::vector<std::string>& extra = {}) {
        // The card of an earlier test has left, and this one is in the reader.
        ASSERT_TRUE(eventually([] { return !reader0_present(); }, 30s));
        sim = std::make_unique<Simulator>("typical", 0, extra);
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(eventually(reader0_present, 30s));
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(eventually([&] { return (slot = reader0_slot()) && token_present(); }, 30s))
            << "no token in " << READER0 << "; the harness's pcscd provides the reader";
    }
    std::optional<CK_SLOT_ID> reader0_slot() {
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        if (f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK) return std::nullopt;
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_SLOT_INFO si;
            if (f->C_GetSlotInfo(ids[i], &si) == CKR_OK &&
                std::memcmp(si.slotDescription, READER0, std::strlen(READER0)) == 0)
                return ids[i];
        }
        return std::nullopt;
    }
    bool token_present() {
        CK_SLOT_INFO si{};
        return f->C_GetSlotInfo(*slot, &si) == CKR_OK && (si.flags & CKF_TOKEN_PRESENT);
    }
    std::optional<CK_FLAGS> token_flags() {
        CK_TOKEN_INFO ti{};
        if (f->C_GetTokenInfo(*slot, &ti) != CKR_OK) return std::nullopt;
        return ti.flags;
    }
    CK_SESSION_HANDLE open(bool rw) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(f->C_OpenSession(*slot, CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0), nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, std::string pin) {
        return f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tpl) {
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(h, tpl.data(), tpl.size()), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
        out.resize(n);
        return out;
    }
    std::vector<CK_OBJECT_HANDLE> of_class(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
        return find(h, {{CKA_CLASS, &cls, sizeof cls}});
    }
    // The value of one attribute, or the CK_RV that refused it.
    std::pair<CK_RV, Bytes> get(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = f->C_GetAttributeValue(h, o, &a, 1);
        if (rv != CKR_OK) return {rv, {}};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        rv = f->C_GetAttributeValue(h, o, &a, 1);
        value.resize(rv == CKR_OK ? a.ulValueLen : 0);
        return {rv, value};
    }
    CK_ULONG get_ulong(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        auto [rv, v] = get(h, o, type);
        CK_ULONG u = ~CK_ULONG{0};
        if (rv == CKR_OK && v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
        return u;
    }
    // The private key of `key_type` whose CKA_ID is that of the certificate with `der`.
    std::optional<CK_OBJECT_HANDLE> private_key_of_cert(CK_SESSION_HANDLE h, const Bytes& der) {
        CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
        Bytes value = der;
        auto certs = find(h, {{CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_VALUE, value.data(), value.size()}});
        if (certs.size() != 1) return std::nullopt;
        auto id = get(h, certs[0], CKA_ID).second;
        CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
        auto keys = find(h, {{CKA_CLASS, &key_class, sizeof key_class}, {CKA_ID, id.data(), id.size()}});
        if (keys.size() != 1) return std::nullopt;
        return keys[0];
    }
    // The INS bytes of the commands the card received after the mark.
    std::multiset<int> journal_ins_since(size_t mark) {
        std::multiset<int> out;
        auto cmds = sim->commands();
        for (size_t i = mark; i < cmds.size(); ++i)
            if (cmds[i].size() >= 2) out.insert(cmds[i][1]);
        return out;
    }

    CK_FUNCTION_LIST* f = nullptr;
    std::unique_ptr<Simulator> sim;
    std::optional<CK_SLOT_ID> slot;
};

// The card answers the right PIN with 63C2, 63C1, 6983, a count-less 6300, then checks it.
TEST_F(PivTestToken, PinFlagsFollowTheCardsVerifyAnswers) {
    ASSERT_NO_FATAL_FAILURE(start({"--fault", forced_verify("63C2", 0), "--fault", forced_verify("63C1", 1), "--fault",
                                   forced_verify("6983", 2), "--fault", forced_verify("6300", 3)}));
    ASSERT_EQ(token_flags().value_or(~CK_FLAGS{0}) & USER_PIN_FLAGS, 0u);
    auto h = open(false);
    struct Step {
        CK_RV rv;
        CK_FLAGS flags;
    };
    const std::vector<Step> steps{
        {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
        {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},  // the card did not say how many are left
        {CKR_OK, 0},                               // an accepted PIN has its full count again
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        EXPECT_EQ(login(h, "123456"), steps[i].rv);
        auto flags = token_flags();
        ASSERT_TRUE(flags);
        EXPECT_EQ(*flags & USER_PIN_FLAGS, steps[i].flags);
        // The administrator side is never touched by a user login.
        EXPECT_EQ(*flags & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED), 0u);
    }
    CK_SESSION_INFO si;
    ASSERT_EQ(f->C_GetSessionInfo(h, &si), CKR_OK);
    EXPECT_EQ(si.state, CKS_RO_USER_FUNCTIONS);
}

// A connection lost in the middle of VERIFY says nothing about the PIN.
TEST_F(PivTestToken, DroppedConnectionDuringVerifyIsADeviceError) {
    ASSERT_NO_FATAL_FAILURE(start({"--fault", R"({"ins":"20","data_prefix":"313233343536","action":"drop","times":1})",
                                   "--reinsert-ms", "1500"}));
    auto h = open(false);
    // A real wrong PIN first, so that there are flags to keep: two tries left.
    EXPECT_EQ(login(h, "654321"), CKR_PIN_INCORRECT);
    ASSERT_EQ(token_flags().value_or(0) & USER_PIN_FLAGS, CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(login(h, "123456"), CKR_DEVICE_ERROR);
    // Whether the slot still holds the card or has already rebuilt its token from the
    // re-inserted one, the flags show the two tries the card still has.
    std::optional<CK_FLAGS> flags;
    ASSERT_TRUE(eventually([&] { return (flags = token_flags()).has_value(); }, 30s));
    EXPECT_EQ(*flags & USER_PIN_FLAGS, CKF_USER_PIN_COUNT_LOW);
}

TEST_F(PivTestToken, RenamingAContainerThroughItsId) {
    ASSERT_NO_FATAL_FAILURE(start());
    test::OpenSSL ssl;
    ssl.must("x509 -in " + fixture_file("keys/piv-auth-9a.crt.pem") + " -outform DER -out 9a.der");
    const Bytes cert_der = ssl.read("9a.der");

    auto ro = open(false);
    auto rw = open(true);
    ASSERT_EQ(login(rw, "123456"), CKR_OK);
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    Bytes value = cert_der;
    auto certs = find(rw, {{CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_VALUE, value.data(), value.size()}});
    ASSERT_EQ(certs.size(), 1u);
    const Bytes old_id = get(rw, certs[0], CKA_ID).second;
    ASSERT_FALSE(old_id.empty());
    ASSERT_EQ(find(rw, {{CKA_ID, const_cast<uint8_t*>(old_id.data()), old_id.size()}}).size(), 3u)
        << "the certificate and both keys of its container share one CKA_ID";

    // A read-only session renames nothing and sends nothing that writes.
    Bytes new_id = test::bytes_of("renamed container");
    CK_ATTRIBUTE id_attr{CKA_ID, new_id.data(), new_id.size()};
    const size_t mark = sim->commands().size();
    EXPECT_EQ(f->C_SetAttributeValue(ro, certs[0], &id_attr, 1), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(journal_ins_since(mark).count(0xDB), 0u);
    EXPECT_EQ(get(rw, certs[0], CKA_ID).second, old_id);

    // In a read-write session the new CKA_ID is written; the label beside it is refused.
    char label[] = "new label";
    CK_ATTRIBUTE both[] = {{CKA_LABEL, label, sizeof label - 1}, {CKA_ID, new_id.data(), new_id.size()}};
    EXPECT_EQ(f->C_SetAttributeValue(rw, certs[0], both, 2), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_GE(journal_ins_since(mark).count(0xDB), 1u);
    EXPECT_EQ(find(rw, {{CKA_ID, new_id.data(), new_id.size()}}).size(), 3u);
    EXPECT_TRUE(find(rw, {{CKA_ID, const_cast<uint8_t*>(old_id.data()), old_id.size()}}).empty());

    // A new start of the module reads the name back from the card.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_TRUE(eventually([&] { return (slot = reader0_slot()) && token_present(); }, 30s));
    auto again = open(false);
    ASSERT_EQ(login(again, "123456"), CKR_OK);
    EXPECT_EQ(find(again, {{CKA_ID, new_id.data(), new_id.size()}}).size(), 3u);
}

// What pkcs11-tool rebuilds or leaves out: the EC point's DER wrapping, the allowed
// mechanisms of private keys and the values that never leave a private key.
TEST_F(PivTestToken, KeyAttributesPkcs11ToolDoesNotPrint) {
    ASSERT_NO_FATAL_FAILURE(start());
    test::OpenSSL ssl;
    for (const char* name : {"piv-auth-9a", "signature-9c"}) {
        const std::string n = name;
        ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -outform DER -out " + n + ".der");
        ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -pubkey -noout -out " + n + ".pub.pem");
        ssl.must("pkey -pubin -in " + n + ".pub.pem -outform DER -out " + n + ".pub.der");
    }
    auto h = open(false);
    ASSERT_EQ(login(h, "123456"), CKR_OK);

    // CKA_EC_POINT of the P-256 public key: the uncompressed point inside an OCTET STRING.
    const Bytes ec_spki = ssl.read("signature-9c.pub.der");
    const Bytes ec_point(ec_spki.end() - 65, ec_spki.end());
    auto ec_key = private_key_of_cert(h, ssl.read("signature-9c.der"));
    ASSERT_TRUE(ec_key);
    const Bytes ec_id = get(h, *ec_key, CKA_ID).second;
    CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY;
    auto ec_pub = find(h, {{CKA_CLASS, &pub_class, sizeof pub_class}, {CKA_ID, const_cast<uint8_t*>(ec_id.data()), ec_id.size()}});
    ASSERT_EQ(ec_pub.size(), 1u);
    for (auto o : {ec_pub[0], *ec_key}) {
        auto [rv, point] = get(h, o, CKA_EC_POINT);
        ASSERT_EQ(rv, CKR_OK);
        ASSERT_EQ(point.size(), 67u);
        EXPECT_EQ(test::hex(Bytes(point.begin(), point.begin() + 3)), "044104");
        EXPECT_EQ(Bytes(point.begin() + 2, point.end()), ec_point);
    }

    // CKA_ALLOWED_MECHANISMS: native CK_ULONGs, ascending, all offered by the token for the
    // key's algorithm, none of them a key-pair generation.
    std::vector<CK_MECHANISM_TYPE> offered(128);
    CK_ULONG n = offered.size();
    ASSERT_EQ(f->C_GetMechanismList(*slot, offered.data(), &n), CKR_OK);
    offered.resize(n);
    auto rsa_key = private_key_of_cert(h, ssl.read("piv-auth-9a.der"));
    ASSERT_TRUE(rsa_key);
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE key;
        std::vector<CK_MECHANISM_TYPE> required;
        std::vector<CK_MECHANISM_TYPE> forbidden;
    };
    const std::vector<Case> cases{
        {"RSA", *rsa_key, {CKM_RSA_X_509, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS},
         {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_ECDSA, CKM_EC_KEY_PAIR_GEN}},
        {"EC", *ec_key, {CKM_ECDSA}, {CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_X_509, CKM_RSA_PKCS}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [rv, raw] = get(h, c.key, CKA_ALLOWED_MECHANISMS);
        ASSERT_EQ(rv, CKR_OK);
        ASSERT_FALSE(raw.empty());
        ASSERT_EQ(raw.size() % sizeof(CK_MECHANISM_TYPE), 0u);
        std::vector<CK_MECHANISM_TYPE> mechs(raw.size() / sizeof(CK_MECHANISM_TYPE));
        std::memcpy(mechs.data(), raw.data(), raw.size());
        EXPECT_TRUE(std::adjacent_find(mechs.begin(), mechs.end(), std::greater_equal<>()) == mechs.end())
            << "not strictly ascending";
        for (auto m : mechs)
            EXPECT_NE(std::find(offered.begin(), offered.end(), m), offered.end()) << "not offered: 0x" << std::hex << m;
        for (auto m : c.required)
            EXPECT_NE(std::find(mechs.begin(), mechs.end(), m), mechs.end()) << "missing 0x" << std::hex << m;
        for (auto m : c.forbidden)
            EXPECT_EQ(std::find(mechs.begin(), mechs.end(), m), mechs.end()) << "listed 0x" << std::hex << m;
        for (auto type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1})
            EXPECT_EQ(get(h, c.key, type).first, CKR_ATTRIBUTE_SENSITIVE) << "type 0x" << std::hex << type;
    }
    // A certificate whose container holds a private key is a user certificate.
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    for (auto cert : find(h, {{CKA_CLASS, &cert_class, sizeof cert_class}}))
        EXPECT_EQ(get_ulong(h, cert, CKA_CERTIFICATE_CATEGORY), 1u);
}

} // namespace
} // namespace og::p11test
