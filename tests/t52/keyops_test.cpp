// T52Card private-key operations over simulated 2.7-generation cards: the commands of the PKI
// and the PIV road on the journal, and signatures and decryptions checked with the openssl
// command line against the key's certificate.

#include "support/openssl.h"
#include "t52/t52_cred_fixture.h"

namespace og::test {
namespace {

using O = T52Card::Object;

const Bytes PKI_APPLET{0xA0, 0x00, 0x00, 0x00, 0x79, 0x03, 0x01};
const Bytes KEY_A_OID{0x01, 0x01};
const Bytes PIV_AUTH_CONTAINER{0xA0, 0x00, 0x00, 0x03, 0x08, 0x01, 0x01};
constexpr int KEY_A_ID = 36;  // the first generic private key

class T52Keys : public T52Cred {
protected:
    static void SetUpTestSuite() {
        ssl = new OpenSSL();
        const auto cert = (cardsim::resolve_fixture("t52").parent_path() / "keys" / "t52-key-a.crt.pem").string();
        ssl->must("x509 -pubkey -noout -in '" + cert + "' -out pub.pem");
    }
    static void TearDownTestSuite() {
        delete ssl;
        ssl = nullptr;
    }
    static inline OpenSSL* ssl = nullptr;

    // The card with key A's record as object discovery makes it, logged in unless asked not to.
    std::pair<std::shared_ptr<RolesT52>, PrivateKey> key_card(const std::string& fixture, bool login = true,
                                                              crypto::Alg alg = crypto::Alg::RSA_2048) {
        auto t = fixture_card(fixture);
        PrivateKey key(std::static_pointer_cast<Token>(t), KEY_A_ID);
        T52Card::ObjectInfo record;
        record.aid = PKI_APPLET;
        record.oid = KEY_A_OID;
        record.alg_info = AlgorithmInfo{alg, alg == crypto::Alg::RSA_2048 ? 256u : 128u, USAGE_ANY, 0};
        t->object_infos.emplace(key, record);
        if (fixture == "t52-piv") t->piv_ep_mapping.emplace(KEY_A_OID, PIV_AUTH_CONTAINER);
        if (login) {
            EXPECT_TRUE(t->_authenticate(role(t, O::APPLICATION_PIN), pin("1234")));
        }
        clear_journal();
        return {t, key};
    }

    static CryptoParams pkcs1_sha256() {
        CryptoParams p;
        p.padding = crypto::Padding::RSASSA_PKCS_15;
        p.hash = crypto::Hash::SHA_256;
        return p;
    }
    static bool openssl_verifies(const Bytes& data, const Bytes& signature) {
        ssl->write("data", data);
        ssl->write("sig", signature);
        return ssl->run("dgst -sha256 -verify pub.pem -signature sig data");
    }
};

TEST_F(T52Keys, PkiRoadSignature) {
    auto [t, key] = key_card("t52");
    const Bytes data = txt("a message signed on the PKI road");
    auto sig = key.sign(pkcs1_sha256(), data);
    ASSERT_TRUE(sig);
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0], "00a4040007" + hex(PKI_APPLET) + "00");
    EXPECT_EQ(cmds[1], "00a40200020101" "00");
    EXPECT_EQ(cmds[2].substr(0, 10), "00428000fa");
    EXPECT_EQ(cmds[2].size(), (5u + 250u + 1u) * 2);
    EXPECT_EQ(cmds[3].substr(0, 10), "0042000006");
    EXPECT_EQ(cmds[3].size(), (5u + 6u + 1u) * 2);
    EXPECT_TRUE(openssl_verifies(data, *sig));
}

TEST_F(T52Keys, PkiRoadDecryptsWhatOpensslEncrypted) {
    auto [t, key] = key_card("t52");
    const Bytes secret = txt("the session key");
    ssl->write("plain", secret);
    ssl->must("pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep -in plain -out ct");
    CryptoParams oaep;
    oaep.padding = crypto::Padding::RSAES_OAEP;
    oaep.hash = crypto::Hash::SHA_1;
    oaep.mgf = crypto::Mgf::MGF1;
    auto plain = key.decrypt(oaep, ssl->read("ct"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, secret);
    for (const auto& l : log.new_lines()) EXPECT_EQ(l.find(hex(secret)), std::string::npos) << l;
}

// A key the PIV end-point shows signs there; a refusal or an unusable answer of the end-point
// sends the operation on to the PKI applet with the same result.
TEST_F(T52Keys, PivRoadAndItsFallbacks) {
    struct Case {
        std::string name;
        std::string fault;  // empty: none
        bool pki;           // whether the PKI applet signs
    };
    const std::vector<Case> cases{
        {"piv", "", false},
        {"6982", R"({"ins": "87", "sw": "6982"})", true},
        {"no 82", R"({"ins": "87", "action": "reply", "answer": "7C00"})", true},
        {"not tlv", R"({"ins": "87", "action": "reply", "answer": "7C05FF"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [t, key] = key_card("t52-piv");
        if (!c.fault.empty()) fault(c.fault);
        const Bytes data = txt("signed through the PIV end-point: " + c.name);
        auto sig = key.sign(pkcs1_sha256(), data);
        ASSERT_TRUE(sig);
        EXPECT_TRUE(openssl_verifies(data, *sig));
        // The login left the PIV end-point selected: no SELECT before GENERAL AUTHENTICATE.
        const auto cmds = commands();
        EXPECT_EQ(cmds.front().substr(0, 8), "1087079a");
        // GENERAL AUTHENTICATE 07 9A, command-chained over its 256 input bytes.
        EXPECT_EQ(sent("1087079a").size(), 1u);
        EXPECT_EQ(sent("0087079a").size(), 1u);
        EXPECT_EQ(sent("0042").size(), c.pki ? 2u : 0u);
    }
}

TEST_F(T52Keys, RefusalsTable) {
    struct Case {
        std::string name;
        bool login;
        crypto::Alg alg;
        size_t length;
        Error::Code code;
        bool sends;
    };
    const std::vector<Case> cases{
        {"no login", false, crypto::Alg::RSA_2048, 256, Error::Code::ACCESS_DENIED, true},
        {"255 bytes", true, crypto::Alg::RSA_2048, 255, Error::Code::INVALID_DATA, false},
        {"257 bytes", true, crypto::Alg::RSA_2048, 257, Error::Code::INVALID_DATA, false},
        {"rsa 1024", true, crypto::Alg::RSA_1024, 255, Error::Code::UNSUPPORTED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [t, key] = key_card("t52", c.login, c.alg);
        Bytes block(c.length, 0x00);
        block[1] = 0x01;
        EXPECT_EQ(t->_decrypt(key, CryptoParams{}, block).code(), c.code);
        EXPECT_EQ(t->_sign(key, CryptoParams{}, block).code(), c.code);
        EXPECT_EQ(!commands().empty(), c.sends);
    }
    // A key without record is not found, with nothing sent.
    auto [t, key] = key_card("t52");
    PrivateKey unknown(std::static_pointer_cast<Token>(t), KEY_A_ID + 1);
    t->object_infos.emplace(unknown, T52Card::ObjectInfo{});
    t->object_infos.erase(unknown);
    EXPECT_EQ(t->_decrypt(unknown, CryptoParams{}, Bytes(256, 0)).code(), Error::Code::UNSUPPORTED);
    EXPECT_TRUE(commands().empty());
}

} // namespace
} // namespace og::test
