/*
 * Names, classifies and converts the crypto parameter types. It provides display names for the
 * enums from fixed tables, scheme predicates over Padding, digests, the shared P-256 and P-384
 * groups and algorithm predicates. The AlgorithmInfo constructors map RSA moduli, EC groups, curve
 * OIDs, certificates and numeric key specs to an Alg, a size and a usage. Keys with unhandled
 * sizes, exponents or curves become Alg::UNSUPPORTED with an info log; only from_keyspec returns
 * INVALID_DATA. Mechanisms get a packed ordering key, and all three types are written as JSON
 * records.
 */
#include "middleware/api/cryptoparams.h"

#include "common/misc.h"

#include <array>
#include <memory>

#include <cryptopp/asn.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>
#include <cryptopp/oids.h>
#include <cryptopp/rsa.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>
#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/jsonutil.h"
#include "common/logging.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/crypto/x509_min.h"

namespace og {
namespace crypto {

namespace {
template <size_t N>
std::string_view table_name(const std::array<std::string_view, N>& names, uint32_t v) {
    // An out-of-range value gives an empty view instead of reading past the table.
    return v < N ? names[v] : std::string_view();
}
} // namespace

std::string_view alg_name(Alg a) {
    // The table is indexed by the enum's numeric value, so its entries must stay in the enum's
    // order, as they must in the other name tables.
    static constexpr std::array<std::string_view, 11> names = {
        "Alg::RSA_1024", "Alg::RSA_2048", "Alg::RSA_3072", "Alg::RSA_4096", "Alg::AES",        "Alg::DES",
        "Alg::DES3",     "Alg::ECC_P256", "Alg::ECC_P384", "Alg::ECC_P521", "Alg::UNSUPPORTED",
    };
    return table_name(names, static_cast<uint32_t>(a));
}

std::string_view hash_name(Hash h) {
    static constexpr std::array<std::string_view, 4> names = {"Hash::SHA_1", "Hash::SHA_256", "Hash::SHA_384",
                                                              "Hash::SHA_512"};
    return table_name(names, static_cast<uint32_t>(h));
}

std::string_view mgf_name(Mgf m) {
    static constexpr std::array<std::string_view, 1> names = {"Mgf::MGF1"};
    return table_name(names, static_cast<uint32_t>(m));
}

std::string_view padding_name(Padding p) {
    static constexpr std::array<std::string_view, 13> names = {
        "Padding::RSAES_OAEP",       "Padding::RSASSA_PSS",       "Padding::RSASSA_PSS_NOHASH",
        "Padding::RSAES_PKCS_15",    "Padding::RSASSA_PKCS_15",   "Padding::ECIES",
        "Padding::ECDSA",            "Padding::CBC_NOPAD",        "Padding::CBC_PKCS7",
        "Padding::CBC_ISO_ONE_ZERO", "Padding::ECB_NOPAD",        "Padding::CBC_ZEROS_PADDING",
        "Padding::NO_PADDING",
    };
    return table_name(names, static_cast<uint32_t>(p));
}

bool is_encryption_scheme(Padding p) {
    switch (p) {
    case Padding::RSAES_OAEP:
    case Padding::RSAES_PKCS_15:
    case Padding::ECIES:
        return true;
    // NO_PADDING is logged as undecidable and reported false. Every other unlisted value counts as
    // an encryption scheme exactly when it is symmetric.
    case Padding::NO_PADDING:
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot determine whether NO_PADDING is an encryption scheme");
        return false;
    default:
        return is_symmetric_scheme(p);
    }
}

bool is_signature_scheme(Padding p) {
    switch (p) {
    case Padding::RSASSA_PSS:
    case Padding::RSASSA_PSS_NOHASH:
    case Padding::RSASSA_PKCS_15:
    case Padding::ECDSA:
        return true;
    // As in the other two predicates, NO_PADDING logs an error, so callers that accept it test for
    // it before calling.
    case Padding::NO_PADDING:
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot determine whether NO_PADDING is a signature scheme");
        return false;
    default:
        return false;
    }
}

bool is_symmetric_scheme(Padding p) {
    switch (p) {
    case Padding::CBC_NOPAD:
    case Padding::CBC_PKCS7:
    case Padding::CBC_ISO_ONE_ZERO:
    case Padding::ECB_NOPAD:
    case Padding::CBC_ZEROS_PADDING:
        return true;
    case Padding::NO_PADDING:
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Cannot determine whether NO_PADDING is a symmetric scheme");
        return false;
    default:
        return false;
    }
}

// Makes a new hash object for each call. A value outside the four cases throws Exception with its
// number instead of returning an empty digest.
Bytes digest(Hash hash, const Bytes& data) {
    std::unique_ptr<CryptoPP::HashTransformation> h;
    switch (hash) {
    case Hash::SHA_1: h = std::make_unique<CryptoPP::SHA1>(); break;
    case Hash::SHA_256: h = std::make_unique<CryptoPP::SHA256>(); break;
    case Hash::SHA_384: h = std::make_unique<CryptoPP::SHA384>(); break;
    case Hash::SHA_512: h = std::make_unique<CryptoPP::SHA512>(); break;
    default: throw Exception(fmt::format("Unknown hash {}", static_cast<uint32_t>(hash)));
    }
    Bytes out(h->DigestSize());
    h->CalculateDigest(out.data(), data.data(), data.size());
    return out;
}

std::string oid_text(const CryptoPP::OID& oid) { return oid_dotted(oid); }

const ECGroup& p256_group() {
    // Built once on first use as a function-local static and shared by reference; known_curve
    // compares groups against these instances.
    static const ECGroup group(CryptoPP::ASN1::secp256r1());
    return group;
}

const ECGroup& p384_group() {
    static const ECGroup group(CryptoPP::ASN1::secp384r1());
    return group;
}

// Treats every Alg up to RSA_4096 as RSA, which matches rsa_alg_for_bytes and with_default_size
// using the values 0 to 3 as RSA_BYTES indices.
bool is_rsa(const AlgorithmInfo& a) { return static_cast<uint32_t>(a.alg) <= static_cast<uint32_t>(Alg::RSA_4096); }
bool is_ecc(const AlgorithmInfo& a) {
    // ECC_P521 counts here, although among the constructors below only from_keyspec produces it.
    return a.alg == Alg::ECC_P256 || a.alg == Alg::ECC_P384 || a.alg == Alg::ECC_P521;
}
bool is_aes(const AlgorithmInfo& a) { return a.alg == Alg::AES; }
bool is_des(const AlgorithmInfo& a) { return a.alg == Alg::DES; }
bool is_des3(const AlgorithmInfo& a) { return a.alg == Alg::DES3; }

} // namespace crypto

using crypto::Alg;

// Only AUTH_ALWAYS has a name; every other value maps to an empty view.
std::string_view enum_name(KeyProperty p) { return p == KeyProperty::AUTH_ALWAYS ? "KeyProperty::AUTH_ALWAYS" : ""; }

std::string key_property_names(uint8_t keyprops) {
    std::vector<std::string_view> names;
    // Each of the eight bits is tested on its own and only named ones are kept, so AUTH_ALWAYS
    // together with an unnamed bit yields just that one name.
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(keyprops & (1u << bit))) continue;
        auto name = enum_name(static_cast<KeyProperty>(1u << bit));
        if (!name.empty()) names.push_back(name);
    }
    return join(names, "|");
}

namespace {

// Modulus lengths in bytes for RSA_1024 to RSA_4096, in Alg order: 1024 / 8 = 128 up to 4096 / 8 =
// 512.
constexpr uint64_t RSA_BYTES[] = {128, 256, 384, 512};

AlgorithmInfo make(Alg alg, uint64_t size, uint8_t usage = USAGE_ANY) { return AlgorithmInfo{alg, size, usage, 0}; }

// RSA_1024 .. RSA_4096 for a modulus length in bytes; nothing for other lengths.
std::optional<Alg> rsa_alg_for_bytes(uint64_t bytes) {
    // The loop index doubles as the Alg value, so 384 bytes matches index 2.
    for (uint32_t i = 0; i < 4; ++i)
        if (RSA_BYTES[i] == bytes) return static_cast<Alg>(i);
    return std::nullopt;
}

// The named-curve identifier of a group, as the group encodes itself; explicit parameters have none.
std::string curve_oid_text(const crypto::ECGroup& group) {
    CryptoPP::ByteQueue q;
    group.DEREncode(q);
    CryptoPP::byte tag = 0;
    // A group encoded by name starts with an OBJECT IDENTIFIER tag. Anything else, or a queue Peek
    // reads nothing from, is reported as explicit parameters.
    if (q.Peek(tag) == 0 || tag != CryptoPP::OBJECT_IDENTIFIER) return "explicit parameters";
    CryptoPP::OID oid;
    oid.BERDecode(q);
    return crypto::oid_text(oid);
}

std::optional<AlgorithmInfo> known_curve(const crypto::ECGroup& group) {
    if (group == crypto::p256_group()) return make(Alg::ECC_P256, 32);
    if (group == crypto::p384_group()) return make(Alg::ECC_P384, 48);
    return std::nullopt;
}

// digitalSignature or nonRepudiation: signing; keyEncipherment or dataEncipherment:
// wrapping and encryption; nothing known means any use.
uint8_t usage_from_cert(const crypto::X509Certificate& cert) {
    using crypto::KeyUsageBit;
    // A certificate with none of these bits restricts nothing and gets USAGE_ANY. digitalSignature
    // together with keyEncipherment gives SIGN, WRAP and ENCRYPT.
    uint8_t usage = 0;
    if (cert.has_key_usage(KeyUsageBit::DIGITAL_SIGNATURE) || cert.has_key_usage(KeyUsageBit::NON_REPUDIATION))
        usage |= USAGE_SIGN;
    if (cert.has_key_usage(KeyUsageBit::KEY_ENCIPHERMENT) || cert.has_key_usage(KeyUsageBit::DATA_ENCIPHERMENT))
        usage |= USAGE_WRAP | USAGE_ENCRYPT;
    return usage == 0 ? USAGE_ANY : usage;
}

} // namespace

AlgorithmInfo AlgorithmInfo::from_rsa_key(const CryptoPP::RSAFunction& key) {
    const uint64_t bits = key.GetModulus().BitCount();
    std::optional<Alg> alg;
    // Only bit counts in whole bytes are looked up. A 2047-bit modulus fails here and becomes
    // UNSUPPORTED with size 255 (2047 / 8).
    if (bits % 8 == 0) alg = rsa_alg_for_bytes(bits / 8);
    if (!alg) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported certificate RSA size: {}", bits);
        return make(Alg::UNSUPPORTED, bits / 8);
    }
    // A key of a supported size with an exponent no RSA key has (or one that would make
    // every operation slow) is no key the module works with either.
    if (auto problem = crypto::rsa_exponent_problem(key.GetPublicExponent(), key.GetModulus())) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported certificate RSA public exponent ({}) for size {}", *problem,
               bits);
        return make(Alg::UNSUPPORTED, bits / 8);
    }
    return make(*alg, bits / 8);
}

AlgorithmInfo AlgorithmInfo::from_ecc_key(const CryptoPP::DL_PublicKey_EC<CryptoPP::ECP>& key) {
    const auto& group = key.GetGroupParameters();
    if (auto info = known_curve(group)) return *info;
    OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported ECC key: {}", curve_oid_text(group));
    // An unrecognised group gets size 0 here, unlike from_x509_cert, which records the point size.
    return make(Alg::UNSUPPORTED, 0);
}

// Matches on the OID alone, without building a group.
AlgorithmInfo AlgorithmInfo::from_oid(const CryptoPP::OID& curve) {
    if (curve == CryptoPP::ASN1::secp256r1()) return make(Alg::ECC_P256, 32);
    if (curve == CryptoPP::ASN1::secp384r1()) return make(Alg::ECC_P384, 48);
    OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported ECC OID: {}", crypto::oid_text(curve));
    return make(Alg::UNSUPPORTED, 0);
}

AlgorithmInfo AlgorithmInfo::from_x509_cert(const crypto::X509Certificate& cert) {
    const uint8_t usage = usage_from_cert(cert);
    const auto& oid = cert.public_key_algorithm();
    AlgorithmInfo info;
    if (oid == CryptoPP::ASN1::rsaEncryption()) {
        // Only decoding failures throw here. Out-of-bounds keys come back from from_rsa_key as
        // UNSUPPORTED, not as errors.
        info = from_rsa_key(crypto::rsa_public_key_from_der(cert.subject_public_key_info()));
    } else if (oid == CryptoPP::ASN1::id_ecPublicKey()) {
        auto key = crypto::ecc_public_key_from_der(cert.subject_public_key_info());
        const auto& group = key.GetGroupParameters();
        if (auto known = known_curve(group)) {
            info = *known;
        } else {
            OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported ECC curve");
            // The size is the curve's uncompressed point length: 1 + 2 x 32 = 65 bytes over a
            // 256-bit field.
            info = make(Alg::UNSUPPORTED, group.GetCurve().EncodedPointSize(false));
        }
    } else {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Unsupported certificate algorithm: {}", crypto::oid_text(oid));
        info = make(Alg::UNSUPPORTED, 0);
    }
    // Usage comes from the certificate's key-usage bits whatever the algorithm, replacing the
    // USAGE_ANY that make set.
    info.usage = usage;
    info.keyprops = 0;
    return info;
}

Ret<AlgorithmInfo> AlgorithmInfo::from_keyspec(uint64_t keyspec, uint64_t keysize) {
    // Specs 2 to 5 are signing-only, while 1 and 6 to 8 allow any use. Spec 2 with 2048 gives
    // RSA_2048, size 256 and USAGE_SIGN.
    const uint8_t usage = (keyspec >= 2 && keyspec <= 5) ? USAGE_SIGN : USAGE_ANY;
    switch (keyspec) {
    case 1:
    case 2:
        // keysize is in bits. 3072 gives 384 bytes and RSA_3072. 2000 gives 250 bytes, which
        // matches no modulus, and 2001 is not whole bytes, so both are INVALID_DATA.
        if (keysize % 8 == 0)
            if (auto alg = rsa_alg_for_bytes(keysize / 8)) return make(*alg, keysize / 8, usage);
        return Error(Error::Code::INVALID_DATA, fmt::format("Unknown key spec {} with key size {}", keyspec, keysize));
    case 3:
    case 6: return make(Alg::ECC_P256, 32, usage);
    case 4:
    case 7: return make(Alg::ECC_P384, 48, usage);
    case 5:
    case 8: return make(Alg::ECC_P521, 66, usage);
    default: return Error(Error::Code::INVALID_DATA, fmt::format("Unknown key spec {}", keyspec));
    }
}

uint64_t AlgorithmInfo::to_keyspec() const {
    // Only usage equal to USAGE_SIGN counts as signing. This round-trips with from_keyspec: 3
    // gives ECC_P256 with USAGE_SIGN and maps back to 3, and 6 gives USAGE_ANY and maps back to 6.
    const bool signing = usage == USAGE_SIGN;
    switch (alg) {
    case Alg::ECC_P256: return signing ? 3 : 6;
    case Alg::ECC_P384: return signing ? 4 : 7;
    case Alg::ECC_P521: return signing ? 5 : 8;
    default: return crypto::is_rsa(*this) && signing ? 2 : 1;
    }
}

AlgorithmInfo AlgorithmInfo::with_default_size() const {
    AlgorithmInfo out = *this;
    // A size already set is kept and only zero is filled in; Alg::UNSUPPORTED keeps 0.
    if (out.size != 0) return out;
    switch (alg) {
    case Alg::RSA_1024:
    case Alg::RSA_2048:
    case Alg::RSA_3072:
    case Alg::RSA_4096: out.size = RSA_BYTES[static_cast<uint32_t>(alg)]; break;
    case Alg::AES: out.size = 16; break;
    case Alg::DES:
    case Alg::DES3: out.size = 8; break;
    case Alg::ECC_P256: out.size = 32; break;
    case Alg::ECC_P384: out.size = 48; break;
    case Alg::ECC_P521: out.size = 66; break;
    default: break;
    }
    return out;
}

uint64_t Mechanism::order_key() const {
    auto v = [](const auto& o) -> uint64_t { return o ? static_cast<uint64_t>(*o) : 0; };
    // An absent optional counts as 0. The packing sorts by algorithm, then padding, hash and MGF,
    // with native as the lowest bit, as long as padding stays below 16, hash below 256 and MGF
    // below 16. Values 1, 1, 1, 0 with native give 2 x (65536 + 4096 + 16) + 1 = 139297.
    const uint64_t k = 65536ull * static_cast<uint64_t>(algorithm.alg) + 4096ull * v(params.padding) +
                       16ull * v(params.hash) + v(params.mgf);
    return 2 * k + (native ? 1 : 0);
}

namespace {
template <typename E>
nlohmann::json optional_enum_json(const std::optional<E>& e) {
    // A present value is written as its enum_name text and an absent one as JSON null.
    return e ? nlohmann::json(std::string(enum_name(*e))) : nlohmann::json(nullptr);
}
} // namespace

// The "typeid" texts are fixed: they are the names other tools of the product know the records by.
void to_json(nlohmann::json& j, const AlgorithmInfo& a) {
    j["typeid"] = "struct og::AlgorithmInfo";
    j["algorithm"] = std::string(crypto::alg_name(a.alg));
    j["block_size"] = a.size;
    j["key_usage"] = static_cast<unsigned>(a.usage);
    j["key_properties"] = static_cast<unsigned>(a.keyprops);
}

void to_json(nlohmann::json& j, const CryptoParams& p) {
    j["typeid"] = "struct og::CryptoParams";
    j["padding"] = optional_enum_json(p.padding);
    j["hash"] = optional_enum_json(p.hash);
    j["mgf"] = optional_enum_json(p.mgf);
    j["salt_length"] = optional_json(p.salt_length);
    j["iv"] = optional_json(p.iv);
}

void to_json(nlohmann::json& j, const Mechanism& m) {
    j["typeid"] = "struct og::Mechanism";
    // The nested AlgorithmInfo and CryptoParams go through the to_json overloads above, so each
    // becomes a record with its own typeid.
    j["algorithm"] = m.algorithm;
    j["params"] = m.params;
    j["native"] = m.native;
}

} // namespace og
