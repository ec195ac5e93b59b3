#pragma once
// The PIV card edge: identifiers and object tables, command builders, and the data
// objects the module reads and writes (CHUID, discovery object, application property
// template, generated public keys) with the PIN format of VERIFY.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/asn1/tlv.h"
#include "common/logtext.h"
#include "common/ret.h"
#include "middleware/cards/piv/piv_object.h"
#include "middleware/api/token_object.h"
#include "middleware/reader/apdu.h"
#include "middleware/api/cryptoparams.h"

namespace og::piv {

// --- identifiers ---

// The PIV application, the data of SELECT.
extern const Bytes PIV_AID;
// The registered provider identifier, the first five bytes of every container AID.
extern const Bytes NIST_RID;

// PIV algorithm identifiers: P1 of GENERAL AUTHENTICATE, element 80 of GENERATE.
enum class ALGORITHM : int32_t {
    THREE_KEY_3DES_ECB = 0x00,
    ALT_THREE_KEY_3DES_ECB = 0x03,
    RSA_4096 = 0x04,
    RSA_3072 = 0x05,
    RSA_1024 = 0x06,
    RSA_2048 = 0x07,
    AES_128_ECB = 0x08,
    AES_192_ECB = 0x0A,
    AES_256_ECB = 0x0C,
    ECC_P256 = 0x11,
    ECC_P384 = 0x14,
    CIPHER_SUITE_2 = 0x27,
    CIPHER_SUITE_7 = 0x2E,
};

// Tags inside the dynamic authentication template (7C) of GENERAL AUTHENTICATE.
enum class AUTH_PROTOCOL : int32_t {
    WITNESS = 0x80,
    CHALLENGE = 0x81,
    RESPONSE = 0x82,
    EXPONENTIATION = 0x85,
};

// Tags of a certificate container as this module writes and reads it.
enum class CERTIFICATE : int32_t {
    ORVANE_PUBLIC_KEY = 0x68,
    DER_X509 = 0x70,
    INFO = 0x71,
    MSCUID = 0x72,
    ERROR_DETECTION_CODE = 0xFE,
};

// "ALGORITHM::RSA_2048", "AUTH_PROTOCOL::CHALLENGE", "CERTIFICATE::DER_X509"; the
// empty text for unnamed values.
std::string_view enum_name(ALGORITHM a);
std::string_view enum_name(AUTH_PROTOCOL p);
std::string_view enum_name(CERTIFICATE c);
std::string piv_object_name(Object o);
std::string piv_algorithm_name(ALGORITHM a);
std::string piv_auth_protocol_name(AUTH_PROTOCOL p);
std::string certificate_tag_name(CERTIFICATE c);

// The one-byte tag of a container element.
inline Bytes tag_of(CERTIFICATE c) { return Bytes{static_cast<uint8_t>(c)}; }

// --- object tables (built once, read-only) ---

struct ObjectHash {
    size_t operator()(Object o) const noexcept { return static_cast<size_t>(o); }
};

using ContainerTable = std::unordered_map<Bytes, Object, asn1::BytesHash>;
using TagTable = std::unordered_map<Object, Bytes, ObjectHash>;
using KeyReferenceTable = std::unordered_map<Object, uint8_t, ObjectHash>;
using AlgorithmTable = std::unordered_map<crypto::Alg, ALGORITHM>;

extern const ContainerTable PIV_CONTAINER_OBJECTS;   // container AID -> object, 36 entries
extern const TagTable PIV_OBJECT_TAGS;               // object -> data-object tag, 36 entries
extern const KeyReferenceTable PIV_KEY_REFERENCES;   // object -> key reference, 105 entries
extern const AlgorithmTable PIV_ALGORITHM_IDS;       // algorithm -> PIV identifier, 6 entries

// The kinds of objects; the kind decides the token-object class.
extern const std::set<Object> PIV_ROLE_OBJECTS;
extern const std::set<Object> PIV_SLOT_OBJECTS;
extern const std::set<Object> PIV_CERTIFICATE_OBJECTS;
extern const std::set<Object> PIV_PRIVATE_KEY_OBJECTS;
extern const std::set<Object> PIV_PUBLIC_KEY_OBJECTS;
extern const std::set<Object> PIV_SYMMETRIC_KEY_OBJECTS;
// The retired key-management certificates, in their order (RETIRED_KM_1_CERT first).
extern const std::vector<Object> PIV_RETIRED_CERTIFICATE_OBJECTS;

// The data-object tag of an object; std::out_of_range "invalid unordered_map<K, T> key"
// for an object without one.
const Bytes& object_tag(Object o);

// The PIV identifier of an algorithm; empty (after an error line) for one without.
std::optional<ALGORITHM> algo2piv(const crypto::Alg& alg);
std::optional<Object> object_from_container_aid(const Bytes& aid);
std::optional<Bytes> container_aid_from_object(Object o);

// --- command builders (CLA 00, Le 256) ---

APDU VERIFY(uint8_t key_reference, const Bytes& data);
APDU VERIFY_STATUS(uint8_t key_reference);
APDU VERIFY_RESET(uint8_t key_reference);
APDU CHANGE_REFERENCE_DATA(uint8_t key_reference, const Bytes& current, const Bytes& replacement);
APDU RESET_RETRY_COUNTER(uint8_t key_reference, const Bytes& unblocking, const Bytes& replacement);
APDU GET_DATA(const Bytes& tag);
APDU PUT_DATA(const Bytes& object_tag, Bytes value);
APDU GENERAL_AUTHENTICATE(const ALGORITHM alg, const uint8_t KEY_REFERENCE, const AUTH_PROTOCOL protocol,
                          const Bytes data);
APDU GENERATE_ASYMMETRIC_KEYPAIR(const ALGORITHM alg, const uint8_t KEY_REFERENCE, const Bytes& parameters);

// --- data objects ---

struct Date {
    int16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    bool operator==(const Date&) const = default;
};

struct DataModel {
    // The Card Holder Unique Identifier. Elements other than 30, 34, 35, 36 and 3E are
    // ignored when reading and never written.
    struct CHUID {
        std::optional<Bytes> fascn;
        std::string guid;
        std::optional<Date> expiry;
        std::optional<std::string> cardholder_uuid;
        std::optional<Bytes> signature;

        Ret<Bytes> encode() const;
        static Ret<CHUID> parse(const Bytes& buf);
        bool operator==(const CHUID&) const = default;
    };
};

// The application property template of the SELECT answer.
struct AppPropertyTemplate {
    Bytes aid;
    Bytes reserved;                           // never filled by the decoder
    std::optional<Bytes> label;
    std::optional<Bytes> reserved_optional;   // never filled by the decoder
    std::optional<std::vector<Bytes>> algorithms;
};

struct DiscoveryTemplate {
    Bytes aid;
    uint16_t pin_usage_policy = 0;
};

struct RSAPublicKey {
    Bytes modulus;
    Bytes exponent;
};
struct ECCPublicKey {
    Bytes point;
};
using PublicKeyData = std::variant<RSAPublicKey, ECCPublicKey>;

Ret<AppPropertyTemplate> parse_app_properties(const Bytes& buf);
// Malformed content is INVALID_DATA with the decoder's text: the discovery object is
// optional, and a broken one must not make the card unusable.
Ret<DiscoveryTemplate> parse_discovery_object(const Bytes& buf);
// The answer of GENERATE (with or without its 7F49 template); a missing element throws
// std::out_of_range, malformed data og::Exception.
PublicKeyData parse_public_key(const Bytes& response);

// PIN rules (flag bits, tested in this order): 8 at least 6 bytes, 4 at most 8 bytes,
// 2 exactly 8 bytes, 1 digits only. A PIN shorter than 8 bytes is padded with FF.
Ret<Bytes, Role::ValidationError> pad_and_validate_pin(const Bytes& pin, const uint8_t spec);

} // namespace og::piv
