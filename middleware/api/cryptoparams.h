#pragma once
// The vocabulary in which keys and cryptographic operations are described:
// algorithms, schemes, hashes, key descriptions, operation parameters and
// mechanisms, with their log texts and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "common/logtext.h"
#include "common/ret.h"

// Crypto++ types named in the signatures below; include their headers where they are used.
namespace CryptoPP {
class OID;
class RSAFunction;
class ECP;
template <class EC>
class DL_PublicKey_EC;
template <class EC>
class DL_GroupParameters_EC;
} // namespace CryptoPP

namespace og {

namespace crypto {

class X509Certificate;

enum class Alg : uint32_t {
    RSA_1024 = 0,
    RSA_2048 = 1,
    RSA_3072 = 2,
    RSA_4096 = 3,
    AES = 4,
    DES = 5,
    DES3 = 6,
    ECC_P256 = 7,
    ECC_P384 = 8,
    ECC_P521 = 9,
    UNSUPPORTED = 10,
};

enum class Hash : uint32_t {
    SHA_1 = 0,
    SHA_256 = 1,
    SHA_384 = 2,
    SHA_512 = 3,
};

enum class Mgf : uint32_t {
    MGF1 = 0,
};

// The scheme of one operation: asymmetric paddings and symmetric cipher modes.
enum class Padding : uint32_t {
    RSAES_OAEP = 0,
    RSASSA_PSS = 1,
    RSASSA_PSS_NOHASH = 2,
    RSAES_PKCS_15 = 3,
    RSASSA_PKCS_15 = 4,
    ECIES = 5,
    ECDSA = 6,
    CBC_NOPAD = 7,
    CBC_PKCS7 = 8,
    CBC_ISO_ONE_ZERO = 9,
    ECB_NOPAD = 10,
    CBC_ZEROS_PADDING = 11,
    NO_PADDING = 12,
};

// "Alg::RSA_2048" and so on; the empty text for values outside the enumerations.
std::string_view alg_name(Alg a);
std::string_view hash_name(Hash h);
std::string_view mgf_name(Mgf m);
std::string_view padding_name(Padding p);
inline std::string_view enum_name(Alg a) { return alg_name(a); }
inline std::string_view enum_name(Hash h) { return hash_name(h); }
inline std::string_view enum_name(Mgf m) { return mgf_name(m); }
inline std::string_view enum_name(Padding p) { return padding_name(p); }

// Scheme classes. NO_PADDING belongs to none of them and is reported with an error line.
bool is_encryption_scheme(Padding p);
bool is_signature_scheme(Padding p);
bool is_symmetric_scheme(Padding p);

// One-shot digest of the four supported hashes; throws Exception for any other value.
Bytes digest(Hash hash, const Bytes& data);

// Dotted decimal text of an object identifier, "1.2.840.10045.3.1.7".
std::string oid_text(const CryptoPP::OID& oid);

// The NIST curves the module recognises (built once, read-only afterwards).
using ECGroup = CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP>;
const ECGroup& p256_group();
const ECGroup& p384_group();

} // namespace crypto

// Flags of a key; AUTH_ALWAYS: every use of the private key needs a fresh authentication.
enum class KeyProperty : uint8_t {
    AUTH_ALWAYS = 0x01,
};
std::string_view enum_name(KeyProperty p);
// Names of the set flags joined by "|"; unnamed bits are left out.
std::string key_property_names(uint8_t keyprops);

// Key usage bits of AlgorithmInfo::usage.
inline constexpr uint8_t USAGE_WRAP = 0x01;
inline constexpr uint8_t USAGE_ENCRYPT = 0x02;
inline constexpr uint8_t USAGE_SIGN = 0x04;
inline constexpr uint8_t USAGE_ANY = 0xFF;

// Description of a key: algorithm, block length in bytes (RSA modulus, EC field,
// cipher block), usage and key properties.
struct AlgorithmInfo {
    crypto::Alg alg = crypto::Alg::UNSUPPORTED;
    uint64_t size = 0;
    uint8_t usage = USAGE_ANY;
    uint8_t keyprops = 0;

    static AlgorithmInfo from_rsa_key(const CryptoPP::RSAFunction& key);
    static AlgorithmInfo from_ecc_key(const CryptoPP::DL_PublicKey_EC<CryptoPP::ECP>& key);
    static AlgorithmInfo from_oid(const CryptoPP::OID& curve);
    // The subject public key and key usage of a certificate; decoding errors of the
    // key are the cipher library's exceptions.
    static AlgorithmInfo from_x509_cert(const crypto::X509Certificate& cert);
    // Key specs of the smart-card minidriver interface (1 exchange, 2 signature,
    // 3-5 ECDSA P-256/384/521, 6-8 ECDH P-256/384/521); keysize in bits, RSA only.
    static Ret<AlgorithmInfo> from_keyspec(uint64_t keyspec, uint64_t keysize);

    uint64_t to_keyspec() const;
    AlgorithmInfo with_default_size() const;

    bool operator==(const AlgorithmInfo&) const = default;
};

namespace crypto {
bool is_rsa(const AlgorithmInfo& a);
bool is_ecc(const AlgorithmInfo& a);
bool is_aes(const AlgorithmInfo& a);
bool is_des(const AlgorithmInfo& a);
bool is_des3(const AlgorithmInfo& a);
} // namespace crypto

// Parameters of one cryptographic operation.
struct CryptoParams {
    std::optional<crypto::Padding> padding;
    std::optional<crypto::Hash> hash;
    std::optional<crypto::Mgf> mgf;
    std::optional<uint64_t> salt_length;
    std::optional<Bytes> iv;

    // True when no scheme is named (padding, hash and mgf all absent): the raw operation.
    bool is_raw() const { return !padding && !hash && !mgf; }

    bool operator==(const CryptoParams&) const = default;
};

// An algorithm with its parameters, performed by the card (native) or completed on the host.
struct Mechanism {
    AlgorithmInfo algorithm;
    CryptoParams params;
    bool native = false;

    // The set order: alg, padding, hash, mgf, native. Size, usage, key properties,
    // salt length and IV take no part.
    uint64_t order_key() const;
    bool operator<(const Mechanism& o) const { return order_key() < o.order_key(); }
};

// A key pair handed to a token for import.
struct DEREncodedKeyPair {
    AlgorithmInfo algorithm;
    Bytes public_key;   // DER SubjectPublicKeyInfo
    Bytes private_key;  // DER, never printed
};

void to_json(nlohmann::json& j, const AlgorithmInfo& a);
void to_json(nlohmann::json& j, const CryptoParams& p);
void to_json(nlohmann::json& j, const Mechanism& m);

} // namespace og

template <>
struct fmt::formatter<og::AlgorithmInfo> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::AlgorithmInfo& a, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "AlgorithmInfo(alg={}, size={}, usage={}, keyprops={})", a.alg, a.size,
                              unsigned(a.usage), og::key_property_names(a.keyprops));
    }
};

template <>
struct fmt::formatter<og::CryptoParams> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::CryptoParams& p, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "CryptoParams(padding={}, hash={}, mgf={})", p.padding, p.hash, p.mgf);
    }
};

template <>
struct fmt::formatter<og::Mechanism> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::Mechanism& m, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "Mechanism(alg={}, block_size={} Bytes, padding={}, hash={}, mgf={}, native={})",
                              m.algorithm.alg, m.algorithm.size, m.params.padding, m.params.hash, m.params.mgf,
                              m.native);
    }
};

template <>
struct fmt::formatter<og::DEREncodedKeyPair> : og::IgnoreSpec {
    template <typename Ctx>
    auto format(const og::DEREncodedKeyPair& k, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "Alg={}, Pub={:x}", k.algorithm, k.public_key);
    }
};
