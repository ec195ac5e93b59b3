#pragma once
// The least X.509 certificate reader the module needs: the subject public key
// (as DER, to be handed to the RSA and EC key decoders), the names, serial number and
// validity that PKCS#11 attributes show, and the keyUsage, basicConstraints and
// subjectKeyIdentifier extensions.

#include <cstdint>
#include <optional>
#include <string>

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

// A validity bound as it stands: UTCTime (0x17) or GeneralizedTime (0x18) and its text.
struct X509Time {
    uint8_t tag = 0;
    std::string text;
};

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
    // The serial number as its whole INTEGER element; issuer and subject as DER names.
    const Bytes& serial() const { return serial_; }
    const Bytes& issuer() const { return issuer_; }
    const Bytes& subject() const { return subject_; }
    const X509Time& not_before() const { return not_before_; }
    const X509Time& not_after() const { return not_after_; }
    // basicConstraints cA; false when the extension is absent.
    bool is_ca() const { return is_ca_; }
    // The subjectKeyIdentifier's key identifier, when present and not empty.
    const std::optional<Bytes>& subject_key_id() const { return subject_key_id_; }

private:
    void read_extensions(CryptoPP::BufferedTransformation& extensions_field);

    Bytes serial_;
    Bytes issuer_;
    Bytes subject_;
    X509Time not_before_;
    X509Time not_after_;
    bool is_ca_ = false;
    std::optional<Bytes> subject_key_id_;
    Bytes spki_;
    CryptoPP::OID key_algorithm_;
    std::optional<uint16_t> key_usage_;
};

} // namespace og::crypto
