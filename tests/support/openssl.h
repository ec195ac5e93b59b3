#pragma once
// Test data made by the openssl command line: keys, certificates, signatures and
// ciphertexts, in a temporary directory of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "support/bytes.h"
#include "support/temp_dir.h"

namespace og::test {

// The raw RSA private operation with a PKCS #8 DER key: what a raw-RSA card computes.
inline Bytes raw_rsa_private(const Bytes& pkcs8, const Bytes& block) {
    CryptoPP::InvertibleRSAFunction key;
    CryptoPP::StringSource src(pkcs8.data(), pkcs8.size(), true);
    key.BERDecode(src);
    CryptoPP::AutoSeededRandomPool rng;
    auto y = key.CalculateInverse(rng, CryptoPP::Integer(block.data(), block.size()));
    Bytes out(key.GetModulus().ByteCount());
    y.Encode(out.data(), out.size());
    return out;
}

class OpenSSL {
public:
    OpenSSL() = default;
    OpenSSL(const OpenSSL&) = delete;
    OpenSSL& operator=(const OpenSSL&) = delete;

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    // Runs an openssl command line (arguments after "openssl") inside the directory.
    bool run(const std::string& args) const {
        const std::string cmd = "cd '" + dir_.path().string() + "' && openssl " + args + " >/dev/null 2>>openssl.err";
        return std::system(cmd.c_str()) == 0;
    }
    void must(const std::string& args) const {
        if (!run(args)) throw std::runtime_error("openssl failed: " + args);
    }

    Bytes read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) throw std::runtime_error("missing file " + name);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write(const std::string& name, const Bytes& data) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    // A key pair "<name>.pem" (private, PKCS #8 PEM), "<name>.der" (PKCS #8 DER) and
    // "<name>.pub.der" / "<name>.pub.pem" (SubjectPublicKeyInfo).
    void rsa_key(const std::string& name, int bits) const {
        must("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + name + ".pem");
        export_key(name);
    }
    // "p256", "p384" and "p521" on the NIST curves.
    void nist_ec_keys() const {
        ec_key("p256", "P-256");
        ec_key("p384", "P-384");
        ec_key("p521", "P-521");
    }
    void ec_key(const std::string& name, const std::string& curve) const {
        must("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -pkeyopt ec_param_enc:named_curve -out " +
             name + ".pem");
        export_key(name);
    }
    // A self-signed DER certificate "<name>.crt.der" for key "<key>.pem"; extensions as
    // -addext arguments (empty: no extensions at all).
    void certificate(const std::string& name, const std::string& key, const std::string& addext) const {
        write("min.cnf", bytes_of("[req]\ndistinguished_name=dn\n[dn]\n"));
        must("req -x509 -new -config min.cnf -key " + key + ".pem -subj /CN=test -days 2 -outform DER -out " + name +
             ".crt.der " + addext);
    }

private:
    void export_key(const std::string& name) const {
        must("pkcs8 -topk8 -nocrypt -in " + name + ".pem -outform DER -out " + name + ".der");
        must("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".pub.der");
        must("pkey -in " + name + ".pem -pubout -out " + name + ".pub.pem");
    }

    TempDir dir_{"og-openssl"};
};

// A suite whose tests share one OpenSSL directory: the keys are made once, by the suite's
// own SetUpTestSuite after calling this one's.
class OpenSSLSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ssl = new OpenSSL(); }
    static void TearDownTestSuite() {
        delete ssl;
        ssl = nullptr;
    }
    static inline OpenSSL* ssl = nullptr;
};

} // namespace og::test
