// The constant vocabulary of the PIV card edge: identifiers, the object tables and
// the names of the PIV enumerations.

#include "middleware/cards/piv/piv.h"

#include <stdexcept>

#include "common/logging.h"

namespace og::piv {

namespace {

// Turns a raw position in the Object enumeration into an Object; the tables below address the
// groups of objects by these positions.
Object obj(int v) { return static_cast<Object>(v); }

// Retired key-management key n (1 to 20) in each group.
constexpr int RETIRED = 20;
// First position of each retired group: slots 21 to 40, certificates 46 to 65, private keys 71 to
// 90 and public keys 95 to 114. Each group's retired run follows the four standard members of that
// group, which start at 17, 42, 67 and 91.
constexpr int FIRST_RETIRED_SLOT = 21;
constexpr int FIRST_RETIRED_CERT = 46;
constexpr int FIRST_RETIRED_PRIVATE = 71;
constexpr int FIRST_RETIRED_PUBLIC = 95;

// The container's AID is the NIST RID followed by the two bytes of the identifier, high byte
// first: identifier 0x3000 appends 0x30, then 0x00.
Bytes container_aid(uint16_t id) {
    Bytes aid = NIST_RID;
    aid.push_back(static_cast<uint8_t>(id >> 8));
    aid.push_back(static_cast<uint8_t>(id));
    return aid;
}

// Container identifier and tag of every object that has a data object of its own.
struct DataObjectRow {
    Object object;
    // The two-byte identifier that container_aid appends to the RID.
    uint16_t container;
    // The tag that reads the object's data from the card.
    Bytes tag;
};

// Both the container table and the tag table are built from these rows, so the two always name the
// same objects.
std::vector<DataObjectRow> data_object_rows() {
    std::vector<DataObjectRow> rows{
        {Object::PAIRING_CODE, 0x1018, {0x5F, 0xC1, 0x23}},
        {Object::CCC, 0xDB00, {0x5F, 0xC1, 0x07}},
        {Object::DISCOVERY, 0x6050, {0x7E}},
        {Object::SECURITY_OBJECT, 0x9000, {0x5F, 0xC1, 0x06}},
        {Object::KEY_HISTORY, 0x6060, {0x5F, 0xC1, 0x0C}},
        {Object::CHUID, 0x3000, {0x5F, 0xC1, 0x02}},
        {Object::PRINTED_INFO, 0x3001, {0x5F, 0xC1, 0x09}},
        {Object::CH_FACIAL_IMAGE, 0x6030, {0x5F, 0xC1, 0x08}},
        {Object::CH_FINGERPRINTS, 0x6010, {0x5F, 0xC1, 0x03}},
        {Object::CH_IRIS_IMAGE, 0x1015, {0x5F, 0xC1, 0x21}},
        {Object::BIO_INFO_TEMPLATE, 0x1016, {0x7F, 0x61}},
        {Object::PIV_AUTH_CERT, 0x0101, {0x5F, 0xC1, 0x05}},
        {Object::CARD_AUTH_CERT, 0x0500, {0x5F, 0xC1, 0x01}},
        {Object::SIG_CERT, 0x0100, {0x5F, 0xC1, 0x0A}},
        {Object::KEY_MANAGEMENT_CERT, 0x0102, {0x5F, 0xC1, 0x0B}},
        {Object::SECURE_MESSAGING_CERT, 0x1017, {0x5F, 0xC1, 0x22}},
    };
    // Retired certificate n gets container 0x1000 + n and tag 5F C1 (0x0C + n). For n = 1 that is
    // 0x1001 and 5F C1 0D; for n = 20 it is 0x1014 and 5F C1 20. These tags sit just past the key
    // history tag 5F C1 0C.
    for (int n = 1; n <= RETIRED; ++n)
        rows.push_back({obj(FIRST_RETIRED_CERT + n - 1), static_cast<uint16_t>(0x1000 + n),
                        Bytes{0x5F, 0xC1, static_cast<uint8_t>(0x0C + n)}});
    return rows;
}

ContainerTable make_container_table() {
    ContainerTable t;
    // Keyed by the full AID, so a lookup must pass the RID together with the identifier.
    for (const auto& r : data_object_rows()) t.emplace(container_aid(r.container), r.object);
    return t;
}

TagTable make_tag_table() {
    TagTable t;
    for (const auto& r : data_object_rows()) t.emplace(r.object, r.tag);
    return t;
}

KeyReferenceTable make_key_reference_table() {
    KeyReferenceTable t{
        {Object::GLOBAL_PIN, 0x00},         {Object::APPLICATION_PIN, 0x80},
        {Object::UNBLOCKING_PIN, 0x81},     {Object::PRIMARY_FINGER, 0x96},
        {Object::SECONDARY_FINGER, 0x97},   {Object::PAIRING_CODE, 0x98},
        {Object::ADMINISTRATION_KEY, 0x9B}, {Object::SECURE_MESSAGING_KEY, 0x04},
        {Object::CARD_AUTH_SYMMETRIC_KEY, 0x9E},
    };
    // The four standard groups: PIV authentication, card authentication, signature, key management.
    constexpr uint8_t standard[] = {0x9A, 0x9E, 0x9C, 0x9D};
    // Each standard key reference goes to the same place in all four groups (slot, certificate,
    // private key, public key), so the four objects of one key share its reference.
    for (int i = 0; i < 4; ++i) {
        t.emplace(obj(17 + i), standard[i]);
        t.emplace(obj(42 + i), standard[i]);
        t.emplace(obj(67 + i), standard[i]);
        t.emplace(obj(91 + i), standard[i]);
    }
    // Retired key n takes reference 0x81 + n, giving 0x82 to 0x95. These start just above the
    // unblocking PIN's 0x81, and each is shared across the four groups like the standard
    // references.
    for (int n = 1; n <= RETIRED; ++n) {
        const auto ref = static_cast<uint8_t>(0x81 + n);
        t.emplace(obj(FIRST_RETIRED_SLOT + n - 1), ref);
        t.emplace(obj(FIRST_RETIRED_CERT + n - 1), ref);
        t.emplace(obj(FIRST_RETIRED_PRIVATE + n - 1), ref);
        t.emplace(obj(FIRST_RETIRED_PUBLIC + n - 1), ref);
    }
    return t;
}

// Both ends are included: range(115, 116) gives two objects.
std::set<Object> range(int first, int last) {
    std::set<Object> s;
    for (int v = first; v <= last; ++v) s.insert(obj(v));
    return s;
}

// In ascending order, starting from position 46, the first retired certificate.
std::vector<Object> retired_certificates() {
    std::vector<Object> v;
    for (int n = 0; n < RETIRED; ++n) v.push_back(obj(FIRST_RETIRED_CERT + n));
    return v;
}

} // namespace

const Bytes PIV_AID{0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes NIST_RID{0xA0, 0x00, 0x00, 0x03, 0x08};

// Built during start-up. container_aid reads NIST_RID, which is defined above, and objects in one
// file are initialised in their order of definition.
const ContainerTable PIV_CONTAINER_OBJECTS = make_container_table();
const TagTable PIV_OBJECT_TAGS = make_tag_table();
const KeyReferenceTable PIV_KEY_REFERENCES = make_key_reference_table();
// Only these six algorithms map to a PIV algorithm identifier; algo2piv gives no value for any
// other.
const AlgorithmTable PIV_ALGORITHM_IDS{
    {crypto::Alg::RSA_1024, ALGORITHM::RSA_1024}, {crypto::Alg::RSA_2048, ALGORITHM::RSA_2048},
    {crypto::Alg::RSA_3072, ALGORITHM::RSA_3072}, {crypto::Alg::RSA_4096, ALGORITHM::RSA_4096},
    {crypto::Alg::ECC_P256, ALGORITHM::ECC_P256}, {crypto::Alg::ECC_P384, ALGORITHM::ECC_P384},
};

const std::set<Object> PIV_ROLE_OBJECTS = range(0, 6);
// Each key group spans 24 positions: its four standard members and twenty retired ones, matching
// the counts used in make_key_reference_table.
const std::set<Object> PIV_SLOT_OBJECTS = range(17, 40);
const std::set<Object> PIV_CERTIFICATE_OBJECTS = range(42, 65);
const std::set<Object> PIV_PRIVATE_KEY_OBJECTS = range(67, 90);
const std::set<Object> PIV_PUBLIC_KEY_OBJECTS = range(91, 114);
const std::set<Object> PIV_SYMMETRIC_KEY_OBJECTS = range(115, 116);
const std::vector<Object> PIV_RETIRED_CERTIFICATE_OBJECTS = retired_certificates();

std::string_view enum_name(ALGORITHM a) {
    switch (a) {
    case ALGORITHM::THREE_KEY_3DES_ECB: return "ALGORITHM::THREE_KEY_3DES_ECB";
    case ALGORITHM::ALT_THREE_KEY_3DES_ECB: return "ALGORITHM::ALT_THREE_KEY_3DES_ECB";
    case ALGORITHM::RSA_4096: return "ALGORITHM::RSA_4096";
    case ALGORITHM::RSA_3072: return "ALGORITHM::RSA_3072";
    case ALGORITHM::RSA_1024: return "ALGORITHM::RSA_1024";
    case ALGORITHM::RSA_2048: return "ALGORITHM::RSA_2048";
    case ALGORITHM::AES_128_ECB: return "ALGORITHM::AES_128_ECB";
    case ALGORITHM::AES_192_ECB: return "ALGORITHM::AES_192_ECB";
    case ALGORITHM::AES_256_ECB: return "ALGORITHM::AES_256_ECB";
    case ALGORITHM::ECC_P256: return "ALGORITHM::ECC_P256";
    case ALGORITHM::ECC_P384: return "ALGORITHM::ECC_P384";
    case ALGORITHM::CIPHER_SUITE_2: return "ALGORITHM::CIPHER_SUITE_2";
    case ALGORITHM::CIPHER_SUITE_7: return "ALGORITHM::CIPHER_SUITE_7";
    }
    // An ALGORITHM value outside the listed cases gives an empty name, as do the two enum_name
    // overloads below for their enumerations.
    return {};
}

std::string_view enum_name(AUTH_PROTOCOL p) {
    switch (p) {
    case AUTH_PROTOCOL::WITNESS: return "AUTH_PROTOCOL::WITNESS";
    case AUTH_PROTOCOL::CHALLENGE: return "AUTH_PROTOCOL::CHALLENGE";
    case AUTH_PROTOCOL::RESPONSE: return "AUTH_PROTOCOL::RESPONSE";
    case AUTH_PROTOCOL::EXPONENTIATION: return "AUTH_PROTOCOL::EXPONENTIATION";
    }
    return {};
}

std::string_view enum_name(CERTIFICATE c) {
    switch (c) {
    case CERTIFICATE::ORVANE_PUBLIC_KEY: return "CERTIFICATE::ORVANE_PUBLIC_KEY";
    case CERTIFICATE::DER_X509: return "CERTIFICATE::DER_X509";
    case CERTIFICATE::INFO: return "CERTIFICATE::INFO";
    case CERTIFICATE::MSCUID: return "CERTIFICATE::MSCUID";
    case CERTIFICATE::ERROR_DETECTION_CODE: return "CERTIFICATE::ERROR_DETECTION_CODE";
    }
    return {};
}

std::string piv_object_name(Object o) { return std::string(enum_name(o)); }
// Each copies the name into an owned string, so a value without a name gives an empty string.
std::string piv_algorithm_name(ALGORITHM a) { return std::string(enum_name(a)); }
std::string piv_auth_protocol_name(AUTH_PROTOCOL p) { return std::string(enum_name(p)); }
std::string certificate_tag_name(CERTIFICATE c) { return std::string(enum_name(c)); }

// Only objects with a data object of their own have a tag; any other object, such as GLOBAL_PIN,
// throws std::out_of_range.
const Bytes& object_tag(Object o) {
    auto it = PIV_OBJECT_TAGS.find(o);
    if (it == PIV_OBJECT_TAGS.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

// An algorithm missing from PIV_ALGORITHM_IDS is logged as an error and gives no value.
std::optional<ALGORITHM> algo2piv(const crypto::Alg& alg) {
    if (auto it = PIV_ALGORITHM_IDS.find(alg); it != PIV_ALGORITHM_IDS.end()) return it->second;
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Unknown algorithm {}", alg);
    return std::nullopt;
}

// Compares the whole AID, RID included, against each entry; no match gives no value.
std::optional<Object> object_from_container_aid(const Bytes& aid) {
    for (const auto& [key, object] : PIV_CONTAINER_OBJECTS)
        if (key == aid) return object;
    return std::nullopt;
}

// Each object appears in only one row, so the first match is the only one; an object without a
// data object gives no value.
std::optional<Bytes> container_aid_from_object(Object o) {
    for (const auto& [key, object] : PIV_CONTAINER_OBJECTS)
        if (object == o) return key;
    return std::nullopt;
}

} // namespace og::piv
