#pragma once
// The 2.7-generation card edge: the commands of the access-control applet (ACA) and of the
// GSC-IS generic-container and PKI applets, and the records into which the card's
// GET PROPERTIES answers are read. Builders only assemble bytes; parsers send nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/asn1/tlv.h"
#include "common/ret.h"
#include "middleware/api/cryptoparams.h"
#include "middleware/reader/apdu.h"

namespace og::v27 {

enum class BufferType : uint8_t { TAGS = 1, VALUES = 2 };
std::string_view enum_name(BufferType t);

// --- builders ---
APDU ACA_GET_PROPERTIES();
APDU GET_PROPERTIES(uint8_t p1);
APDU GC_GET_PROPERTIES();
APDU ACA_GET_ACR_TABLE();
APDU ACA_GET_OBJECT_ACR_TABLE();
APDU ACA_GET_APPLET_LIST();
APDU ACA_GET_CHALLENGE();
APDU ACA_CHANGE_REFERENCE_DATA(const Bytes& old_value, const Bytes& new_value);
APDU ACA_RESET_RETRY_COUNTER(const Bytes& unblock_value, const Bytes& new_value);
APDU ACA_RESET_RETRY_COUNTER(const Bytes& new_value);
APDU ACA_PUT_XAUTH_KEY(const Bytes& key);
APDU ACA_UPDATE_PROPERTIES();
APDU ACA_UPDATE_XAUTH_PROPERTIES(uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4);
APDU ACA_RESET_CARD();
APDU GC_SELECT_OBJECT(const Bytes& oid);
APDU GC_READ_BUFFER(uint16_t offset, BufferType type, uint8_t count);
APDU GC_UPDATE_BUFFER(uint16_t offset, BufferType type, const Bytes& chunk);
APDU PKI_SIGN_DECRYPT(bool last, const Bytes& data);
APDU PKI_GENERATE_KEY();
APDU PKI_GET_PUBLIC_KEY();
APDU PKI_DESTROY_KEY();

// The instruction bytes of the access-control applet.
enum class ACA_INSTRUCTIONS : uint8_t {
    VERIFY = 0x20,
    CHANGE_REFERENCE_DATA = 0x24,
    UPDATE_PROPERTIES = 0x26,
    RESET_RETRY_COUNTER = 0x2C,
    SET_APPLICATION_UID = 0x2E,
    RESET_CARD = 0x38,
    REGISTER_APPLET = 0x48,
    REGISTER_ACR = 0x4A,
    GET_ACR = 0x4C,
    INITIALIZE_UPDATE = 0x50,
    GET_PROPERTIES = 0x56,
    LOGOUT = 0x5A,
    EXTERNAL_AUTHENTICATE = 0x82,
    GET_CHALLENGE = 0x84,
    SELECT = 0xA4,
    GET_RESPONSE = 0xC0,
    PUT_KEY = 0xD8,
    SET_STATUS = 0xF0,
};
std::string_view enum_name(ACA_INSTRUCTIONS i);

// "ACA_INSTRUCTIONS::GET_ACR" for 4C; empty for a byte outside the table.
std::string_view aca_instruction_name(uint8_t ins);
// "GCPKISKI_INSTRUCTIONS::READ_BUFFER" for 52; empty for a byte outside the table.
std::string_view gcpkiski_instruction_name(uint8_t ins);

// --- GET PROPERTIES records ---
struct ACAProperties {
    std::optional<bool> xauth_usable;
    std::optional<int32_t> xauth_challenge_type;
    std::optional<bool> fips;
    std::optional<bool> managed;
    std::optional<Bytes> version;
    std::optional<uint8_t> pin_length;
    std::optional<uint8_t> pin_min_length;
    std::optional<uint8_t> pin_max_length;
    std::optional<int32_t> interface_info;
};

struct BufferSizes {
    uint64_t tags_size = 0;
    uint64_t values_size = 0;
    bool operator==(const BufferSizes&) const = default;
};

struct PKIObjectProperties {
    AlgorithmInfo algorithm;
    bool has_private_key = false;
    bool has_public_key = false;
    uint64_t tags_size = 0;
    uint64_t values_size = 0;
};

struct GCPKIProperties {
    Bytes applet_info;
    std::unordered_map<Bytes, BufferSizes, asn1::BytesHash> gc_buffers;
    std::unordered_map<Bytes, PKIObjectProperties, asn1::BytesHash> pki_objects;
};

// The card's answer to GENERATE KEY and GET PUBLIC KEY: 7F 49 { 81 modulus, 82 exponent }.
struct RSAPublicKey {
    Bytes modulus;
    Bytes exponent;
};

// A malformed element is logged and left out; only a broken TLV structure fails (INVALID_DATA).
Ret<ACAProperties> parse_aca_properties(const Bytes& aca_properties);
Ret<GCPKIProperties> parse_gcpki_properties(const Bytes& applet_id, const Bytes& gcpki_properties);

// The 2.7 generation's key information (the T6200 has its own table): 06/10 RSA 1024,
// 07/20 RSA 2048; every other pair INVALID_DATA.
Ret<AlgorithmInfo> keyinfo2algorithm(uint8_t algorithm_id, uint8_t key_size_id);

} // namespace og::v27

namespace og {

// The instruction bytes of the generic-container, PKI and key-injection applets.
enum class GCPKISKI_INSTRUCTIONS : uint8_t {
    VERIFY = 0x20,
    SET_PROPERTIES = 0x34,
    SIGN_DECRYPT = 0x42,
    GENERATE_KEY = 0x46,
    INITIALIZE_UPDATE = 0x50,
    READ_BUFFER = 0x52,
    GET_PROPERTIES = 0x56,
    UPDATE_BUFFER = 0x58,
    EXTERNAL_AUTHENTICATE = 0x82,
    GET_CHALLENGE = 0x84,
    INTERNAL_AUTHENTICATE = 0x88,
    SELECT = 0xA4,
    READ_BINARY = 0xB0,
    GET_RESPONSE = 0xC0,
    GET_DATA = 0xCA,
    PUT_KEY = 0xD8,
    SET_STATUS = 0xF0,
};
std::string_view enum_name(GCPKISKI_INSTRUCTIONS i);

} // namespace og

