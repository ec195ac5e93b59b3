#pragma once
// The least X.509 certificate reader the module needs: the subject public key
// (as DER, to be handed to the RSA and EC key decoders) and the keyUsage extension.

#include <cstdint>
#include <optional>

#include <cryptopp/asn.h>

#include "common/logtext.h"
#include "common/ret.h"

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

// Certificates and keys nest a handful of levels; 32 leaves ample room.
inline constexpr size_t MAX_DER_DEPTH = 32;

// Checks the shape of the first DER element of `der` before anything decodes or
// re-encodes it: definite lengths only, every length within its enclosing element,
// constructed elements nested at most `max_depth` deep. Walks without recursion and
// throws CryptoPP::BERDecodeErr ("DER: ...") for anything else, so that hostile
// nesting never reaches the library's recursive re-encoder.
void check_der_structure(const Bytes& der, size_t max_depth = MAX_DER_DEPTH);

class X509Certificate {
public:
    // Parses a DER certificate; malformed input (indefinite lengths and nesting deeper
    // than MAX_DER_DEPTH included) throws CryptoPP::BERDecodeErr.
    explicit X509Certificate(const Bytes& der);
    // The same without raising: INVALID_DATA "Failed to decode certificate", after an
    // L_ERROR line "Failed to decode certificate: {}" with the decoder's reason.
    static Ret<X509Certificate> parse(const Bytes& der);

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
