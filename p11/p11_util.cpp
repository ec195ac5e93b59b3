/*
 * Translates between PKCS#11 mechanisms and the token model's CryptoParams in both directions. It
 * also derives a token's mechanism list and its CK_MECHANISM_INFO from the token's Mechanism
 * entries, checks application CKA_IDs and templates before any card command, and fills
 * CK_TOKEN_INFO. ck_mech_to_mw_params dispatches on the mechanism type and hands OAEP, PSS and CBC
 * parameters to helpers that refuse malformed input with CKR_MECHANISM_PARAM_INVALID.
 * listed_mechanism_types merges mw_params_to_ck_mechs over every token mechanism, and
 * ck_mech_info_for describes each listed type. No state is kept between calls.
 */
#include "p11/p11_util.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "p11/p11_log.h"

namespace og::p11 {

namespace {

using crypto::Alg;
using crypto::Hash;
using crypto::Padding;

// Only the four SHA digest mechanisms map to a Hash; any other value gives nullopt, which OAEP and
// PSS parsing report as an unknown hash function.
std::optional<Hash> hash_of_mechanism(CK_MECHANISM_TYPE hash_alg) {
    switch (hash_alg) {
    case CKM_SHA_1: return Hash::SHA_1;
    case CKM_SHA256: return Hash::SHA_256;
    case CKM_SHA384: return Hash::SHA_384;
    case CKM_SHA512: return Hash::SHA_512;
    default: return std::nullopt;
    }
}

// The MGF1 constant that pairs with a hash; OAEP and PSS accept only this pairing, so CKM_SHA256
// must come with CKG_MGF1_SHA256.
CK_RSA_PKCS_MGF_TYPE mgf_for(Hash h) {
    switch (h) {
    case Hash::SHA_1: return CKG_MGF1_SHA1;
    case Hash::SHA_256: return CKG_MGF1_SHA256;
    case Hash::SHA_384: return CKG_MGF1_SHA384;
    case Hash::SHA_512: return CKG_MGF1_SHA512;
    }
    return 0;
}

// Digest length in bytes, which PSS also demands as the salt length: SHA-384 gives 48.
CK_ULONG digest_size(Hash h) {
    switch (h) {
    case Hash::SHA_1: return 20;
    case Hash::SHA_256: return 32;
    case Hash::SHA_384: return 48;
    case Hash::SHA_512: return 64;
    }
    return 0;
}

std::string_view mgf_name_for(Hash h) {
    switch (h) {
    case Hash::SHA_1: return "CKG_MGF1_SHA1";
    case Hash::SHA_256: return "CKG_MGF1_SHA256";
    case Hash::SHA_384: return "CKG_MGF1_SHA384";
    case Hash::SHA_512: return "CKG_MGF1_SHA512";
    }
    return {};
}

// Every parameter fault of a known mechanism ends in CKR_MECHANISM_PARAM_INVALID; an unknown
// mechanism instead gets CKR_MECHANISM_INVALID in the dispatcher.
P11Error param_error(std::string msg) { return P11Error(CKR_MECHANISM_PARAM_INVALID, std::move(msg)); }

// Takes p by value and returns the filled copy; on any failure only the error comes back, so the
// fields set early never escape.
Ret<CryptoParams, P11Error> oaep_params(const CK_MECHANISM& mech, CryptoParams p) {
    p.padding = Padding::RSAES_OAEP;
    p.mgf = crypto::Mgf::MGF1;
    // The parameter names the hash that pads: without it there is nothing to pad with.
    if (!mech.pParameter) return param_error("CKM_RSA_PKCS_OAEP needs a CK_RSA_PKCS_OAEP_PARAMS parameter");
    // The length must equal the struct's size before the cast, so the fields below are read only
    // from a buffer of the struct's full size.
    if (mech.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
        return param_error(fmt::format("Invalid parameter struct size : {} (expecting {})", mech.ulParameterLen,
                                       sizeof(CK_RSA_PKCS_OAEP_PARAMS)));
    const auto& prm = *static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mech.pParameter);
    auto hash = hash_of_mechanism(prm.hashAlg);
    if (!hash) return param_error(fmt::format("Unknown hash function parameter: {}", prm.hashAlg));
    // Example: hashAlg CKM_SHA256 with mgf CKG_MGF1_SHA1 is refused, and the message names
    // CKG_MGF1_SHA256 as expected.
    if (prm.mgf != mgf_for(*hash))
        return param_error(fmt::format("Mismatched MGF1 function parameter: {}, expecting {}", prm.mgf,
                                       mgf_name_for(*hash)));
    p.hash = hash;
    // A non-null source data pointer is refused whatever its length; only OAEP without a label
    // passes.
    if (prm.pSourceData) return param_error("Source data not supported for OAEP");
    return p;
}

// own_hash is the hash that a combined mechanism such as CKM_SHA256_RSA_PKCS_PSS fixes; nullopt
// means plain CKM_RSA_PKCS_PSS, whose padding becomes RSASSA_PSS_NOHASH.
Ret<CryptoParams, P11Error> pss_params(const CK_MECHANISM& mech, CryptoParams p, std::optional<Hash> own_hash) {
    p.padding = own_hash ? Padding::RSASSA_PSS : Padding::RSASSA_PSS_NOHASH;
    p.hash = own_hash;
    p.mgf = crypto::Mgf::MGF1;
    // Without a parameter a PSS mechanism names no salt and no mask function to sign with.
    if (!mech.pParameter)
        return param_error("A PSS mechanism needs a CK_RSA_PKCS_PSS_PARAMS parameter naming its hash");
    if (mech.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return param_error(fmt::format("Invalid parameter struct size : {} (expecting {})", mech.ulParameterLen,
                                       sizeof(CK_RSA_PKCS_PSS_PARAMS)));
    const auto& prm = *static_cast<const CK_RSA_PKCS_PSS_PARAMS*>(mech.pParameter);
    p.salt_length = prm.sLen;
    auto hash = hash_of_mechanism(prm.hashAlg);
    if (!hash) return param_error(fmt::format("Unknown hash function parameter: {}", prm.hashAlg));
    // Example: CKM_SHA384_RSA_PKCS_PSS with hashAlg CKM_SHA256 is refused, since the parameter
    // would hash differently from the mechanism.
    if (own_hash && *hash != *own_hash)
        return param_error(fmt::format("Parameter specifies inconsistent hash ({}) for mechanism {} (expecting {})",
                                       crypto::hash_name(*hash).substr(6), mech.mechanism, *own_hash));
    // For plain CKM_RSA_PKCS_PSS this is where the hash is first set: only the parameter names the
    // digest of the caller's input.
    p.hash = hash;
    // The host's PSS encoding masks with MGF1 over the signature's hash and salts with
    // the digest length; any other form is refused rather than signed another way.
    if (prm.mgf != mgf_for(*hash))
        return param_error(fmt::format("Mismatched MGF1 function parameter: {}, expecting {}", prm.mgf,
                                       mgf_name_for(*hash)));
    // Worked case: hashAlg CKM_SHA256, mgf CKG_MGF1_SHA256 and sLen 32 pass; sLen 20 with SHA-256
    // is refused.
    if (prm.sLen != digest_size(*hash))
        return param_error(fmt::format("Unsupported salt length parameter sLen: {} (expecting {})", prm.sLen,
                                       digest_size(*hash)));
    return p;
}

// The IV of a CBC mechanism: exactly one cipher block from the parameter.
Ret<CryptoParams, P11Error> cbc_params(const CK_MECHANISM& mech, Padding pad, size_t block) {
    // A missing parameter is reported as length 0; a 16-byte IV given to a DES3 mechanism fails
    // because block is 8 there.
    if (!mech.pParameter || mech.ulParameterLen != block)
        return param_error(fmt::format("Invalid IV length : {} (expecting {})",
                                       mech.pParameter ? mech.ulParameterLen : 0, block));
    CryptoParams p;
    p.padding = pad;
    const auto* iv = static_cast<const uint8_t*>(mech.pParameter);
    p.iv = Bytes(iv, iv + block);
    return p;
}

// Picks the RSASSA rather than the RSAES form of PKCS#1 v1.5 padding, so CKM_RSA_PKCS maps
// differently for signing than for encryption.
bool is_signing(CryptoOperation op) { return op == CryptoOperation::Sign || op == CryptoOperation::Verify; }

} // namespace

Ret<CryptoParams, P11Error> ck_mech_to_mw_params(CryptoOperation op, const CK_MECHANISM& mech) {
    OG_FUNC(log::PKCS11, mech);
    CryptoParams p;
    const Padding pkcs15 = is_signing(op) ? Padding::RSASSA_PKCS_15 : Padding::RSAES_PKCS_15;
    // Captures p by reference and returns a copy; each case returns at once, so p is filled once
    // per call.
    auto simple = [&](Padding pad, std::optional<Hash> h) -> Ret<CryptoParams, P11Error> {
        p.padding = pad;
        p.hash = h;
        return p;
    };
    switch (mech.mechanism) {
    case CKM_RSA_PKCS: return simple(pkcs15, std::nullopt);
    case CKM_RSA_X_509: return simple(Padding::NO_PADDING, std::nullopt);
    case CKM_SHA1_RSA_PKCS: return simple(pkcs15, Hash::SHA_1);
    case CKM_SHA256_RSA_PKCS: return simple(pkcs15, Hash::SHA_256);
    case CKM_SHA384_RSA_PKCS: return simple(pkcs15, Hash::SHA_384);
    case CKM_SHA512_RSA_PKCS: return simple(pkcs15, Hash::SHA_512);
    case CKM_RSA_PKCS_OAEP: return oaep_params(mech, p);
    case CKM_RSA_PKCS_PSS: return pss_params(mech, p, std::nullopt);
    case CKM_SHA1_RSA_PKCS_PSS: return pss_params(mech, p, Hash::SHA_1);
    case CKM_SHA256_RSA_PKCS_PSS: return pss_params(mech, p, Hash::SHA_256);
    case CKM_SHA384_RSA_PKCS_PSS: return pss_params(mech, p, Hash::SHA_384);
    case CKM_SHA512_RSA_PKCS_PSS: return pss_params(mech, p, Hash::SHA_512);
    case CKM_DES3_ECB: return simple(Padding::ECB_NOPAD, std::nullopt);
    case CKM_DES3_CBC: return cbc_params(mech, Padding::CBC_NOPAD, 8);
    case CKM_DES3_CBC_PAD: return cbc_params(mech, Padding::CBC_PKCS7, 8);
    // ECDSA has no padding; only the hash tells the plain mechanism, which takes a finished
    // digest, from the hashing ones.
    case CKM_ECDSA: return simple(Padding::NO_PADDING, std::nullopt);
    case CKM_ECDSA_SHA1: return simple(Padding::NO_PADDING, Hash::SHA_1);
    case CKM_ECDSA_SHA256: return simple(Padding::NO_PADDING, Hash::SHA_256);
    case CKM_ECDSA_SHA384: return simple(Padding::NO_PADDING, Hash::SHA_384);
    case CKM_ECDSA_SHA512: return simple(Padding::NO_PADDING, Hash::SHA_512);
    case CKM_AES_ECB: return simple(Padding::ECB_NOPAD, std::nullopt);
    case CKM_AES_CBC: return cbc_params(mech, Padding::CBC_NOPAD, 16);
    case CKM_AES_CBC_PAD: return cbc_params(mech, Padding::CBC_PKCS7, 16);
    // Any mechanism not listed above gets CKR_MECHANISM_INVALID, even a defined PKCS#11 one, with
    // its numeric type in the message.
    default: return P11Error(CKR_MECHANISM_INVALID, fmt::format("Unsupported mechanism: {}", mech.mechanism));
    }
}

std::set<CK_MECHANISM_TYPE> mw_params_to_ck_mechs(const Mechanism& mech) {
    const auto& alg = mech.algorithm;
    const auto& pad = mech.params.padding;
    const auto& hash = mech.params.hash;
    // Picks one of four types by the mechanism's hash and throws when there is none, since no
    // hashing type can be chosen without a hash.
    auto by_hash = [&](CK_MECHANISM_TYPE sha1, CK_MECHANISM_TYPE sha256, CK_MECHANISM_TYPE sha384,
                       CK_MECHANISM_TYPE sha512) -> CK_MECHANISM_TYPE {
        if (!hash) throw Exception(fmt::format("Mechanism without hash: {}", mech));
        switch (*hash) {
        case Hash::SHA_1: return sha1;
        case Hash::SHA_256: return sha256;
        case Hash::SHA_384: return sha384;
        case Hash::SHA_512: return sha512;
        }
        return CKM_VENDOR_DEFINED;
    };
    if (crypto::is_rsa(alg)) {
        if (!pad) return {CKM_RSA_X_509};
        switch (*pad) {
        // Key pair generation is listed beside the operation types; listed_mechanism_types later
        // drops it for tokens that make no key pairs.
        case Padding::RSAES_OAEP: return {CKM_RSA_PKCS_OAEP, CKM_RSA_PKCS_KEY_PAIR_GEN};
        case Padding::RSASSA_PSS:
            return {by_hash(CKM_SHA1_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS, CKM_SHA384_RSA_PKCS_PSS,
                            CKM_SHA512_RSA_PKCS_PSS),
                    CKM_RSA_PKCS_KEY_PAIR_GEN};
        case Padding::RSASSA_PSS_NOHASH: return {CKM_RSA_PKCS_PSS};
        case Padding::RSAES_PKCS_15: return {CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN};
        // Example: RSASSA_PKCS_15 with SHA_256 gives {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS,
        // CKM_RSA_PKCS_KEY_PAIR_GEN}, that is, the hashing type plus the type that signs a ready
        // digest.
        case Padding::RSASSA_PKCS_15:
            return {by_hash(CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS),
                    CKM_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN};
        case Padding::NO_PADDING: return {CKM_RSA_X_509};
        default: return {CKM_VENDOR_DEFINED};
        }
    }
    if (crypto::is_ecc(alg)) {
        // Without a hash this is plain CKM_ECDSA, with one the matching hashing type; both add EC
        // key pair generation.
        if (!hash) return {CKM_ECDSA, CKM_EC_KEY_PAIR_GEN};
        return {by_hash(CKM_ECDSA_SHA1, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512), CKM_EC_KEY_PAIR_GEN};
    }
    // Shared by AES and DES3: no padding or CBC_NOPAD gives plain CBC, PKCS#7 padding the _PAD
    // type and ECB_NOPAD the ECB type. ISO one-zero padding gives CKM_VENDOR_DEFINED, and any
    // other padding gives plain CBC.
    auto block = [&](CK_MECHANISM_TYPE cbc, CK_MECHANISM_TYPE cbc_pad, CK_MECHANISM_TYPE ecb)
        -> std::set<CK_MECHANISM_TYPE> {
        if (!pad || *pad == Padding::CBC_NOPAD) return {cbc};
        if (*pad == Padding::CBC_PKCS7) return {cbc_pad};
        if (*pad == Padding::ECB_NOPAD) return {ecb};
        if (*pad == Padding::CBC_ISO_ONE_ZERO) return {CKM_VENDOR_DEFINED};
        return {cbc};
    };
    if (crypto::is_aes(alg)) return block(CKM_AES_CBC, CKM_AES_CBC_PAD, CKM_AES_ECB);
    if (crypto::is_des3(alg)) return block(CKM_DES3_CBC, CKM_DES3_CBC_PAD, CKM_DES3_ECB);
    return {CKM_VENDOR_DEFINED};
}

bool makes_key_pairs(Token& token) { return token.info().makes_key_pairs; }

std::set<CK_MECHANISM_TYPE> listed_mechanism_types(Token& token) {
    std::set<CK_MECHANISM_TYPE> types;
    // merge moves each type into the result, so a type produced by several mechanisms appears
    // once.
    for (const auto& m : token.info().mechanisms) types.merge(mw_params_to_ck_mechs(m));
    // Removal happens after all merges, so no mechanism entry can bring the generation types back.
    if (!makes_key_pairs(token)) {
        types.erase(CKM_RSA_PKCS_KEY_PAIR_GEN);
        types.erase(CKM_EC_KEY_PAIR_GEN);
    }
    return types;
}

namespace {
// Bits for the fixed RSA and curve algorithms (P-521 gives 521, not a byte multiple); any other
// algorithm reports its own size field.
CK_ULONG key_size_for(const AlgorithmInfo& alg) {
    switch (alg.alg) {
    case Alg::RSA_1024: return 1024;
    case Alg::RSA_2048: return 2048;
    case Alg::RSA_3072: return 3072;
    case Alg::RSA_4096: return 4096;
    case Alg::ECC_P256: return 256;
    case Alg::ECC_P384: return 384;
    case Alg::ECC_P521: return 521;
    default: return alg.size;
    }
}
} // namespace

CK_MECHANISM_INFO ck_mech_info_for(const Mechanism& mech, CK_MECHANISM_TYPE type) {
    CK_MECHANISM_INFO info{};
    const auto& alg = mech.algorithm;
    // Minimum and maximum are equal because each mechanism entry carries one algorithm, and so one
    // key size.
    info.ulMinKeySize = info.ulMaxKeySize = key_size_for(alg);
    const bool asym = crypto::is_rsa(alg) || crypto::is_ecc(alg);
    // Example: an RSA_2048 entry asked for CKM_RSA_PKCS_KEY_PAIR_GEN gets 2048 and 2048 with
    // CKF_GENERATE_KEY_PAIR | CKF_HW, and no operation flags.
    if (asym && (type == CKM_RSA_PKCS_KEY_PAIR_GEN || type == CKM_EC_KEY_PAIR_GEN)) {
        info.flags = CKF_GENERATE_KEY_PAIR;
    } else if (asym) {
        // Only what the entry points carry out: C_WrapKey and C_UnwrapKey are not offered,
        // so no mechanism claims them.
        // The host verifies a PSS signature only together with its hash: the mechanism
        // that signs a digest the caller made signs on the card but verifies nowhere.
        const bool host_verifies = mech.params.padding != crypto::Padding::RSASSA_PSS_NOHASH;
        // Example: a P-256 signing entry gets CKF_SIGN, CKF_VERIFY and the EC field and curve
        // flags; an RSA entry with RSASSA_PSS_NOHASH gets CKF_SIGN without CKF_VERIFY.
        if (alg.usage & USAGE_SIGN) info.flags |= CKF_SIGN | (host_verifies ? CKF_VERIFY : 0);
        if (crypto::is_rsa(alg) && (alg.usage & USAGE_ENCRYPT)) info.flags |= CKF_ENCRYPT | CKF_DECRYPT;
        if (crypto::is_ecc(alg))
            info.flags |= CKF_EC_F_P | CKF_EC_F_2M | CKF_EC_ECPARAMETERS | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS |
                          CKF_EC_COMPRESS;
    }
    // Secret-key mechanisms get no function flag: no card carries out a secret-key
    // operation, whose entry points therefore always end in CKR_FUNCTION_NOT_SUPPORTED.
    info.flags |= CKF_HW;
    return info;
}

// The label is the CKA_ID's bytes taken unchanged as characters: 255 nonzero bytes pass, 256 bytes
// are refused, and so is {0x41, 0x00}.
Ret<std::string, P11Error> container_label_of_id(const P11Attribute& id) {
    const Bytes bytes = id.get_bytearray();
    if (bytes.size() > MAX_CONTAINER_LABEL) {
        std::string text = fmt::format("A CKA_ID of {} bytes is longer than any key container's label ({} bytes)",
                                       bytes.size(), MAX_CONTAINER_LABEL);
        OG_LOG(log::PKCS11, L_ERROR, "{}", text);
        return P11Error(CKR_ATTRIBUTE_VALUE_INVALID, std::move(text));
    }
    if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end()) {
        std::string text = "A CKA_ID holding a zero byte cannot name a key container";
        OG_LOG(log::PKCS11, L_ERROR, "{}", text);
        return P11Error(CKR_ATTRIBUTE_VALUE_INVALID, std::move(text));
    }
    return std::string(bytes.begin(), bytes.end());
}

// Stops at the first attribute that fails and reports only that one; an empty template passes.
Ret<void, P11Error> check_template_values(const P11Template& tpl) {
    for (const auto& [type, attr] : tpl) {
        const auto& value = attr.value();
        // An absent value fails for every type. Sizes are checked only for ulong and bool
        // attributes, so any other attribute passes with any length. Example: CKA_CLASS given 4
        // bytes where CK_ULONG is 8 fails, logged as 4 bytes.
        const bool fits = value && (!is_ulong_attribute(type) || value->size() == sizeof(CK_ULONG)) &&
                          (!is_bool_attribute(type) || value->size() == sizeof(CK_BBOOL));
        if (fits) continue;
        std::string text = fmt::format("The value of {} ({} bytes) is no value of its type", cka_name(type),
                                       value ? value->size() : 0);
        OG_LOG(log::PKCS11, L_ERROR, "{}", text);
        return P11Error(CKR_ATTRIBUTE_VALUE_INVALID, std::move(text));
    }
    return {};
}

bool template_matches(P11Template tpl, CK_KEY_TYPE key_type, CK_OBJECT_CLASS object_class) {
    // Only attributes present are compared, so an empty template matches any key type and class.
    if (const auto* t = tpl.find(CKA_KEY_TYPE); t && t->get_ulong() != key_type) return false;
    if (const auto* c = tpl.find(CKA_CLASS); c && c->get_ulong() != object_class) return false;
    return true;
}

CK_KEY_TYPE mw_alg_to_ck_key_type(const AlgorithmInfo& alg) {
    if (crypto::is_ecc(alg)) return CKK_EC;
    if (crypto::is_rsa(alg)) return CKK_RSA;
    if (crypto::is_aes(alg)) return CKK_AES;
    if (crypto::is_des3(alg)) return CKK_DES3;
    return CKK_VENDOR_DEFINED;
}

CK_OBJECT_CLASS mw_type_to_ck_class(Object::Type type) {
    switch (type) {
    case Object::Type::OBJECT: return CKO_DATA;
    case Object::Type::CERTIFICATE: return CKO_CERTIFICATE;
    case Object::Type::PUBLIC_KEY: return CKO_PUBLIC_KEY;
    case Object::Type::PRIVATE_KEY: return CKO_PRIVATE_KEY;
    case Object::Type::SYMMETRIC_KEY: return CKO_SECRET_KEY;
    default: return CKO_VENDOR_DEFINED;
    }
}

// The field holds 16 characters, fewer than the hex of most serial numbers. A serial made
// from the GlobalPlatform issuer and card numbers starts with the identification scheme's
// OID, the same on every such card, and every source puts the digits that tell one card
// from its siblings last (card image number, IC serial number): those are what is shown.
std::string printable_serial(const Bytes& serial) {
    static const Bytes GP_SCHEME = {0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x03};
    auto begin = serial.begin();
    // The prefix is skipped only when bytes follow it; a serial that is exactly the prefix, or
    // shorter, is encoded whole.
    if (serial.size() > GP_SCHEME.size() && std::equal(GP_SCHEME.begin(), GP_SCHEME.end(), serial.begin()))
        begin += static_cast<std::ptrdiff_t>(GP_SCHEME.size());
    std::string text = hex_encode(Bytes(begin, serial.end()));
    // Keeps the last 16 hex characters: 10 bytes after the prefix give 20 characters, and the
    // first 4 are erased; a shorter text stays as it is and is blank-padded.
    if (text.size() > 16) text.erase(0, text.size() - 16);
    return text;
}

CK_TOKEN_INFO make_ck_token_info(const Token::Info& info) {
    CK_TOKEN_INFO ti{};
    put_padded(ti.label, info.label);
    // Runs after padding, so each colon of the label becomes a period while the blanks stay.
    std::replace(std::begin(ti.label), std::end(ti.label), ':', '.');
    put_padded(ti.manufacturerID, "");
    put_padded(ti.model, "");
    std::string serial;
    // Without a card serial the UUID is used, with dashes and braces dropped and letters
    // lower-cased; put_padded keeps only its first 16 characters.
    if (info.serial_number) {
        serial = printable_serial(*info.serial_number);
    } else {
        for (char c : info.uuid)
            if (c != '-' && c != '{' && c != '}') serial += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    put_padded(ti.serialNumber, serial);
    // Login is always required. MANUFACTURING sets no initialisation flag, PERSONALIZED sets both,
    // and any other life cycle sets only CKF_TOKEN_INITIALIZED.
    ti.flags = CKF_LOGIN_REQUIRED;
    if (info.lifeCycle != LifeCycle::MANUFACTURING) ti.flags |= CKF_TOKEN_INITIALIZED;
    if (info.lifeCycle == LifeCycle::PERSONALIZED) ti.flags |= CKF_USER_PIN_INITIALIZED;
    // Session counts are not tracked per token: current counts are unavailable and the limits
    // effectively infinite.
    ti.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    ti.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    ti.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    ti.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    ti.ulMaxPinLen = MAX_PIN_LEN;
    ti.ulMinPinLen = 1;
    ti.ulTotalPublicMemory = ti.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    ti.ulTotalPrivateMemory = ti.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    std::memcpy(ti.utcTime, "1970010100000000", 16);
    return ti;
}

} // namespace og::p11
