// The X.509 reader and the key description made from a certificate.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "middleware/api/cryptoparams.h"
#include "middleware/crypto/x509_min.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto cert = og::crypto::X509Certificate::parse(og::Bytes(data, data + size));
    if (!cert) return 0;
    try {
        // Keys inside a certificate are decoded by the library: its exceptions are the
        // documented answer for keys that do not decode.
        (void)og::AlgorithmInfo::from_x509_cert(*cert);
    } catch (const std::exception&) {
    }
    return 0;
}
