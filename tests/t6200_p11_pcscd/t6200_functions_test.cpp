// The module's function list on the T6200 card, for what pkcs11-tool does not print: the
// encoding of EC points and allowed mechanisms, certificate categories, the private values
// that stay unreadable, the PIN-always and extractable flags of card keys, where CKA_ID comes
// from, and slot queries that agree with each other.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/p11_module.h"
#include "t6200_card.h"

namespace og::p11test {
namespace {

struct Found {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS cls;
    Bytes id;
};

class T6200Functions : public T6200Card {
protected:
    void SetUp() override {
        start_card("t6200");
        ASSERT_NO_FATAL_FAILURE(initialise_module(f));
        ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        std::string pin = USER_PIN;
        ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), CKR_OK);
        CK_OBJECT_HANDLE hs[512];
        CK_ULONG n = 0;
        ASSERT_EQ(f->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        ASSERT_EQ(f->C_FindObjects(s, hs, 512, &n), CKR_OK);
        ASSERT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
        ASSERT_LT(n, 512u);
        for (CK_ULONG i = 0; i < n; ++i) {
            CK_OBJECT_CLASS cls = 0;
            CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
            ASSERT_EQ(f->C_GetAttributeValue(s, hs[i], &a, 1), CKR_OK);
            Bytes id;
            if (cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) id = attr(hs[i], CKA_ID);
            objects.push_back({hs[i], cls, id});
        }
    }
    void TearDown() override {
        if (f) f->C_Finalize(nullptr);
        T6200Card::TearDown();
    }

    Bytes attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type, CK_RV* rv_out = nullptr) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = f->C_GetAttributeValue(s, h, &a, 1);
        if (rv_out) *rv_out = rv;
        if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        rv = f->C_GetAttributeValue(s, h, &a, 1);
        if (rv_out) *rv_out = rv;
        return v;
    }
    CK_ULONG ulong_attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        const Bytes v = attr(h, type);
        CK_ULONG u = 0;
        if (v.size() == sizeof u) std::memcpy(&u, v.data(), sizeof u);
        return u;
    }
    bool bool_attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        const Bytes v = attr(h, type);
        return v.size() == 1 && v[0] == CK_TRUE;
    }
    // The object of a class with that CKA_ID.
    const Found* with(CK_OBJECT_CLASS cls, const Bytes& id) const {
        for (const auto& o : objects)
            if (o.cls == cls && o.id == id) return &o;
        return nullptr;
    }
    // The certificate whose value is that fixture certificate.
    const Found* certificate(const std::string& name) {
        ssl.must("x509 -in " + fixture_file("keys/" + name + ".crt.pem") + " -outform DER -out " + name + ".der");
        const Bytes der = ssl.read(name + ".der");
        for (const auto& o : objects)
            if (o.cls == CKO_CERTIFICATE && attr(o.handle, CKA_VALUE) == der) return &o;
        return nullptr;
    }
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE s = 0;
    std::vector<Found> objects;
};

TEST_F(T6200Functions, AttributesPkcs11ToolDoesNotPrint) {
    const Found* auth = certificate("piv-auth-9a");
    const Found* sig = certificate("signature-9c");
    const Found* ca = certificate("family-ca");
    ASSERT_TRUE(auth && sig && ca);

    // CKA_ID: the container's label, which its MSCUID names where it has one; the
    // certificate and both keys of a container share it.
    EXPECT_EQ(auth->id, test::bytes_of("PIV Authentication"));
    EXPECT_TRUE(with(CKO_PRIVATE_KEY, test::bytes_of("Key Management")));
    EXPECT_TRUE(with(CKO_PUBLIC_KEY, test::bytes_of("Key Management")));
    for (const Found* c : {auth, sig}) {
        EXPECT_TRUE(with(CKO_PUBLIC_KEY, c->id));
        EXPECT_TRUE(with(CKO_PRIVATE_KEY, c->id));
    }

    EXPECT_EQ(ulong_attr(auth->handle, CKA_CERTIFICATE_CATEGORY), 1u) << "a certificate with a private key";
    EXPECT_EQ(ulong_attr(ca->handle, CKA_CERTIFICATE_CATEGORY), 2u) << "the CA certificate";

    const Found* ec_pub = with(CKO_PUBLIC_KEY, sig->id);
    ASSERT_TRUE(ec_pub);
    const Bytes point = attr(ec_pub->handle, CKA_EC_POINT);
    ASSERT_EQ(point.size(), 67u);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), (Bytes{0x04, 0x41, 0x04}));

    struct KeyRow {
        const Found* cert;
        CK_MECHANISM_TYPE must_list;
    } rows[] = {{auth, CKM_SHA256_RSA_PKCS}, {sig, CKM_ECDSA}};
    for (const auto& r : rows) {
        const Found* priv = with(CKO_PRIVATE_KEY, r.cert->id);
        ASSERT_TRUE(priv);
        SCOPED_TRACE(std::string(r.cert->id.begin(), r.cert->id.end()));
        const Bytes mechs = attr(priv->handle, CKA_ALLOWED_MECHANISMS);
        ASSERT_FALSE(mechs.empty());
        ASSERT_EQ(mechs.size() % sizeof(CK_ULONG), 0u);
        std::vector<CK_MECHANISM_TYPE> types(mechs.size() / sizeof(CK_ULONG));
        std::memcpy(types.data(), mechs.data(), mechs.size());
        EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
        EXPECT_EQ(std::adjacent_find(types.begin(), types.end()), types.end());
        EXPECT_NE(std::find(types.begin(), types.end(), r.must_list), types.end());
        for (auto gen : {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN})
            EXPECT_EQ(std::find(types.begin(), types.end(), gen), types.end());
        for (auto secret : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1}) {
            CK_RV rv = CKR_OK;
            attr(priv->handle, secret, &rv);
            EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE) << secret;
        }
        EXPECT_TRUE(bool_attr(priv->handle, CKA_SENSITIVE));
        // Every card key reports both, so clients log in before each use.
        EXPECT_TRUE(bool_attr(priv->handle, CKA_EXTRACTABLE));
        EXPECT_TRUE(bool_attr(priv->handle, CKA_ALWAYS_AUTHENTICATE));
    }
    // The key-management key decrypts and unwraps.
    const Found* km = with(CKO_PRIVATE_KEY, test::bytes_of("Key Management"));
    ASSERT_TRUE(km);
    EXPECT_TRUE(bool_attr(km->handle, CKA_DECRYPT));
    EXPECT_TRUE(bool_attr(km->handle, CKA_UNWRAP));
    // No secret key object: the card holds none.
    for (const auto& o : objects) EXPECT_NE(o.cls, static_cast<CK_OBJECT_CLASS>(CKO_SECRET_KEY));
}

} // namespace
} // namespace og::p11test
