#pragma once
// The least X.509 certificate reader the module needs: the subject public key
// (as DER, to be handed to the RSA and EC key decoders) and the keyUsage extension.

#include <cstdint>
#include <optional>

#include <cryptopp/asn.h>

#include "common/logtext.h"

namespace og::crypto {

// Named bits of the keyUsage extension (RFC 5280 section 4.2.1.3).
enum class KeyUsageBit : uint16_t {
    DIGITAL_SIGNATURE = 0,
    NON_REPUDIATION = 1,
    KEY_ENCIPHERMENT = 2,
    DATA_ENCIPHERMENT = 3,
    KEY_AGREEMENT = 4,
    KEY_CERT_SIGN = 5,
    CRL_SIGN = 6,
    ENCIPHER_ONLY = 7,
    DECIPHER_ONLY = 8,
};

class X509Certificate {
public:
    // Parses a DER certificate; malformed input throws CryptoPP::BERDecodeErr.
    explicit X509Certificate(const Bytes& der);

    // The SubjectPublicKeyInfo exactly as it stands in the certificate.
    const Bytes& subject_public_key_info() const { return spki_; }
    // The algorithm identifier of the subject public key (rsaEncryption, id-ecPublicKey, ...).
    const CryptoPP::OID& public_key_algorithm() const { return key_algorithm_; }
    // keyUsage bits, bit i set for KeyUsageBit i; nothing when the extension is absent.
    std::optional<uint16_t> key_usage() const { return key_usage_; }
    bool has_key_usage(KeyUsageBit bit) const {
        return key_usage_ && (*key_usage_ >> static_cast<uint16_t>(bit)) & 1u;
    }

private:
    Bytes spki_;
    CryptoPP::OID key_algorithm_;
    std::optional<uint16_t> key_usage_;
};

} // namespace og::crypto
