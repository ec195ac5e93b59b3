// NSS on the module as Firefox and Thunderbird use it: modutil adds the module to a database
// of the test's own, certutil lists the card's certificates and, after the PIN, its keys, and
// cmsutil makes an S/MIME signature with each user certificate, which openssl checks against
// the family CA. On the T6200 these are the RSA and the P-256 certificate, and OpenSC's module
// on the same card is the reference the same commands are held to; on the 2.7-generation card
// the RSA certificate of key A.

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "t6200_card.h"

namespace og::p11test {
namespace {

const std::string OPENSC = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

class NssSigning : public T6200Card {
protected:
    void SetUp() override { ssl.must("rand -out data.bin 1000"); }

    // An NSS database in its own directory of the test's folder, holding the module and
    // trusting the family CA for e-mail.
    std::string database(const std::string& name, const std::string& module) const {
        const std::string db = "sql:" + ssl.path(name);
        std::filesystem::create_directories(ssl.path(name));
        nss_must("certutil -N -d " + db + " --empty-password");
        nss_must("modutil -force -dbdir " + db + " -add card -libfile " + module);
        nss_must("certutil -A -d " + db + " -n family-ca -t ,C, -i " + fixture_file("keys/family-ca.crt.pem"));
        return db;
    }
    test::CommandRun nss(const std::string& cmd) const { return test::run_command(reg.env() + " " + cmd); }
    void nss_must(const std::string& cmd) const {
        const auto r = nss(cmd);
        ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
    }

    // The nicknames of the certificates NSS found a private key for (trust "u,u,u"), as
    // "<token label>:<certificate label>".
    std::vector<std::string> user_certificates(const std::string& db) const {
        std::vector<std::string> out;
        std::istringstream lines(nss("certutil -L -d " + db + " -h all").out);
        for (std::string line; std::getline(lines, line);) {
            const auto end = line.find_last_not_of(' ');
            const auto gap = line.find_last_of(' ', end);
            if (end == std::string::npos || gap == std::string::npos || line.substr(gap + 1, end - gap) != "u,u,u")
                continue;
            out.push_back(line.substr(0, line.find_last_not_of(' ', gap) + 1));
        }
        return out;
    }

    // cmsutil's signature over data.bin with the certificate of that nickname, checked by
    // openssl against the family CA for S/MIME signing: the signer's certificate (DER as hex),
    // empty when either refused.
    std::string sign(const std::string& db, const std::string& nickname, const std::string& pin,
                     const std::string& out) const {
        const auto run = nss("cmsutil -S -d " + db + " -N '" + nickname + "' -H SHA256 -p " + pin + " -i " +
                             ssl.path("data.bin") + " -o " + ssl.path(out + ".p7s"));
        EXPECT_EQ(run.status, 0) << nickname << "\n" << run.out;
        if (run.status != 0) return "";
        const bool verified = ssl.run("cms -verify -inform DER -in " + out + ".p7s -CAfile " +
                                      fixture_file("keys/family-ca.crt.pem") + " -purpose smimesign -signer " + out +
                                      ".signer.pem -out " + out + ".content");
        EXPECT_TRUE(verified) << nickname;
        if (!verified) return "";
        EXPECT_EQ(ssl.read(out + ".content"), ssl.read("data.bin")) << nickname;
        return der_of(ssl.path(out + ".signer.pem"));
    }
    // A PEM certificate file's DER form as hex.
    static std::string der_of(const std::string& pem) {
        return test::command_output("openssl x509 -in " + pem + " -outform DER | od -An -tx1 | tr -d ' \\n'");
    }
};

TEST_F(NssSigning, ListsLogsInAndSignsWithTheRsaAndTheP256CertificateAsOpenScDoes) {
    start_card("t6200-smime");
    ssl.write("pin.txt", test::bytes_of(USER_PIN + "\n"));
    const std::set<std::string> expected{der_of(fixture_file("keys/smime-9a.crt.pem")),
                                         der_of(fixture_file("keys/smime-9c.crt.pem"))};
    struct Row {
        std::string name, module;
    } modules[] = {{"tessarine", MODULE}, {"opensc", OPENSC}};
    for (const auto& m : modules) {
        SCOPED_TRACE(m.name);
        const std::string db = database(m.name, m.module);
        const auto keys = nss("certutil -K -d " + db + " -h all -f " + ssl.path("pin.txt")).out;
        EXPECT_TRUE(has(keys, "> rsa ") && has(keys, "> ec ")) << keys;
        // Every user certificate signs with the card's key that NSS found for it; among them the
        // RSA and the P-256 one (this module also shows the B0 key's, which OpenSC does not).
        const auto nicknames = user_certificates(db);
        std::set<std::string> signers;
        for (size_t i = 0; i < nicknames.size(); ++i)
            signers.insert(sign(db, nicknames[i], USER_PIN, m.name + std::to_string(i)));
        EXPECT_TRUE(std::includes(signers.begin(), signers.end(), expected.begin(), expected.end()))
            << nss("certutil -L -d " + db + " -h all").out;
    }
}

// The 2.7-generation card's RSA key through its certificate, with the card's own PIN.
TEST_F(NssSigning, SignsWithTheT52KeyThroughItsCertificate) {
    start_card("t52-smime");
    const std::string db = database("t52", MODULE);
    const auto nicknames = user_certificates(db);
    ASSERT_EQ(nicknames.size(), 1u) << nss("certutil -L -d " + db + " -h all").out;
    EXPECT_EQ(sign(db, nicknames[0], "1234", "t52"), der_of(fixture_file("keys/smime-t52-a.crt.pem")));
}

} // namespace
} // namespace og::p11test
