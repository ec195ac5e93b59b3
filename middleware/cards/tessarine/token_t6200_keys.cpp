// T6200 key generation and key import: the PIN-always rules a slot gets for a key that
// needs the PIN before every use, the PIVExt PUT KEY chains that carry RSA CRT components
// or an EC private scalar, and the order in which an import reaches the card: the whole
// command list and the container values are built first, the key goes to the card, and only
// a key the card accepted is written into the slot's container and shown as objects.

#include "middleware/cards/tessarine/token_t6200.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

using Format = TessarineCard::EncodingOptions::Format;
using piv::ALGORITHM;

// PUT KEY chains are cut so that every command stays a short APDU.
constexpr size_t PUT_KEY_CHUNK = 250;
// This rule tag precedes the six encoded ACR bytes in PIVEXT_PUT_ACR. Generation and import both
// use it.
constexpr uint8_t ACR_RULE_TAG = 0x33;

// Selects the RSA path of PIVEXT_PUT_KEY, which sends CRT components rather than a scalar.
bool is_rsa_alg(ALGORITHM a) {
    return a == ALGORITHM::RSA_1024 || a == ALGORITHM::RSA_2048 || a == ALGORITHM::RSA_3072 || a == ALGORITHM::RSA_4096;
}

// Only the two PIV curves map to a crypto algorithm. A nullopt here leads PIVEXT_PUT_KEY to return
// UNSUPPORTED.
std::optional<crypto::Alg> curve_of(ALGORITHM a) {
    if (a == ALGORITHM::ECC_P256) return crypto::Alg::ECC_P256;
    if (a == ALGORITHM::ECC_P384) return crypto::Alg::ECC_P384;
    return std::nullopt;
}

} // namespace

// Used in the unsupported-format error text. A value outside the four cases yields an empty view.
std::string_view enum_name(TessarineCard::EncodingOptions::Format f) {
    switch (f) {
    case Format::NO_ENCRYPTION: return "Format::NO_ENCRYPTION";
    case Format::AES_CBC_GP_KEK: return "Format::AES_CBC_GP_KEK";
    case Format::AES_KWP_GP_KEK: return "Format::AES_KWP_GP_KEK";
    case Format::AES_KWP_SKI: return "Format::AES_KWP_SKI";
    }
    return {};
}

// Personalization accepts secure channel, user or XAUTH1 with a PIN, while both usage rules are
// USER_ALWAYS. pki_object reads a USER_ALWAYS usage rule back as AUTH_ALWAYS, so a slot set up
// this way is found to be PIN-always again after a reload.
const T6200Card::SlotAccess T6200Card::PIN_ALWAYS_RULES{
    ACR{ACR_CONDITION::SECURE_CHANNEL_OR_USER_OR_XAUTH1, AUTH::PIN},
    ACR{ACR_CONDITION::USER_ALWAYS, AUTH::PIN},
    ACR{ACR_CONDITION::USER_ALWAYS, AUTH::PIN},
};

// P1 is the low seven bits of the algorithm value. Every chunk except the last also sets bit 0x80.
// For example, a 600-byte component split into 250, 250 and 100 bytes gives P1 values p1|0x80,
// p1|0x80 and p1. P2 carries the key reference.
std::vector<APDU> put_key_chain(uint8_t key_reference, piv::ALGORITHM alg, const Bytes& component) {
    const auto p1 = static_cast<uint8_t>(static_cast<int32_t>(alg) & 0x7F);
    const auto chunks = split_chunks(std::span<const uint8_t>(component), PUT_KEY_CHUNK);
    std::vector<APDU> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const bool last = i + 1 == chunks.size();
        out.emplace_back(0x80, 0xD8, static_cast<uint8_t>(last ? p1 : (p1 | 0x80)), key_reference,
                         Bytes(chunks[i].begin(), chunks[i].end()), 0);
    }
    return out;
}

// Decodes the PKCS #8 key, checks that its curve matches the requested one and that the scalar is
// in range, then returns the scalar big-endian at the curve's fixed size.
Ret<Bytes> ec_private_scalar(const Bytes& pkcs8, crypto::Alg curve) {
    const crypto::ECGroup* group = curve == crypto::Alg::ECC_P256   ? &crypto::p256_group()
                                   : curve == crypto::Alg::ECC_P384 ? &crypto::p384_group()
                                                                     : nullptr;
    if (!group) return Error(Error::Code::INVALID_DATA, fmt::format("No EC private key for {}", crypto::enum_name(curve)));
    // Only P-256 and P-384 get past the group check above, so 32 and 48 are the only sizes.
    const size_t size = curve == crypto::Alg::ECC_P256 ? 32 : 48;
    try {
        CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
        CryptoPP::ArraySource source(pkcs8.data(), pkcs8.size(), true);
        key.BERDecode(source);
        const auto& params = key.GetGroupParameters();
        // Matching both the subgroup order and the field modulus rejects a key from another curve,
        // even one whose scalar would fit.
        const auto& order = group->GetSubgroupOrder();
        if (params.GetSubgroupOrder() != order ||
            params.GetCurve().GetField().GetModulus() != group->GetCurve().GetField().GetModulus())
            return Error(Error::Code::INVALID_DATA,
                         fmt::format("EC private key is not on the curve of {}", crypto::enum_name(curve)));
        const auto& x = key.GetPrivateExponent();
        // A scalar in [1, order) also fits the fixed size. Encode pads on the left with zeros, so
        // a P-256 scalar with a zero top byte still comes out as 32 bytes.
        if (x.IsNegative() || x.IsZero() || x >= order)
            return Error(Error::Code::INVALID_DATA, "EC private value out of range");
        Bytes scalar(size);
        x.Encode(scalar.data(), scalar.size());
        return scalar;
    } catch (const std::exception&) {
        // The decoder's text may quote the input: it stays out of the message.
        return Error(Error::Code::INVALID_DATA,
                     fmt::format("Not a PKCS #8 EC private key for {}", crypto::enum_name(curve)));
    }
}

// For example, the data starts as the rule tag plus six rule bytes, 7 bytes in all. The first pass
// prepends the length of those 7 bytes. The second pass prepends the length of the now 8-byte
// data, so the second length covers the first. Two zero bytes then go in front, and the command
// goes out with P1 0x7F.
APDU T6200Card::PIVEXT_PUT_ACR(uint8_t key_reference, uint8_t rule_tag, const SlotAccess& access) {
    Bytes data{rule_tag};
    const Bytes rules = access.encode();
    data.insert(data.end(), rules.begin(), rules.end());
    for (int level = 0; level < 2; ++level) {
        Bytes length = tessarine::encode_der_length(data.size());
        data.insert(data.begin(), length.begin(), length.end());
    }
    data.insert(data.begin(), {0x00, 0x00});
    return APDU(0x80, 0xD8, 0x7F, key_reference, data, 0);
}

// Only plain or SKI-wrapped keys are accepted. Each RSA CRT component gets its own chain, and the
// chains are appended in the order encode_components returns them. An EC key becomes a single
// component.
Ret<std::vector<APDU>> T6200Card::PIVEXT_PUT_KEY(uint8_t key_reference, piv::ALGORITHM alg,
                                                 const DEREncodedKeyPair& pair, EncodingOptions::Format format) {
    OG_FUNC_MASKED(log::MIDDLEWARE, key_reference, og::log::impl::masked);
    if (format != Format::NO_ENCRYPTION && format != Format::AES_KWP_SKI)
        return Error(Error::Code::UNSUPPORTED, fmt::format("Unsupported key encryption format {}", enum_name(format)));
    std::vector<APDU> out;
    if (is_rsa_alg(alg)) {
        auto crt = format == Format::NO_ENCRYPTION ? crypto::rsa_crt_key(pair.private_key)
                                                   : encode_wrapped_key_as_crt(pair.private_key, pair.public_key);
        if (!crt) return crt.error();
        auto components = encode_components(*crt, EncodingOptions{0, format});
        if (!components) return components.error();
        for (const auto& c : *components) {
            auto chain = put_key_chain(key_reference, alg, c);
            out.insert(out.end(), chain.begin(), chain.end());
        }
        return out;
    }
    if (const auto curve = curve_of(alg)) {
        // The object layer hands an EC private key as PKCS #8; the card takes the bare scalar.
        auto key = format == Format::NO_ENCRYPTION ? ec_private_scalar(pair.private_key, *curve)
                                                   : encode_wrapped_ecc_key(pair.private_key);
        // For a 32-byte P-256 scalar, the value built below is 33 bytes. The whole component then
        // stays under PUT_KEY_CHUNK and goes out as one command with unflagged P1.
        if (!key) return key.error();
        Bytes value{0x00};
        value.insert(value.end(), key->begin(), key->end());
        const Bytes length = tessarine::encode_der_length(value.size());
        // An empty length is how encode_der_length reports a size beyond what it can encode.
        if (length.empty())
            return Error(Error::Code::UNSUPPORTED, fmt::format("Cannot import an ECC key of size > 65535: {}", value.size()));
        // The component opens with the format's numeric value, which tells plain and SKI-wrapped
        // keys apart, then a zero byte, the length, the value, and a trailing zero.
        Bytes component{static_cast<uint8_t>(format), 0x00};
        component.insert(component.end(), length.begin(), length.end());
        component.insert(component.end(), value.begin(), value.end());
        component.push_back(0x00);
        return put_key_chain(key_reference, alg, component);
    }
    return Error(Error::Code::UNSUPPORTED, fmt::format("Algorithm not supported: {}", piv::enum_name(alg)));
}

// The checks run in order: CA slot, SKI slot, then algorithm. The last check requires a PIV
// mapping, which is why _import_keypair can dereference piv::algo2piv without checking.
std::optional<Error> T6200Card::import_refusal(const Slot& slot, const AlgorithmInfo& alg) {
    if (is_ca_object(slot)) return Error(Error::Code::UNSUPPORTED, "Importing keypair to CA slots is not supported");
    if (is_ski_slot(slot)) return Error(Error::Code::UNSUPPORTED, "Importing keypair to SKI slot is not supported");
    if (alg.alg == crypto::Alg::AES || alg.alg == crypto::Alg::DES3 || alg.alg == crypto::Alg::UNSUPPORTED ||
        !piv::algo2piv(alg.alg))
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Importing keypair for {} algorithm is not supported", crypto::enum_name(alg.alg)));
    return std::nullopt;
}

Ret<KeyPair> T6200Card::_generate_keypair(const Slot& slot, AlgorithmInfo alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    if (is_ca_object(slot)) return Error(Error::Code::UNSUPPORTED, "Generating keypair in CA slots is not supported");
    // SKI slots accept generation only for RSA-3072. The same slots refuse import altogether.
    if (is_ski_slot(slot) && alg.alg != crypto::Alg::RSA_3072)
        return Error(Error::Code::UNSUPPORTED, "SKI slots support only RSA-3072");
    if (auto s = select_piv_logged(); !s) return s.error();
    // The PIN-always rules go to the card before generation. If the generation that follows fails,
    // both the card and slot_acrs keep those rules.
    if (alg.keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS)) {
        if (auto answer = call_apdu(PIVEXT_PUT_ACR(key_reference(slot), ACR_RULE_TAG, PIN_ALWAYS_RULES)); !answer)
            return answer.error();
        std::lock_guard lock(card_mutex);
        // The lock guards slot_acrs against readers such as _diagnostics, which reads it under
        // card_mutex.
        slot_acrs[slot] = PIN_ALWAYS_RULES;
    }
    return PIVCard::_generate_keypair(slot, alg);
}

Ret<KeyPair> T6200Card::_import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) {
    OG_FUNC(log::MIDDLEWARE, slot, og::log::impl::masked);
    if (auto refused = import_refusal(slot, pair.algorithm)) return *refused;
    // In FIPS mode the key goes through import_through_ski instead of a plain PUT KEY.
    if (fips) return import_through_ski(slot, pair);
    auto apdus = PIVEXT_PUT_KEY(key_reference(slot), *piv::algo2piv(pair.algorithm.alg), pair, Format::NO_ENCRYPTION);
    if (!apdus) return apdus.error();
    return put_keypair(slot, std::move(*apdus), pair.public_key, pair.algorithm);
}

Ret<KeyPair> T6200Card::put_keypair(const Slot& slot, std::vector<APDU> apdus, const Bytes& spki,
                                    const AlgorithmInfo& alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    const uint8_t reference = key_reference(slot);
    // The ACR command goes first, so the slot's rules are in place before any key bytes reach the
    // card.
    if (alg.keyprops & static_cast<uint8_t>(KeyProperty::AUTH_ALWAYS))
        apdus.insert(apdus.begin(), PIVEXT_PUT_ACR(reference, ACR_RULE_TAG, PIN_ALWAYS_RULES));

    // Everything the container and the objects will hold is made before the card sees a
    // byte, so a key that cannot be shown is refused with nothing sent.
    auto encoded = encode_orvane_public_key(spki, alg);
    if (!encoded) return encoded.error();
    // Both halves of the pair are needed, because record_key_pair receives both objects.
    auto group = related(ObjectVariant(slot));
    if (!group || !group->public_key || !group->private_key)
        return Error(Error::Code::INVALID_DATA, fmt::format("Cannot determine related keypair for slot {}", slot));
    // An existing MSCUID keeps its other fields; only key_spec is replaced for the new algorithm.
    // A slot without object info starts from a default MSCUID.
    tessarine::MSCUID mscuid;
    if (auto it = object_infos.find(slot); it != object_infos.end()) mscuid = it->second.mscuid;
    mscuid.key_spec = static_cast<uint8_t>(alg.to_keyspec());
    // This is decided before sending, while the container still describes the old key: does the
    // slot's certificate belong to a different public key than spki?
    auto holds_other = holds_other_certificate(slot, spki);
    if (!holds_other) return holds_other.error();
    const bool stale_certificate = *holds_other;

    if (auto s = select_piv_logged(); !s) return s.error();
    // Commands go out in order, and the first failure stops the rest. Commands already sent, such
    // as the ACR, stay applied on the card.
    for (const auto& apdu : apdus) {
        if (auto answer = call_apdu(apdu); !answer) return answer.error();
    }

    // The card holds the new key: only now does the container name it.
    TagChanges changes;
    // Emptying the certificate and its info tags in the same write keeps the container from
    // pairing the new key with the old certificate.
    if (stale_certificate) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Certificate of {} removed: the slot holds a new key", slot);
        changes.emplace_back(piv::tag_of(piv::CERTIFICATE::DER_X509), Bytes{});
        changes.emplace_back(piv::tag_of(piv::CERTIFICATE::INFO), Bytes{});
    }
    changes.emplace_back(piv::tag_of(piv::CERTIFICATE::ORVANE_PUBLIC_KEY), *encoded);
    changes.emplace_back(piv::tag_of(piv::CERTIFICATE::MSCUID), mscuid.encode());
    auto written = update_object_struct(slot, changes);
    if (!written) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "The card took the key, but its container could not be written: {}",
               written.error());
        // The container still names the old key: its public key, and a certificate of
        // another key, must not stand beside the new one.
        object_infos.erase(*group->public_key);
        if (stale_certificate && group->certificate) object_infos.erase(*group->certificate);
        return written.error();
    }

    // The in-memory MSCUID is updated only after the container write succeeded, so it matches what
    // the card holds.
    slot_entry(slot).mscuid = mscuid;
    if (stale_certificate && group->certificate) object_infos.erase(*group->certificate);
    return record_key_pair(*group->public_key, *group->private_key, spki, alg);
}

} // namespace og
