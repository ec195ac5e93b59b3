// Key-pair generation, certificate and private-key import and object destruction
// through the entry points, on a fake card with key containers: which container is
// used, the permission step, the container label from CKA_ID, and the template answers.

#include <gtest/gtest.h>

#include "p11/p11app.h"
#include "p11/p11slot.h"
#include "p11/pkcs11.h"
#include "support/bytes.h"
#include "support/fake_card.h"
#include "support/openssl.h"

namespace og::p11test {
namespace {

using crypto::Alg;
using test::bytes_of;
using Type = Object::Type;

constexpr int USER = 1;

// Generation and import add a public and a private key (or a certificate) to the
// container, replacing what it held; destruction removes the object.
class KeyCard : public FakeCard {
public:
    std::vector<AlgorithmInfo> generated;
    std::optional<Error> label_failure;
    int next_id = 100;

    // The card makes the two kinds of key the module generates by default.
    KeyCard() {
        for (auto [alg, size] : {std::pair{Alg::RSA_2048, uint64_t{256}}, std::pair{Alg::ECC_P256, uint64_t{32}}}) {
            Mechanism m;
            m.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
            m.params.padding = crypto::Padding::NO_PADDING;
            m.native = true;
            info_value.mechanisms.insert(m);
        }
    }

    Ret<KeyPair> _generate_keypair(const Slot& slot, AlgorithmInfo alg) override {
        generated.push_back(alg);
        return fill(slot.id(), alg, bytes_of("generated public key " + std::to_string(next_id)));
    }
    Ret<KeyPair> _import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) override {
        return fill(slot.id(), pair.algorithm, pair.public_key);
    }
    Ret<Certificate> _import_certificate(const Slot& slot, const Bytes& der) override {
        clear(slot.id(), Type::CERTIFICATE);
        int id = next_id++;
        put(id, Type::CERTIFICATE, label_of(slot.id()), der, slot.id());
        return Certificate(weak_from_this(), id);
    }
    Ret<void> _destroy(ObjectVariant& v) override {
        objs.erase(std::visit([](const auto& o) { return o.id(); }, v));
        return {};
    }
    Ret<void> _set_label(ObjectVariant& v, const std::string& label) override {
        if (label_failure) return *label_failure;
        return FakeCard::_set_label(v, label);
    }
    // The kinds of object in a container, in id order.
    std::vector<Type> in(int container) const {
        std::vector<Type> out;
        for (const auto& [id, o] : objs)
            if (o.container == container) out.push_back(o.type);
        return out;
    }

private:
    std::string label_of(int container) { return objs.at(container).label; }
    void clear(int container, std::optional<Type> only = std::nullopt) {
        std::erase_if(objs, [&](const auto& kv) {
            return kv.second.container == container && (!only || kv.second.type == *only);
        });
    }
    KeyPair fill(int container, AlgorithmInfo alg, const Bytes& pub) {
        clear(container);  // a new key replaces the old key, its certificate included
        int pub_id = next_id++, priv_id = next_id++;
        put(pub_id, Type::PUBLIC_KEY, label_of(container), pub, container, alg);
        put(priv_id, Type::PRIVATE_KEY, label_of(container), std::nullopt, container, alg);
        return KeyPair{PublicKey(weak_from_this(), pub_id), PrivateKey(weak_from_this(), priv_id)};
    }
};

class KeyCreation : public test::OpenSSLSuite {
protected:
    static void SetUpTestSuite() {
        OpenSSLSuite::SetUpTestSuite();
        ssl->rsa_key("rsa", 2048);
        ssl->rsa_key("rsa2", 2048);
        ssl->certificate("rsa", "rsa", "");
    }
    void SetUp() override {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        card = std::make_shared<KeyCard>();
        card->info_value.label = "keys";
        card->info_value.lifeCycle = LifeCycle::PERSONALIZED;
        card->put(USER, Type::ROLE, "User PIN");
        card->default_role = USER;
        // Containers: 10 occupied (label "4b30"), 20 and 30 empty; the user may do everything.
        card->put(10, Type::SLOT, "4b30");
        card->put(20, Type::SLOT, "empty-a");
        card->put(30, Type::SLOT, "empty-b");
        card->put(11, Type::PUBLIC_KEY, "4b30", ssl->read("rsa.pub.der"), 10, {Alg::RSA_2048, 256, USAGE_ANY, 0});
        card->put(12, Type::PRIVATE_KEY, "4b30", std::nullopt, 10, {Alg::RSA_2048, 256, USAGE_ANY, 0});
        for (int c : {10, 20, 30})
            for (auto a : {Slot::Action::GENERATE_KEYPAIR, Slot::Action::IMPORT_KEYPAIR, Slot::Action::IMPORT_CERTIFICATE})
                card->slot_permissions[c][a] = {USER};
        slot = p11::app_instance()->add_token_slot(card);
        s = open();
        ASSERT_EQ(login(CKU_USER), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    CK_SESSION_HANDLE open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_RV login(CK_USER_TYPE u) {
        std::string pin = "1234";
        return C_Login(s, u, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    // The token object id behind a handle.
    int id_of(CK_OBJECT_HANDLE h) {
        auto o = p11::app_instance()->slot(slot)->object(h);
        return o && o->object() ? as_Object(*o->object()).id() : 0;
    }
    CK_RV generate(CK_MECHANISM_TYPE mech, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv,
                   CK_OBJECT_HANDLE* hpub = nullptr, CK_OBJECT_HANDLE* hpriv = nullptr,
                   CK_SESSION_HANDLE session = 0) {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        CK_ATTRIBUTE dummy{CKA_TOKEN, nullptr, 0};
        CK_RV rv = C_GenerateKeyPair(session ? session : s, &m, pub.empty() ? &dummy : pub.data(), pub.size(),
                                     priv.empty() ? &dummy : priv.data(), priv.size(), &a, &b);
        if (hpub) *hpub = a;
        if (hpriv) *hpriv = b;
        return rv;
    }
    CK_RV create(std::vector<CK_ATTRIBUTE> tpl, CK_OBJECT_HANDLE* h, CK_SESSION_HANDLE session = 0) {
        return C_CreateObject(session ? session : s, tpl.data(), tpl.size(), h);
    }

    std::shared_ptr<KeyCard> card;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
};

TEST_F(KeyCreation, GenerationChoosesTheContainer) {
    char new_id[] = "4b32", old_id[] = "4b30";
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // A CKA_ID that no container carries: the first empty container, labelled with it.
    ASSERT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_ID, new_id, 4}}, {}, &pub, &priv), CKR_OK);
    EXPECT_EQ(card->objs.at(20).label, "4b32");
    EXPECT_EQ(card->in(20), (std::vector<Type>{Type::PUBLIC_KEY, Type::PRIVATE_KEY}));
    EXPECT_EQ(id_of(pub), 100) << "the public key's handle first";
    EXPECT_EQ(id_of(priv), 101);
    ASSERT_EQ(card->generated.size(), 1u);
    EXPECT_EQ(card->generated[0].alg, Alg::RSA_2048) << "RSA 2048 by default";

    // A CKA_ID naming an occupied container re-keys it.
    ASSERT_EQ(generate(CKM_EC_KEY_PAIR_GEN, {{CKA_ID, old_id, 4}}, {}, &pub, &priv), CKR_OK);
    EXPECT_EQ(card->in(10), (std::vector<Type>{Type::PUBLIC_KEY, Type::PRIVATE_KEY}));
    EXPECT_EQ(card->generated[1].alg, Alg::ECC_P256) << "P-256 by default";
    EXPECT_EQ(id_of(priv), 103);
    EXPECT_EQ(id_of(12), 0) << "the old key's handle is gone";

    // A CKA_ID in the private template only names nothing.
    ASSERT_EQ(generate(CKM_EC_KEY_PAIR_GEN, {}, {{CKA_ID, new_id, 4}}, &pub, &priv), CKR_OK);
    EXPECT_EQ(card->objs.at(30).label, "empty-b") << "the last empty container, unlabelled";
    // None left.
    pub = priv = 0;
    EXPECT_EQ(generate(CKM_EC_KEY_PAIR_GEN, {}, {}, &pub, &priv), CKR_DEVICE_MEMORY);
    EXPECT_EQ(pub + priv, 0u) << "nothing written on failure";
}

TEST_F(KeyCreation, PermissionLabelAndDestroy) {
    char id[] = "4b32";
    // The current role must be allowed: a public session and a user without the right.
    ASSERT_EQ(C_Logout(s), CKR_OK);
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}), CKR_USER_NOT_LOGGED_IN) << "PUBLIC";
    ASSERT_EQ(login(CKU_USER), CKR_OK);
    // Empty containers that only another role may fill: the user lacks the right.
    constexpr int ADMIN = 2;
    card->put(ADMIN, Type::ROLE, "Administrator");
    card->slot_permissions[20] = {{Slot::Action::GENERATE_KEYPAIR, {ADMIN}}};
    card->slot_permissions[30] = {{Slot::Action::GENERATE_KEYPAIR, {ADMIN}}};
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}), CKR_USER_NOT_LOGGED_IN) << "USER without the right";
    // Empty containers that no role may fill are no room for a key: the card is full.
    card->slot_permissions[20].clear();
    card->slot_permissions[30].clear();
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}), CKR_DEVICE_MEMORY) << "no container takes the key";
    card->slot_permissions[30][Slot::Action::GENERATE_KEYPAIR] = {USER};

    // A label that cannot be set: its CK_RV, no handle; the new objects are listed anyway.
    card->label_failure = Error(Error::Code::ACCESS_DENIED, "read-only label");
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_ID, id, 4}}, {}, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(pub + priv, 0u);
    EXPECT_EQ(card->in(30), (std::vector<Type>{Type::PUBLIC_KEY, Type::PRIVATE_KEY}));
    CK_OBJECT_HANDLE found[32];
    CK_ULONG n = 0;
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE by_class{CKA_CLASS, &priv_class, sizeof priv_class};
    ASSERT_EQ(C_FindObjectsInit(s, &by_class, 1), CKR_OK);
    ASSERT_EQ(C_FindObjects(s, found, 32, &n), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(n, 2u) << "the old and the new private key";

    // Destroy twice; read-only sessions are refused before anything is read.
    const CK_OBJECT_HANDLE victim = found[n - 1];
    EXPECT_EQ(C_DestroyObject(s, victim), CKR_OK);
    EXPECT_EQ(C_DestroyObject(s, victim), CKR_OBJECT_HANDLE_INVALID);
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    EXPECT_EQ(C_DestroyObject(ro, found[0]), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {}, nullptr, nullptr, ro), CKR_SESSION_READ_ONLY);
    CK_ATTRIBUTE no_value{CKA_CLASS, nullptr, CK_UNAVAILABLE_INFORMATION};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(create({no_value}, &h, ro), CKR_SESSION_READ_ONLY) << "the template is never read";
}

TEST_F(KeyCreation, ImportsJoinTheirContainer) {
    // A certificate without CKA_ID joins the container of its public key.
    CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    Bytes der = ssl->read("rsa.crt.der");
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(create({{CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_VALUE, der.data(), der.size()}}, &h), CKR_OK);
    EXPECT_EQ(card->objs.at(id_of(h)).container, 10);

    // A private key with a new CKA_ID: the first empty container, labelled; the handle is the private key's.
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CryptoPP::InvertibleRSAFunction key;
    {
        Bytes pkcs8 = ssl->read("rsa2.der");
        CryptoPP::StringSource src(pkcs8.data(), pkcs8.size(), true);
        key.BERDecode(src);
    }
    auto bytes = [](const CryptoPP::Integer& i) {
        Bytes b(i.MinEncodedSize());
        i.Encode(b.data(), b.size());
        return b;
    };
    Bytes n = bytes(key.GetModulus()), e = bytes(key.GetPublicExponent()), d = bytes(key.GetPrivateExponent());
    char id[] = "4b31";
    std::vector<CK_ATTRIBUTE> tpl = {{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_ID, id, 4},
                                     {CKA_MODULUS, n.data(), n.size()},
                                     {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                     {CKA_PRIVATE_EXPONENT, d.data(), d.size()}};
    ASSERT_EQ(create(tpl, &h), CKR_OK);
    EXPECT_EQ(card->objs.at(id_of(h)).type, Type::PRIVATE_KEY);
    EXPECT_EQ(card->objs.at(id_of(h)).container, 20);
    EXPECT_EQ(card->objs.at(20).label, "4b31");
    EXPECT_EQ(card->objs.at(id_of(h) - 1).contents, ssl->read("rsa2.pub.der")) << "the pair's SubjectPublicKeyInfo";
    // Without CKA_ID (or with one no container carries) the key goes where its public key is.
    tpl[2] = {CKA_ID, const_cast<char*>("none"), 4};
    EXPECT_EQ(create(tpl, &h), CKR_OK);
    EXPECT_EQ(card->objs.at(id_of(h)).container, 20);
    EXPECT_EQ(card->objs.at(20).label, "none") << "and labels it";
}

TEST_F(KeyCreation, TemplateAnswers) {
    CK_OBJECT_HANDLE h = 0;
    CK_OBJECT_CLASS data_class = CKO_DATA, cert_class = CKO_CERTIFICATE, priv_class = CKO_PRIVATE_KEY,
                    pub_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE des3 = CKK_DES3, rsa = CKK_RSA, ec = CKK_EC;
    Bytes junk = bytes_of("not a certificate at all");
    Bytes n(256, 0xC5);
    struct Case {
        std::string what;
        std::vector<CK_ATTRIBUTE> tpl;
        CK_RV expected;
    } cases[] = {
        {"no class", {{CKA_KEY_TYPE, &rsa, sizeof rsa}}, CKR_TEMPLATE_INCOMPLETE},
        {"a data object", {{CKA_CLASS, &data_class, sizeof data_class}}, CKR_FUNCTION_FAILED},
        {"a certificate of random bytes",
         {{CKA_CLASS, &cert_class, sizeof cert_class}, {CKA_VALUE, junk.data(), junk.size()}},
         CKR_TEMPLATE_INCONSISTENT},
        {"a DES3 private key", {{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_KEY_TYPE, &des3, sizeof des3}},
         CKR_FUNCTION_FAILED},
        {"RSA without private exponent",
         {{CKA_CLASS, &priv_class, sizeof priv_class}, {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_MODULUS, n.data(), n.size()}},
         CKR_TEMPLATE_INCOMPLETE},
    };
    for (const auto& c : cases) EXPECT_EQ(create(c.tpl, &h), c.expected) << c.what;
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(generate(CKM_DSA_KEY_PAIR_GEN, {}, {}), CKR_MECHANISM_INVALID);
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_KEY_TYPE, &ec, sizeof ec}}, {}), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(generate(CKM_RSA_PKCS_KEY_PAIR_GEN, {}, {{CKA_CLASS, &pub_class, sizeof pub_class}}),
              CKR_TEMPLATE_INCONSISTENT);
    EXPECT_TRUE(card->generated.empty());
}

} // namespace
} // namespace og::p11test
