// The test module (the production module's code with the test PIV card family) as
// pkcs11-tool sees it, beside the production module, which claims no plain PIV card.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/stringutil.h"
#include "support/eventually.h"
#include "support/simulator.h"
#include "support/temp_dir.h"
#include "support/logging_registry.h"
#include "support/shell.h"

namespace og::test {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& cmd) { return test::command_output(cmd); }

// pkcs11-tool's processes log at full verbosity into the tree of this registry.
using ToolRegistry = test::LoggingRegistry;

const std::string PIVTEST = OG_BUILD_DIR "/tests/libtessarine-pkcs11-pivtest.so";
const std::string PRODUCTION = OG_BUILD_DIR "/libtessarine-pkcs11.so";

std::string tool(const ToolRegistry& reg, const std::string& module, const std::string& args) {
    return run(reg.env() + " pkcs11-tool --module " + module + " " + args);
}

// The token of the slot of reader 0 once the simulator has reached it.
std::string slot0_tokens(const ToolRegistry& reg, const std::string& expected_label) {
    std::string out;
    (void)eventually([&] {
        out = tool(reg, PIVTEST, "-L");
        return out.find(expected_label) != std::string::npos;
    });
    return out;
}

TEST(PivTestModule, TypicalCardIsAToken) {
    ToolRegistry reg{5};
    Simulator sim("typical", 0);
    ASSERT_TRUE(sim.started());
    auto listing = slot0_tokens(reg, "Orvane PIV Test Card");
    EXPECT_NE(listing.find("token label        : Orvane PIV Test Card"), std::string::npos) << listing;
    auto mechs = tool(reg, PIVTEST, "-M --slot-index 0");
    EXPECT_NE(mechs.find("ECDSA"), std::string::npos) << mechs;
    EXPECT_NE(mechs.find("RSA-X-509"), std::string::npos) << mechs;

    // The production module claims no plain PIV card.
    auto production = tool(reg, PRODUCTION, "-L");
    EXPECT_EQ(production.find("Orvane PIV Test Card"), std::string::npos) << production;
    EXPECT_NE(reg.all_logs().find("Unrecognized smart card in reader: <shared_ptr>(SCReader(Virtual PCD 00 00"),
              std::string::npos);
}

TEST(PivTestModule, EmptyAndVariantCards) {
    ToolRegistry reg{5};
    {
        Simulator sim("empty", 0);
        ASSERT_TRUE(sim.started());
        auto listing = slot0_tokens(reg, "Orvane PIV Empty Card");
        EXPECT_NE(listing.find("Orvane PIV Empty Card"), std::string::npos) << listing;
        auto mechs = tool(reg, PIVTEST, "-M --slot-index 0");
        EXPECT_EQ(mechs.find("ECDSA"), std::string::npos) << mechs;
        EXPECT_NE(mechs.find("RSA-X-509"), std::string::npos) << mechs;
    }
    (void)eventually([&] { return tool(reg, PIVTEST, "-L").find("Orvane PIV Empty Card") == std::string::npos; });
    Simulator sim("piv-variants", 0);
    ASSERT_TRUE(sim.started());
    auto listing = slot0_tokens(reg, "PIV.Card");
    EXPECT_NE(listing.find("token label        : PIV.Card"), std::string::npos) << listing;
}


// Signatures and decryption through pkcs11-tool, each checked by openssl with the public
// key read back from the token. Every key of the card needs its PIN for each use, so
// pkcs11-tool logs in on behalf of each operation as well.
TEST(PivTestModule, SignsAndDecryptsForOpenssl) {
    const std::string auth_rsa = "5049562041757468656e7469636174696f6e";  // 9A
    const std::string sig_ec = "4f626a6563743a3a5349475f534c4f54";       // 9C
    const std::string km_rsa = "4b6579204d616e6167656d656e74";          // 9D
    ToolRegistry reg{5};
    TempDir dir{"og-pivtest-sign"};
    const std::string d = dir.path().string() + "/";
    auto sh = [&](const std::string& cmd) { return run("cd '" + d + "' && " + cmd); };
    Simulator sim("typical", 0);
    ASSERT_TRUE(sim.started());
    (void)slot0_tokens(reg, "Orvane PIV Test Card");
    const std::string on_card = " --slot-index 0 --login --pin 123456 ";
    std::ofstream(d + "data") << "data signed through pkcs11-tool";
    // The RSA public keys read back from the token, the EC one from its certificate.
    for (const auto& id : {auth_rsa, km_rsa}) {
        tool(reg, PIVTEST, "--slot-index 0 --read-object --type pubkey --id " + id + " -o " + d + id + ".der");
        sh("openssl pkey -pubin -inform DER -in " + id + ".der -out " + id + ".pem");
    }
    tool(reg, PIVTEST, "--slot-index 0 --read-object --type cert --id " + sig_ec + " -o " + d + sig_ec + ".crt");
    sh("openssl x509 -inform DER -in " + sig_ec + ".crt -pubkey -noout > " + sig_ec + ".pem");
    struct Case {
        std::string what, id, mech, tool_args, verify;
    } cases[] = {
        {"SHA256-RSA-PKCS", auth_rsa, "SHA256-RSA-PKCS", "", "openssl dgst -sha256 -verify " + auth_rsa + ".pem"},
        {"SHA256-RSA-PKCS-PSS", auth_rsa, "SHA256-RSA-PKCS-PSS",
         "--mgf MGF1-SHA256 --salt-len 32",
         "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify " + auth_rsa + ".pem"},
        {"ECDSA-SHA256", sig_ec, "ECDSA-SHA256", "--signature-format openssl",
         "openssl dgst -sha256 -verify " + sig_ec + ".pem"},
    };
    for (const auto& c : cases) {
        auto out = tool(reg, PIVTEST, on_card + "--sign -m " + c.mech + " " + c.tool_args + " --id " + c.id + " -i " + d +
                                          "data -o " + d + "sig");
        auto verified = sh(c.verify + " -signature sig data");
        EXPECT_NE(verified.find("Verified OK"), std::string::npos) << c.what << "\n" << out << verified;
    }
    // pkcs11-tool's own verification accepts the last ECDSA signature and refuses it changed.
    auto check = [&](const std::string& sig_file) {
        return tool(reg, PIVTEST, "--slot-index 0 --verify -m ECDSA-SHA256 --signature-format openssl --id " + sig_ec +
                                      " -i " + d + "data --signature-file " + d + sig_file);
    };
    EXPECT_NE(check("sig").find("Signature is valid"), std::string::npos) << check("sig");
    sh("cp sig bad && printf '\\x01' | dd of=bad bs=1 seek=12 conv=notrunc status=none");
    EXPECT_EQ(check("bad").find("Signature is valid"), std::string::npos) << check("bad");

    // CKM_ECDSA over a digest made by openssl.
    sh("openssl dgst -sha256 -binary -out digest data");
    auto out = tool(reg, PIVTEST, on_card + "--sign -m ECDSA --signature-format openssl --id " + sig_ec + " -i " + d +
                                      "digest -o " + d + "sig");
    auto verified = sh("openssl dgst -sha256 -verify " + sig_ec + ".pem -signature sig data");
    EXPECT_NE(verified.find("Verified OK"), std::string::npos) << out << verified;

    // Decryption of what openssl encrypted, OAEP with SHA-256 and PKCS #1 v1.5.
    std::ofstream(d + "plain") << "the plaintext comes back";
    struct Dec {
        std::string encrypt, mech;
    } decs[] = {
        {"-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
         "RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256"},
        {"", "RSA-PKCS"},
    };
    for (const auto& c : decs) {
        sh("openssl pkeyutl -encrypt -pubin -inkey " + km_rsa + ".pem -in plain -out cipher " + c.encrypt);
        auto dec = tool(reg, PIVTEST, on_card + "--decrypt -m " + c.mech + " --id " + km_rsa + " -i " + d + "cipher -o " +
                                          d + "back");
        EXPECT_EQ(sh("cmp plain back && echo same"), "same\n") << c.mech << "\n" << dec;
    }
    // No decrypted byte in the log.
    EXPECT_EQ(reg.all_logs().find("the plaintext comes back"), std::string::npos);
}


// Key generation and certificate import on an empty card with the slot rights on: the
// new keys carry the asked ids and sign for openssl; generating again under an id
// re-keys that container.
// (The empty card lists no EC mechanism before it holds an EC key, so the EC key is
// generated on the typical card, in a free retired-key slot.)
void generate_and_import(const std::string& fixture, const std::string& label, bool ec) {
    ToolRegistry reg{5};
    TempDir dir{"og-pivtest-gen"};
    const std::string d = dir.path().string() + "/";
    auto sh = [&](const std::string& cmd) { return run("cd '" + d + "' && " + cmd); };
    Simulator sim(fixture, 0);
    ASSERT_TRUE(sim.started());
    (void)slot0_tokens(reg, label);
    const std::string rights = "OG_PIVTEST_SLOT_RIGHTS=1 ";
    auto tool_r = [&](const std::string& args) {
        return run(rights + reg.env() + " pkcs11-tool --module " + PIVTEST + " --slot-index 0 --login --pin 123456 " +
                   args);
    };
    std::ofstream(d + "data") << "signed by a new key";
    struct Case {
        std::string key_type, id, mech, sig_format;
    };
    std::vector<Case> cases = {{"rsa:2048", "4b32", "SHA256-RSA-PKCS", ""}, {"rsa:2048", "4b32", "SHA256-RSA-PKCS", ""}};
    if (ec) cases = {{"EC:prime256v1", "4b33", "ECDSA-SHA256", "--signature-format openssl"}};
    std::string first_rsa_pub;
    for (const auto& c : cases) {
        auto gen = tool_r("--keypairgen --key-type " + c.key_type + " --id " + c.id);
        ASSERT_NE(gen.find("Key pair generated"), std::string::npos) << gen;
        tool_r("--read-object --type pubkey --id " + c.id + " -o " + d + "pub.der");
        const std::string pub_der = sh("od -An -tx1 pub.der");
        if (c.id == "4b32" && first_rsa_pub.empty()) {
            first_rsa_pub = pub_der;
        } else if (c.id == "4b32") {
            EXPECT_NE(pub_der, first_rsa_pub) << "a new key in the re-keyed container";
        }
        if (ec) {
            // pkcs11-tool writes no SubjectPublicKeyInfo for an EC key: built here from the
            // CKA_EC_POINT of the listing (P-256).
            auto pubs = tool_r("--list-objects --type pubkey");
            const auto at = pubs.rfind("EC_POINT:", pubs.find("ID:         " + c.id));
            ASSERT_NE(at, std::string::npos) << pubs;
            std::string point = pubs.substr(at + 9, pubs.find('\n', at) - at - 9);
            point.erase(0, point.find("04410") + 4);
            point.erase(point.find_last_not_of(" \r") + 1);
            const auto der = hex_decode("3059301306072a8648ce3d020106082a8648ce3d030107034200" + point);
            ASSERT_TRUE(der) << point;
            std::ofstream(d + "pub.der", std::ios::binary)
                .write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
        }
        sh("openssl pkey -pubin -inform DER -in pub.der -out pub.pem");
        auto out = tool_r("--sign -m " + c.mech + " " + c.sig_format + " --id " + c.id + " -i " + d + "data -o " + d + "sig");
        auto verified = sh("openssl dgst -sha256 -verify pub.pem -signature sig data");
        EXPECT_NE(verified.find("Verified OK"), std::string::npos) << c.key_type << "\n" << out << verified;
    }
    auto listing = tool_r("--list-objects --type privkey");
    if (ec) {
        EXPECT_NE(listing.find("ID:         4b33"), std::string::npos) << listing;
        return;
    }
    size_t count = 0;
    for (size_t at = listing.find("ID:         4b32"); at != std::string::npos; at = listing.find("ID:         4b32", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << "one private key carries the re-keyed id\n" << listing;

    // A certificate joins an empty container under its id.
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -subj /CN=import -days 2 -outform DER -out cert.der "
       "2>/dev/null");
    auto wrote = tool_r("--write-object " + d + "cert.der --type cert --id 4b34");
    auto certs = tool_r("--list-objects --type cert");
    EXPECT_NE(certs.find("ID:         4b34"), std::string::npos) << wrote << certs;
}

TEST(PivTestModule, GeneratesRsaKeysAndImportsCertificates) { generate_and_import("empty", "Orvane PIV Empty Card", false); }

TEST(PivTestModule, GeneratesEcKeys) { generate_and_import("typical", "Orvane PIV Test Card", true); }

} // namespace
} // namespace og::test
