// The T6200 token as pkcs11-tool and p11tool see it through the production module: the
// slot and token flags, every object and its values against the fixture's files and
// openssl, login and the PIN flags fresh processes derive from the card's retry counter,
// and a key container renamed through CKA_ID.

#include <algorithm>
#include <filesystem>
#include <set>

#include "t6200_card.h"

namespace og::p11test {
namespace {

class T6200Listing : public T6200Card {
protected:
    void SetUp() override {
        start_card("t6200");
        for (const char* name : {"piv-auth-9a", "signature-9c", "generic-b0", "family-ca"}) {
            const std::string n = name;
            ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -outform DER -out " + n + ".der");
            ssl.must("x509 -in " + fixture_file("keys/" + n + ".crt.pem") + " -pubkey -noout -out " + n + ".pub.pem");
            ssl.must("pkey -pubin -in " + n + ".pub.pem -outform DER -out " + n + ".pub.der");
            certs[ssl.read(n + ".der")] = n;
        }
    }
    // CKA_ID of each of the fixture's certificates, read back by pkcs11-tool.
    std::map<std::string, std::string> certificate_ids(const std::vector<Listed>& objs) {
        std::map<std::string, std::string> ids;
        for (const auto& o : objs) {
            if (!o.is("Certificate Object")) continue;
            const std::string id = o.field("ID");
            std::filesystem::remove(ssl.path("cert.out"));
            tool("--read-object --type cert --id " + id + " --output-file " + ssl.path("cert.out"));
            auto it = certs.find(ssl.read("cert.out"));
            if (it != certs.end()) ids[it->second] = id;
        }
        return ids;
    }
    std::map<Bytes, std::string> certs;
};

TEST_F(T6200Listing, SlotsAndTokenFlags) {
    const auto slots = tool("--list-slots");
    EXPECT_TRUE(has(slots, std::string("Slot 0 (0x0): ") + test::READER0)) << slots;
    EXPECT_TRUE(has(slots, "token label        : " + T6200_LABEL)) << slots;
    const auto tokens = tool("--list-token-slots");
    EXPECT_TRUE(has(tokens, "token label        : " + T6200_LABEL)) << tokens;
    for (const char* flag : {"login required", "PIN initialized", "token initialized"})
        EXPECT_TRUE(has(tokens, flag)) << flag << "\n" << tokens;
    // The user may create keys and certificates in the card's containers.
    EXPECT_FALSE(has(tokens, "readonly")) << tokens;
    EXPECT_FALSE(has(tokens, "PIN count low")) << tokens;
    // The serial shows the card's own numbers, not the identification scheme every card shares.
    EXPECT_TRUE(has(tokens, "serial num         : 123462000001")) << tokens;
}

TEST_F(T6200Listing, ObjectsAndTheirValues) {
    const auto listing = tool("--list-objects");
    const auto objs = parse_objects(listing);
    const auto ids = certificate_ids(objs);
    EXPECT_EQ(ids.size(), certs.size()) << listing;
    EXPECT_EQ(std::count_if(objs.begin(), objs.end(), [](auto& o) { return o.is("Certificate Object"); }),
              static_cast<long>(certs.size()))
        << listing;
    // The card holds no secure-messaging or other symmetric key.
    EXPECT_FALSE(has(listing, "Secret Key Object")) << listing;
    // Roles and key containers are vendor-defined objects.
    EXPECT_TRUE(has(listing, "Data object") || has(listing, "Object; type")) << listing;

    std::set<std::string> pub_ids;
    for (const auto& o : objs)
        if (o.is("Public Key Object")) pub_ids.insert(o.field("ID"));
    for (const auto& [name, id] : ids) {
        SCOPED_TRACE(name + " ID " + id);
        if (name == "family-ca") continue;  // its public key is listed too, checked below
        ASSERT_TRUE(pub_ids.count(id)) << "a certificate and its container's public key share one CKA_ID";
        const Bytes spki = ssl.read(name + ".pub.der");
        if (spki.size() == 91) {
            // P-256: this pkcs11-tool cannot rebuild EC keys under OpenSSL 3; the listed point and curve.
            const auto key = std::find_if(objs.begin(), objs.end(),
                                          [&](const Listed& o) { return o.is("Public Key Object") && o.field("ID") == id; });
            ASSERT_NE(key, objs.end());
            EXPECT_EQ(key->field("EC_POINT"), "044104" + test::hex(Bytes(spki.end() - 64, spki.end())));
            EXPECT_EQ(key->field("EC_PARAMS"), "06082a8648ce3d030107");
        } else {
            std::filesystem::remove(ssl.path("pub.out"));
            tool("--read-object --type pubkey --id " + id + " --output-file " + ssl.path("pub.out"));
            EXPECT_EQ(ssl.read("pub.out"), spki);
        }
    }
    // The key-management key has no certificate: its public key comes from the container.
    std::vector<std::string> without_cert;
    for (const auto& id : pub_ids)
        if (std::none_of(ids.begin(), ids.end(), [&](auto& kv) { return kv.second == id; })) without_cert.push_back(id);
    ASSERT_EQ(without_cert.size(), 1u) << listing;
    ssl.must("pkey -in " + fixture_file("keys/key-mgmt-9d.key.pem") + " -pubout -outform DER -out 9d.pub.der");
    tool("--read-object --type pubkey --id " + without_cert[0] + " --output-file " + ssl.path("9d.out"));
    EXPECT_EQ(ssl.read("9d.out"), ssl.read("9d.pub.der"));

    // Logged in, the private keys join; each shares its CKA_ID, and each reports the PIN
    // at every use.
    const auto logged_in = login("--list-objects");
    size_t private_keys = 0;
    for (const auto& o : parse_objects(logged_in)) {
        if (!o.is("Private Key Object")) continue;
        ++private_keys;
        const std::string id = o.field("ID"), access = o.field("Access"), usage = o.field("Usage");
        SCOPED_TRACE(o.heading + " ID " + id + " access " + access + " usage " + usage);
        EXPECT_TRUE(pub_ids.count(id));
        EXPECT_TRUE(has(access, "sensitive"));
        EXPECT_TRUE(has(access, "always authenticate"));
        if (id == without_cert[0]) {
            // The key-management key decrypts and unwraps.
            EXPECT_TRUE(has(usage, "decrypt"));
            EXPECT_TRUE(has(usage, "unwrap"));
        }
    }
    // Every public key but the CA's has its private key.
    EXPECT_EQ(private_keys, pub_ids.size() - 1) << logged_in;
}

TEST_F(T6200Listing, WrongPinsCountDownToLocked) {
    EXPECT_TRUE(has(login("--list-objects"), "Private Key Object"));
    struct Step {
        std::string rv;
        std::string flag;
    };
    const std::vector<Step> steps{{"CKR_PIN_INCORRECT", "user PIN count low"},
                                  {"CKR_PIN_INCORRECT", "final user PIN try"},
                                  {"CKR_PIN_LOCKED", "user PIN locked"}};
    const std::vector<std::string> all_flags{"user PIN count low", "final user PIN try", "user PIN locked"};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        auto out = login("--list-objects", "654321");
        EXPECT_TRUE(has(out, "C_Login failed: rv = " + steps[i].rv)) << out;
        // A fresh process derives the flags from the card's retry counter.
        auto tokens = tool("--list-token-slots");
        for (const auto& flag : all_flags) EXPECT_EQ(has(tokens, flag), flag == steps[i].flag) << flag << "\n" << tokens;
    }
    auto out = login("--list-objects");
    EXPECT_TRUE(has(out, "C_Login failed: rv = CKR_PIN_LOCKED")) << out;
    // The fixture is as it was on a fresh simulator.
    start_card("t6200");
    EXPECT_TRUE(has(login("--list-objects"), "Private Key Object"));
}

TEST_F(T6200Listing, RenamingAContainerThroughItsCertificate) {
    const auto ids = certificate_ids(parse_objects(tool("--list-objects")));
    ASSERT_TRUE(ids.count("piv-auth-9a"));
    const std::string old_id = ids.at("piv-auth-9a");
    const auto out = login("--set-id 4b99 --id " + old_id + " --type cert");
    EXPECT_FALSE(has(out, "error")) << out;
    // A new process sees the certificate and both keys under the new identifier, none under the old.
    size_t renamed = 0, stale = 0;
    for (const auto& o : objects_logged_in()) {
        renamed += o.field("ID") == "4b99";
        stale += o.field("ID") == old_id;
    }
    EXPECT_EQ(renamed, 3u);
    EXPECT_EQ(stale, 0u);
    std::filesystem::remove(ssl.path("cert.out"));
    tool("--read-object --type cert --id 4b99 --output-file " + ssl.path("cert.out"));
    EXPECT_EQ(ssl.read("cert.out"), ssl.read("piv-auth-9a.der"));
}

TEST_F(T6200Listing, GnuTlsListsTheSameCertificates) {
    const auto p11tool = test::p11tool_certificates(reg.env(), MODULE, ssl);
    const std::string& out = p11tool.listing;
    EXPECT_EQ(p11tool.listed, certs.size()) << out;
    EXPECT_TRUE(has(out, "token=Orvane%20T6200%20Test%20Card")) << out;
    std::set<std::string> seen;
    for (const auto& [url, der] : p11tool.exported) {
        auto it = certs.find(der);
        ASSERT_NE(it, certs.end()) << url;
        seen.insert(it->second);
    }
    EXPECT_EQ(seen.size(), certs.size()) << out;
}

} // namespace
} // namespace og::p11test
