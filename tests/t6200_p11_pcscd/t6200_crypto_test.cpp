// Signing, decryption, key creation and PIN administration on simulated T6200 cards with
// pkcs11-tool through the production module, every result checked by openssl; each check
// that changes the card starts from a fresh simulator of its fixture.

#include <filesystem>

#include "support/p11_module.h"
#include "t6200_card.h"

namespace og::p11test {
namespace {

const std::string XAUTH_KEY = "SYMMETRIC_KEY:000102030405060708090A0B0C0D0E0F";

class T6200Crypto : public T6200Card {
protected:
    void SetUp() override {
        start_card("t6200");
        ssl.must("rand -out data.bin 1000");
        ssl.must("dgst -sha256 -binary -out data.sha256 data.bin");
    }
    std::string p(const std::string& name) const { return ssl.path(name); }
    // pkcs11-tool's signature of the data (or of its digest) with the key of that id.
    test::CommandRun sign(const std::string& id, const std::string& mech, const std::string& in,
                          const std::string& out, const std::string& extra = "") const {
        std::filesystem::remove(p(out));
        return tool_run("--login --pin " + USER_PIN + " --sign --id " + id + " -m " + mech + " " + extra +
                        " --input-file " + p(in) + " --output-file " + p(out));
    }
    // pkcs11-tool's own verdict on a signature file.
    bool tool_verifies(const std::string& id, const std::string& mech, const std::string& in, const std::string& sig,
                       const std::string& extra = "") const {
        const auto out = tool("--verify --id " + id + " -m " + mech + " " + extra + " --input-file " + p(in) +
                              " --signature-file " + p(sig));
        return has(out, "Signature is valid");
    }
    // The CKA_ID of the container that holds that fixture certificate.
    std::string id_of_cert(const std::string& name) {
        ssl.must("x509 -in " + fixture_file("keys/" + name + ".crt.pem") + " -outform DER -out " + name + ".der");
        const Bytes der = ssl.read(name + ".der");
        for (const auto& o : parse_objects(tool("--list-objects"))) {
            if (!o.is("Certificate Object")) continue;
            std::filesystem::remove(p("c.out"));
            tool("--read-object --type cert --id " + o.field("ID") + " --output-file " + p("c.out"));
            if (std::filesystem::exists(p("c.out")) && ssl.read("c.out") == der) return o.field("ID");
        }
        return "";
    }
    // The public key of an id as pkcs11-tool reads it back, as PEM for openssl. This
    // pkcs11-tool does not always rebuild EC keys under OpenSSL 3: a P-256 key is then
    // built from the point and curve it lists.
    std::string read_pubkey(const std::string& id, const std::string& name) {
        std::filesystem::remove(p(name + ".der"));
        tool("--read-object --type pubkey --id " + id + " --output-file " + p(name + ".der"));
        if (ssl.run("pkey -pubin -inform DER -in " + name + ".der -out " + name + ".pem")) return name + ".pem";
        for (const auto& o : objects_logged_in()) {
            const std::string point = o.field("EC_POINT");
            if (!o.is("Public Key Object") || o.field("ID") != id || point.rfind("044104", 0) != 0) continue;
            if (o.field("EC_PARAMS") != "06082a8648ce3d030107") return "";
            ssl.write(name + ".der", test::unhex("3059301306072a8648ce3d020106082a8648ce3d030107034200" + point.substr(4)));
            if (ssl.run("pkey -pubin -inform DER -in " + name + ".der -out " + name + ".pem")) return name + ".pem";
        }
        return "";
    }
    void with_byte_changed(const std::string& from, const std::string& to) {
        Bytes b = ssl.read(from);
        b[b.size() / 2] ^= 0x01;
        ssl.write(to, b);
    }
};

TEST_F(T6200Crypto, SignaturesThatOpensslVerifies) {
    const std::string rsa = id_of_cert("piv-auth-9a"), ec = id_of_cert("signature-9c");
    ASSERT_FALSE(rsa.empty());
    ASSERT_FALSE(ec.empty());
    const std::string rsa_pub = fixture_pubkey("piv-auth-9a"), ec_pub = fixture_pubkey("signature-9c");
    // pkcs11-tool takes the hash from the mechanism; MGF1 over it and a 32-byte salt.
    const std::string pss = "--mgf MGF1-SHA256 --salt-len 32";
    struct Row {
        std::string id, mech, in, extra, pub, openssl_opts;
    } rows[] = {
        {rsa, "SHA256-RSA-PKCS", "data.bin", "", rsa_pub, ""},
        {rsa, "SHA256-RSA-PKCS-PSS", "data.bin", pss, rsa_pub,
         "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
        // The P-256 key asks for the PIN at every use: pkcs11-tool logs in for the operation.
        {ec, "ECDSA", "data.sha256", "--signature-format openssl", ec_pub, ""},
        {ec, "ECDSA-SHA256", "data.bin", "--signature-format openssl", ec_pub, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mech);
        const auto run = sign(r.id, r.mech, r.in, "sig.bin", r.extra);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(openssl_verifies(r.pub, "data.bin", "sig.bin", r.openssl_opts));
        // pkcs11-tool's verification through the module: the signature, then one byte changed.
        EXPECT_TRUE(tool_verifies(r.id, r.mech, r.in, "sig.bin", r.extra));
        with_byte_changed("sig.bin", "bad.bin");
        EXPECT_FALSE(tool_verifies(r.id, r.mech, r.in, "bad.bin", r.extra));
    }
}

TEST_F(T6200Crypto, DecryptionGivesThePlaintextBack) {
    ssl.must("pkey -in " + fixture_file("keys/key-mgmt-9d.key.pem") + " -pubout -out km.pub.pem");
    ssl.must("rand -out plain.bin 32");
    // The key-management container, named by its MSCUID.
    const std::string km = test::hex(test::bytes_of("Key Management"));
    bool listed = false;
    for (const auto& o : objects_logged_in())
        listed |= o.is("Private Key Object") && o.field("ID") == km && has(o.field("Usage"), "decrypt");
    ASSERT_TRUE(listed);
    struct Row {
        std::string name, openssl_opts, mech;
    } rows[] = {
        {"OAEP", "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
         "RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256"},
        {"PKCS#1 v1.5", "-pkeyopt rsa_padding_mode:pkcs1", "RSA-PKCS"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ssl.must("pkeyutl -encrypt -pubin -inkey km.pub.pem " + r.openssl_opts + " -in plain.bin -out ct.bin");
        std::filesystem::remove(p("back.bin"));
        const auto out = login("--decrypt --id " + km + " -m " + r.mech + " --input-file " + p("ct.bin") +
                               " --output-file " + p("back.bin"));
        ASSERT_TRUE(std::filesystem::exists(p("back.bin"))) << out;
        EXPECT_EQ(ssl.read("back.bin"), ssl.read("plain.bin")) << out;
    }
}

TEST_F(T6200Crypto, KeyPairGenerationAndRekeying) {
    struct Row {
        std::string type, id, mech, in, extra;
    } rows[] = {
        {"rsa:2048", "4b32", "SHA256-RSA-PKCS", "data.bin", ""},
        {"EC:prime256v1", "4b33", "ECDSA", "data.sha256", "--signature-format openssl"},
        // Again into the same container: the new key replaces the old one.
        {"rsa:2048", "4b32", "SHA256-RSA-PKCS", "data.bin", ""},
    };
    std::string first_rsa_pub;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type + " " + r.id);
        const auto out = login("--keypairgen --key-type " + r.type + " --id " + r.id);
        ASSERT_TRUE(has(out, "Key pair generated")) << out;
        const auto objs = objects_logged_in();
        size_t priv = 0, pub = 0, cert = 0;
        for (const auto& o : objs) {
            if (o.field("ID") != r.id) continue;
            priv += o.is("Private Key Object");
            pub += o.is("Public Key Object");
            cert += o.is("Certificate Object");
        }
        EXPECT_EQ(priv, 1u);
        EXPECT_EQ(pub, 1u);
        EXPECT_EQ(cert, 0u) << "no stale certificate of an earlier key";
        const std::string pub_pem = read_pubkey(r.id, "gen" + r.id);
        ASSERT_FALSE(pub_pem.empty());
        if (r.id == "4b32") {
            const Bytes now = ssl.read(pub_pem);
            if (first_rsa_pub.empty())
                first_rsa_pub = std::string(now.begin(), now.end());
            else
                EXPECT_NE(first_rsa_pub, std::string(now.begin(), now.end())) << "a new key";
        }
        const auto s = sign(r.id, r.mech, r.in, "gsig.bin", r.extra);
        ASSERT_EQ(s.status, 0) << s.out;
        EXPECT_TRUE(openssl_verifies(pub_pem, "data.bin", "gsig.bin"));
    }
}

// A key pair generated into the container of 9A (which holds a certificate) and into a new
// one, then a certificate for the new key: the process that made them and a new one list the
// same objects (ids, labels, values), 9A's old certificate is gone, and openssl verifies the
// new key's signature with the public key shown.
TEST_F(T6200Crypto, NewKeysAndCertificatesListAlikeInTheSameAndANewProcess) {
    const std::string occupied = id_of_cert("piv-auth-9a");
    ASSERT_FALSE(occupied.empty());
    const std::string pin = "login=" + USER_PIN;
    for (const std::string& id : {occupied, std::string("4b34")}) {
        SCOPED_TRACE(id);
        const auto same = test::probe_objects(reg.env(), pin + " keygen=rsa2048:" + id);
        ASSERT_EQ(same.run.status, 0) << same.run.out;
        EXPECT_EQ(same.objects, test::probe_objects(reg.env(), pin).objects);
        for (const auto& o : objects_logged_in()) EXPECT_FALSE(o.is("Certificate Object") && o.field("ID") == id);
        const std::string pub_pem = read_pubkey(id, "new" + id);
        ASSERT_FALSE(pub_pem.empty());
        const auto s = sign(id, "SHA256-RSA-PKCS", "data.bin", "nsig.bin");
        ASSERT_EQ(s.status, 0) << s.out;
        EXPECT_TRUE(openssl_verifies(pub_pem, "data.bin", "nsig.bin"));
    }
    const std::string pub_pem = read_pubkey(occupied, "again");
    ssl.rsa_key("signer", 2048);
    ssl.must("x509 -new -subj /CN=NewKey9A -key signer.pem -force_pubkey " + pub_pem + " -days 1 -outform DER -out new9a.der");
    const auto same = test::probe_objects(reg.env(), pin + " cert=" + p("new9a.der") + ":" + occupied);
    ASSERT_EQ(same.run.status, 0) << same.run.out;
    EXPECT_EQ(same.objects, test::probe_objects(reg.env(), pin).objects);
    EXPECT_TRUE(has(login("-O"), "CN=NewKey9A"));
}

TEST_F(T6200Crypto, ImportedKeyAndCertificateShareOneContainer) {
    ssl.rsa_key("imp", 2048);
    ssl.certificate("imp", "imp", "");
    const auto key_out = login("--write-object " + p("imp.der") + " --type privkey --id 4b31");
    ASSERT_FALSE(has(key_out, "error")) << key_out;
    const auto cert_out = login("--write-object " + p("imp.crt.der") + " --type cert --id 4b31");
    ASSERT_FALSE(has(cert_out, "error")) << cert_out;
    size_t in_container = 0;
    for (const auto& o : objects_logged_in()) in_container += o.field("ID") == "4b31";
    EXPECT_EQ(in_container, 3u) << "certificate, public and private key";
    ssl.must("x509 -inform DER -in imp.crt.der -pubkey -noout -out imp.crt.pub.pem");
    const auto s = sign("4b31", "SHA256-RSA-PKCS", "data.bin", "isig.bin");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_TRUE(openssl_verifies("imp.crt.pub.pem", "data.bin", "isig.bin"));
    // The public half of the key file itself, not only the certificate made from it.
    ssl.must("pkey -in imp.pem -pubout -out imp.pub.pem");
    EXPECT_TRUE(openssl_verifies("imp.pub.pem", "data.bin", "isig.bin"));
}

TEST_F(T6200Crypto, ChangePinThenUnblockWithThePuk) {
    auto out = login("--change-pin --new-pin 24681357");
    ASSERT_FALSE(has(out, "error")) << out;
    EXPECT_TRUE(has(login("--list-objects", "24681357"), "Private Key Object"));
    EXPECT_TRUE(has(login("--list-objects"), "CKR_PIN_INCORRECT"));
    // Run down to locked.
    for (int i = 0; i < 3; ++i) login("--list-objects", "00000000");
    EXPECT_TRUE(has(tool("--list-token-slots"), "user PIN locked"));

    const std::string unblock = std::string(OG_BUILD_DIR) + "/og_p11_unblock " + MODULE + " 0 ";
    // A wrong PUK leaves the PIN blocked.
    auto wrong = test::run_command(reg.env() + " " + unblock + "11223344 87654321");
    EXPECT_TRUE(has(wrong.out, "unblock rv=0xa0")) << wrong.out;  // CKR_PIN_INCORRECT
    EXPECT_TRUE(has(tool("--list-token-slots"), "user PIN locked"));
    auto right = test::run_command(reg.env() + " " + unblock + "11223344 " + PUK);
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_FALSE(has(tool("--list-token-slots"), "user PIN locked"));
    EXPECT_TRUE(has(login("--list-objects", "11223344"), "Private Key Object"));
}

TEST_F(T6200Crypto, InitialisingAFactoryCard) {
    start_card("t6200-factory", "token state");
    auto tokens = tool("--list-token-slots");
    EXPECT_FALSE(has(tokens, "token initialized")) << tokens;
    auto out = tool("--init-token --label demo --so-pin " + XAUTH_KEY);
    ASSERT_TRUE(has(out, "Token successfully initialized")) << out;
    // Every pkcs11-tool run is a later process: the label reaches it through this host's store.
    tokens = tool("--list-token-slots");
    EXPECT_TRUE(has(tokens, "token label        : demo")) << tokens;
    EXPECT_TRUE(has(tokens, "token initialized")) << tokens;
    EXPECT_FALSE(has(tokens, "PIN initialized")) << tokens;
    out = tool("--login --login-type so --so-pin " + XAUTH_KEY + " --init-pin --new-pin 123456");
    EXPECT_TRUE(has(out, "User PIN successfully initialized")) << out;
    tokens = tool("--list-token-slots");
    EXPECT_TRUE(has(tokens, "token label        : demo")) << tokens;
    EXPECT_TRUE(has(tokens, "token initialized")) << tokens;
    EXPECT_TRUE(has(tokens, "PIN initialized")) << tokens;
    // The new PIN logs in; a key made on the fresh card signs, and openssl checks it with the
    // public key read back.
    EXPECT_FALSE(has(login("--list-objects"), "C_Login failed")) << "the new PIN logs in";
    out = login("--keypairgen --key-type rsa:2048 --id 4b40");
    ASSERT_TRUE(has(out, "Key pair generated")) << out;
    const std::string pub = read_pubkey("4b40", "init4b40");
    ASSERT_FALSE(pub.empty());
    const auto s = sign("4b40", "SHA256-RSA-PKCS", "data.bin", "init.sig");
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_TRUE(openssl_verifies(pub, "data.bin", "init.sig"));
}

// The module that initialised the card shows the given label at once, reloads of the card included.
TEST_F(T6200Crypto, TheInitialisingModuleShowsTheGivenLabel) {
    start_card("t6200-factory", "token state");
    reg.apply();
    ASSERT_NE(module_handle(), nullptr) << dlerror();
    CK_FUNCTION_LIST* f = functions();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    std::string so = XAUTH_KEY;
    std::string label = "demo";
    label.resize(32, ' ');
    const CK_RV rv = f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(label.data()));
    CK_TOKEN_INFO ti{};
    const CK_RV info_rv = f->C_GetTokenInfo(0, &ti);
    f->C_Finalize(nullptr);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(info_rv, CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ti.label), sizeof ti.label), label);
    EXPECT_TRUE(ti.flags & CKF_TOKEN_INITIALIZED);
}

} // namespace
} // namespace og::p11test
