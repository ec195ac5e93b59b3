// pkcs11-tool through the production module and pcscd on a simulated typical 2.7-generation
// card: a signature that openssl verifies, a wrong PIN counted down at the card, a key pair
// generated on the card, a certificate written, a label changed and an object deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/stringutil.h"
#include "support/eventually.h"
#include "support/shell.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/tool_listing.h"

namespace og::test {
namespace {

const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";
const std::string KEYS = OG_SOURCE_DIR "/tools/cardsim/fixtures/keys/";

// The ID (hex) of the first object of a `pkcs11-tool -O` listing whose block holds `marker`;
// empty when there is none.
std::string id_of(const std::string& listing, const std::string& marker) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        if (!line.empty() && line[0] != ' ') blocks.emplace_back();
        if (!blocks.empty()) blocks.back() += line + "\n";
        at = end + 1;
    }
    for (const auto& b : blocks) {
        if (b.find(marker) == std::string::npos) continue;
        const size_t id = b.find("ID:");
        if (id == std::string::npos) return {};
        const size_t from = b.find_first_not_of(' ', id + 3);
        return b.substr(from, b.find('\n', from) - from);
    }
    return {};
}

std::string hex_text(const std::string& s) { return hex_encode(Bytes(s.begin(), s.end())); }

class T52Tool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(eventually([&] { return listing().find("Key A certificate") != std::string::npos; }));
    }
    std::string env() const {
        return "OG_REGISTRY_MACHINE='" + (dir.path() / "machine").string() + "' OG_REGISTRY_USER='" +
               (dir.path() / "user").string() + "'";
    }
    CommandRun tool(const std::string& args) const {
        return run_command(env() + " pkcs11-tool --module " + PRODUCTION + " --slot-index 0 " + args);
    }
    std::string listing() const { return tool("-O").out; }
    std::string file(const std::string& name) const { return (dir.path() / name).string(); }
    void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
    // The status words the card answered to commands that begin with `prefix` (hex).
    std::vector<std::string> answers(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : sim.journal()) {
            if (!e.event.empty()) continue;
            const std::string c = hex_encode(Bytes(e.command.begin(), e.command.end()));
            if (c.rfind(prefix, 0) != 0 || e.response.size() < 2) continue;
            out.push_back(hex_encode(Bytes(e.response.end() - 2, e.response.end())));
        }
        return out;
    }
    bool verifies(const std::string& pub_pem, const std::string& data, const std::string& sig) const {
        auto r = run_command("openssl dgst -sha256 -verify " + pub_pem + " -signature " + sig + " " + data);
        return r.status == 0 && r.out.find("Verified OK") != std::string::npos;
    }

    TempDir dir{"og-t52tool"};
    Simulator sim{"t52-typical", 0};
};

TEST_F(T52Tool, SignsAndOpensslVerifiesAndAWrongPinCountsDown) {
    const std::string objects = listing();
    for (const char* text : {"Private Key Object; RSA", "label:      Key A", "Certificate Object; type = X.509 cert",
                             "label:      Key A certificate", "label:      Key A public key"})
        EXPECT_NE(objects.find(text), std::string::npos) << text << "\n" << objects;

    // The public key to verify with, from the certificate as the token lists it.
    ASSERT_EQ(tool("--read-object --type cert --label 'Key A certificate' -o " + file("a.der")).status, 0);
    ASSERT_EQ(run_command("openssl x509 -inform DER -in " + file("a.der") + " -pubkey -noout > " + file("pub.pem")).status, 0);
    write("data", "signed through pkcs11-tool on a 2.7-generation card\n");
    const std::string key_a = id_of(objects, "label:      Key A\n");
    ASSERT_FALSE(key_a.empty()) << objects;
    auto signed_ = tool("--login --pin 1234 --sign -m SHA256-RSA-PKCS --id " + key_a + " -i " + file("data") + " -o " +
                        file("sig"));
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    EXPECT_TRUE(verifies(file("pub.pem"), file("data"), file("sig")));

    auto wrong = tool("--login --pin 9999 --sign -m SHA256-RSA-PKCS --id " + key_a + " -i " + file("data") + " -o " +
                      file("sig2"));
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.out.find("CKR_PIN_INCORRECT"), std::string::npos) << wrong.out;
    // The card counted the wrong PIN: three tries, then two left (the PIN state query answers 9000).
    const auto verifies_at_card = answers("0020000008");
    EXPECT_NE(std::find(verifies_at_card.begin(), verifies_at_card.end(), "63c2"), verifies_at_card.end());
}

TEST_F(T52Tool, GeneratesAKeyPairWritesACertificateRenamesAndDeletes) {
    // A new pair in the empty key container: the card's public key verifies the card's signature.
    const std::string made = hex_text("Made on card");
    auto generated = tool("--login --pin 1234 --keypairgen --key-type rsa:2048 --id " + made);
    ASSERT_EQ(generated.status, 0) << generated.out;
    ASSERT_EQ(tool("--read-object --type pubkey --id " + made + " -o " + file("gen.der")).status, 0) << listing();
    ASSERT_EQ(run_command("openssl pkey -pubin -inform DER -in " + file("gen.der") + " -out " + file("gen.pem")).status, 0);
    write("data", "signed by a key the card made\n");
    auto signed_ = tool("--login --pin 1234 --sign -m SHA256-RSA-PKCS --id " + made + " -i " + file("data") +
                        " -o " + file("sig"));
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    EXPECT_TRUE(verifies(file("gen.pem"), file("data"), file("sig")));

    // A new CKA_ID renames the key container: both keys answer to it, in a new process too.
    const std::string renamed = hex_text("Renamed on card");
    auto set = tool("--login --pin 1234 --set-id " + renamed + " --type privkey --id " + made);
    ASSERT_EQ(set.status, 0) << set.out;
    EXPECT_EQ(tool("--read-object --type pubkey --id " + renamed + " -o " + file("gen2.der")).status, 0) << listing();
    EXPECT_EQ(run_command("cmp " + file("gen.der") + " " + file("gen2.der")).status, 0);

    // A certificate for key B, which has none: it lands in key B's container (a small one:
    // the container has room for little more than the key's modulus and a short certificate).
    ASSERT_EQ(run_command("openssl req -new -x509 -key " + KEYS + "t52-key-b.key.pem -subj '/CN=B' -days 1 "
                          "-outform DER -out " + file("b.der")).status, 0);
    auto written = tool("--login --pin 1234 --write-object " + file("b.der") + " --type cert");
    ASSERT_EQ(written.status, 0) << written.out;
    const std::string with_cert = listing();
    const std::string cert_b = id_of(with_cert, "DN: CN=B\n");
    ASSERT_FALSE(cert_b.empty()) << with_cert;
    EXPECT_EQ(id_of(with_cert, "label:      Key B\n"), cert_b) << "the certificate is not in key B's container";
    ASSERT_EQ(tool("--read-object --type cert --id " + cert_b + " -o " + file("b.back")).status, 0);
    EXPECT_EQ(run_command("cmp " + file("b.der") + " " + file("b.back")).status, 0);

    // The certificate goes again; key B stays.
    auto deleted = tool("--login --pin 1234 --delete-object --type cert --id " + cert_b);
    ASSERT_EQ(deleted.status, 0) << deleted.out;
    const std::string after = listing();
    EXPECT_EQ(after.find("DN: CN=B\n"), std::string::npos) << after;
    EXPECT_NE(after.find("label:      Key B"), std::string::npos) << after;
}

// A key pair generated into key A's container (which holds a certificate) and into an empty
// one, then a certificate for the new key: the process that made them and a new one list the
// same objects (ids, labels, values), key A's old certificate is gone, and openssl verifies
// the new key's signature with the public key shown. The card pads its container labels,
// which the CKA_ID leaves out: the id still names key A's container.
TEST_F(T52Tool, NewKeysAndCertificatesListAlikeInTheSameAndANewProcess) {
    const std::string before = listing();
    const std::string key_a = id_of(before, "label:      Key A\n");
    ASSERT_FALSE(key_a.empty()) << before;
    write("data", "signed by a key the card made\n");
    const std::string empty_container = hex_text("Made on card");
    for (const std::string& id : {key_a, empty_container}) {
        SCOPED_TRACE(id);
        const auto same = probe_objects(env(), "login=1234 keygen=rsa2048:" + id);
        ASSERT_EQ(same.run.status, 0) << same.run.out;
        EXPECT_EQ(same.objects, probe_objects(env(), "login=1234").objects);
        const std::string fresh = listing();
        size_t private_keys = 0;
        for (const auto& o : parse_objects(tool("--login --pin 1234 -O").out))
            private_keys += o.is("Private Key Object") && o.field("ID") == id;
        EXPECT_EQ(private_keys, 1u) << "the id names one container";
        if (id == key_a) {
            EXPECT_EQ(fresh.find("label:      Key A certificate"), std::string::npos) << fresh;
        }

        ASSERT_EQ(tool("--read-object --type pubkey --id " + id + " -o " + file("gen.der")).status, 0) << fresh;
        ASSERT_EQ(run_command("openssl pkey -pubin -inform DER -in " + file("gen.der") + " -out " + file("gen.pem")).status, 0);
        auto signed_ = tool("--login --pin 1234 --sign -m SHA256-RSA-PKCS --id " + id + " -i " + file("data") + " -o " +
                            file("sig"));
        ASSERT_EQ(signed_.status, 0) << signed_.out;
        EXPECT_TRUE(verifies(file("gen.pem"), file("data"), file("sig")));
    }

    // A certificate for the key just made in key A's container.
    ASSERT_EQ(tool("--read-object --type pubkey --id " + key_a + " -o " + file("a.der")).status, 0);
    ASSERT_EQ(run_command("openssl pkey -pubin -inform DER -in " + file("a.der") + " -out " + file("a.pem")).status, 0);
    ASSERT_EQ(run_command("openssl x509 -new -subj '/CN=New key A' -key " + KEYS + "t52-key-b.key.pem -force_pubkey " +
                          file("a.pem") + " -days 1 -outform DER -out " + file("a.crt")).status, 0);
    const auto same = probe_objects(env(), "login=1234 cert=" + file("a.crt") + ":" + key_a);
    ASSERT_EQ(same.run.status, 0) << same.run.out;
    const auto fresh = probe_objects(env(), "login=1234").objects;
    for (const auto& o : same.objects) EXPECT_TRUE(fresh.count(o)) << "only in the same process: " << o;
    for (const auto& o : fresh) EXPECT_TRUE(same.objects.count(o)) << "only in a new process: " << o;
    EXPECT_NE(listing().find("DN: CN=New key A"), std::string::npos);
}

} // namespace
} // namespace og::test
