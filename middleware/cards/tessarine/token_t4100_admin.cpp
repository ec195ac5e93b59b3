// T4100 administration: the 9B pattern (a fresh temporary PIV administration key installed
// through the access-control applet around each administrative PIV write, then erased),
// key generation and key import.

#include "middleware/cards/tessarine/token_t4100.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/sha.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_rsakey.h"
#include "middleware/crypto/x509_min.h"

namespace og {

namespace {

using PO = piv::Object;

// The private scalar of a PKCS#8 EC key of the wanted curve, left-padded to the curve size;
// INVALID_DATA for anything else.
Ret<Bytes> ec_private_scalar(const Bytes& pkcs8, crypto::Alg alg) {
    // Any alg other than ECC_P256 takes the 48-byte size; PIVEXT_PUT_KEY calls this only for the
    // ECC_P256 and ECC_P384 PIV algorithms.
    const bool p256 = alg == crypto::Alg::ECC_P256;
    const size_t size = p256 ? 32 : 48;
    try {
        CryptoPP::ECDSA<CryptoPP::ECP, CryptoPP::SHA256>::PrivateKey key;
        CryptoPP::StringSource source(pkcs8.data(), pkcs8.size(), true);
        // Load parses the PKCS#8 DER and throws on anything else, which the catch below turns into
        // INVALID_DATA.
        key.Load(source);
        const CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> wanted(p256 ? CryptoPP::ASN1::secp256r1()
                                                                          : CryptoPP::ASN1::secp384r1());
        // Comparing the subgroup order and field modulus rather than a curve name accepts a key of
        // the wanted curve however its parameters are written, and refuses a key of the other
        // curve.
        if (key.GetGroupParameters().GetSubgroupOrder() != wanted.GetSubgroupOrder() ||
            key.GetGroupParameters().GetCurve().GetField().GetModulus() != wanted.GetCurve().GetField().GetModulus())
            return Error(Error::Code::INVALID_DATA, "The private key is not a key of the pair's curve");
        const CryptoPP::Integer& x = key.GetPrivateExponent();
        // MinEncodedSize bounds the scalar, so Encode can left-pad it: a P-256 scalar that needs
        // 31 bytes comes out as 32 bytes with one leading zero.
        if (x.IsZero() || x.MinEncodedSize() > size)
            return Error(Error::Code::INVALID_DATA, "The private key is not a key of the pair's curve");
        Bytes out(size);
        x.Encode(out.data(), out.size());
        return out;
    } catch (const std::exception&) {
        return Error(Error::Code::INVALID_DATA, "The private key is not an EC private key");
    }
}

} // namespace

// Installs a fresh random 16-byte AES key as the 9B key through the access-control applet, then
// proves it to the PIV applet by challenge and response. The key exists only in this call and on
// the card, so it must be erased afterwards through clear_9b_and_reauthenticate_piv.
Ret<void> T4100Card::authenticate_9b() {
    OG_FUNC(log::MIDDLEWARE);
    const Bytes key = random_device_bytes(16);
    const Role admin = role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    if (auto s = select_aca_logged(); !s) return s.error();
    // The status word is checked apart from the transport result, and auth_error_from_status maps
    // a refusing status to the admin role's error.
    auto installed = reader->transmit(ACA_PUT_AES_KEY(admin_9b_key_number, key));
    if (!installed) return Error(installed.error().code, installed.error().message);
    if (auto r = tessarine::auth_error_from_status(installed->second, admin); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error setting new 9B key: {}", r.error());
        return Error(r.error().code, r.error().message);
    }
    if (auto s = select_piv_logged(); !s) return s.error();
    const uint8_t reference = piv::PIV_KEY_REFERENCES.at(PO::ADMINISTRATION_KEY);
    // This first GENERAL AUTHENTICATE asks for a challenge with empty data. The answer must be 7C
    // holding 81; a missing tag throws from at() and becomes INVALID_DATA.
    auto challenge_answer =
        call_apdu(piv::GENERAL_AUTHENTICATE(piv::ALGORITHM::AES_128_ECB, reference, piv::AUTH_PROTOCOL::CHALLENGE, {}));
    if (!challenge_answer) return challenge_answer.error();
    Bytes challenge;
    try {
        challenge = asn1::DERTLVMap(*challenge_answer).nested_map(Bytes{0x7C}).at(Bytes{0x81});
    } catch (const std::exception&) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error parsing GA response");
        return Error(Error::Code::INVALID_DATA, "");
    }
    // native is false, so the challenge is encrypted on the host with the plain AES key in ECB
    // without padding.
    Mechanism mech;
    mech.algorithm = AlgorithmInfo{crypto::Alg::AES, 0, USAGE_ANY, 0};
    mech.params.padding = crypto::Padding::ECB_NOPAD;
    mech.native = false;
    auto response = crypto::encrypt(mech, key, challenge);
    if (!response) return response.error();
    // transmit is used here so the status word goes through auth_error_from_status for the admin
    // role.
    auto answer = reader->transmit(
        piv::GENERAL_AUTHENTICATE(piv::ALGORITHM::AES_128_ECB, reference, piv::AUTH_PROTOCOL::RESPONSE, *response));
    if (!answer) return Error(answer.error().code, answer.error().message);
    if (auto r = tessarine::auth_error_from_status(answer->second, admin); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Authentication for 9B ADMIN failed: {}", r.error());
        return Error(r.error().code, r.error().message);
    }
    return {};
}

// Writing an empty key erases the temporary 9B key. The PIV PIN is then authenticated again from
// cached data; an erase error returns before that step.
Ret<void> T4100Card::clear_9b_and_reauthenticate_piv() {
    OG_FUNC(log::MIDDLEWARE);
    const Role admin = role_from_id(static_cast<int>(PO::ADMINISTRATION_KEY));
    if (auto s = select_aca_logged(); !s) return s.error();
    auto erased = reader->transmit(ACA_PUT_AES_KEY(admin_9b_key_number, {}));
    if (!erased) return Error(erased.error().code, erased.error().message);
    if (auto r = tessarine::auth_error_from_status(erased->second, admin); !r) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Error erasing 9B key: {}", r.error());
        return Error(r.error().code, r.error().message);
    }
    if (auto r = reauthenticate_piv_pin(); !r) return Error(r.error().code, r.error().message);
    return {};
}

// Authenticates the application PIN role with the CACHED type, so no PIN is asked for. The
// AuthError result is turned into a plain Error by clear_9b_and_reauthenticate_piv.
Ret<void, AuthError> T4100Card::reauthenticate_piv_pin() {
    OG_FUNC(log::MIDDLEWARE);
    const Role user = role_from_id(static_cast<int>(PO::APPLICATION_PIN));
    AuthData cached;
    cached.type = AuthData::Type::CACHED;
    return user.authenticate(cached);
}

Ret<KeyPair> T4100Card::_generate_keypair(const Slot& slot, AlgorithmInfo alg) {
    OG_FUNC(log::MIDDLEWARE, slot, alg);
    // CA slots are refused before any card access.
    if (is_ca_object(slot)) return Error(Error::Code::UNSUPPORTED, "Generating keypair in CA slots is not supported");
    // The guard is built before authenticate_9b, so every later return is still covered, even a
    // failed authentication after the key was installed. Without an applet-managed 9B key the
    // guard is disarmed and the base-class generation runs alone.
    Clear9bGuard guard(*this);
    if (admin_9b) {
        if (auto a = authenticate_9b(); !a) return a.error();
    } else {
        guard.armed = false;
    }
    return PIVCard::_generate_keypair(slot, alg);
}

// Builds the card-specific import commands without sending them. RSA keys become CRT components
// split across chained commands; EC keys become one command holding the bare scalar.
Ret<std::vector<APDU>> T4100Card::PIVEXT_PUT_KEY(uint8_t reference, piv::ALGORITHM algorithm, const Bytes& private_key,
                                                 crypto::Alg alg) {
    using A = piv::ALGORITHM;
    std::vector<APDU> out;
    if (algorithm == A::RSA_4096 || algorithm == A::RSA_3072 || algorithm == A::RSA_1024 || algorithm == A::RSA_2048) {
        auto components = crypto::rsa_crt_key(private_key);
        if (!components) return Error(components.error().code, components.error().message);
        EncodingOptions options;
        options.layout = 1;
        auto encoded = encode_components(*components, options);
        if (!encoded) return encoded.error();
        // Every chunk but the last carries P1 0x80 and the last carries 0x00; three encoded chunks
        // give P1 values 0x80, 0x80, 0x00.
        for (size_t i = 0; i < encoded->size(); ++i)
            out.emplace_back(0x80, 0xD8, i + 1 == encoded->size() ? 0x00 : 0x80, reference, (*encoded)[i], 0);
        return out;
    }
    if (algorithm == A::ECC_P256 || algorithm == A::ECC_P384) {
        // The object layer hands EC keys as PKCS#8; the card takes the bare scalar.
        auto scalar = ec_private_scalar(private_key, alg);
        if (!scalar) return scalar.error();
        // The data is 00 B1, then the length of u, then u, then a trailing 00. u is the scalar
        // preceded by its own length.
        Bytes u = tessarine::encode_der_length(scalar->size());
        u.insert(u.end(), scalar->begin(), scalar->end());
        Bytes data{0x00, 0xB1};
        const Bytes length = tessarine::encode_der_length(u.size());
        data.insert(data.end(), length.begin(), length.end());
        data.insert(data.end(), u.begin(), u.end());
        data.push_back(0x00);
        out.emplace_back(0x80, 0xD8, 0x83, reference, data, 0);
        return out;
    }
    return Error(Error::Code::UNSUPPORTED, fmt::format("Algorithm not supported: {}", piv::piv_algorithm_name(algorithm)));
}

Ret<KeyPair> T4100Card::_import_keypair(const Slot& slot, const DEREncodedKeyPair& pair) {
    OG_FUNC(log::MIDDLEWARE, slot, og::log::impl::masked);
    // Symmetric and unsupported algorithms are refused here, before algo2piv is asked to map them.
    const auto alg = pair.algorithm.alg;
    const auto piv_alg = (alg == crypto::Alg::AES || alg == crypto::Alg::DES3 || alg == crypto::Alg::UNSUPPORTED)
                             ? std::nullopt
                             : piv::algo2piv(alg);
    if (!piv_alg)
        return Error(Error::Code::UNSUPPORTED,
                     fmt::format("Importing keypair for {} algorithm is not supported", pair.algorithm));
    const uint8_t reference = key_reference(slot);
    // Everything that can refuse the key is settled before the card is touched.
    auto commands = PIVEXT_PUT_KEY(reference, *piv_alg, pair.private_key, alg);
    if (!commands) return commands.error();
    auto encoded_public = encode_orvane_public_key(pair.public_key, pair.algorithm);
    if (!encoded_public) return encoded_public.error();

    // Decided on the card's copy: another process may have put a certificate there.
    auto holds_other = holds_other_certificate(slot, pair.public_key);
    if (!holds_other) return holds_other.error();

    {
        // The inner block limits the guard's lifetime to the key writes, so it is destroyed before
        // the object updates below. A failed chained command returns at once, leaving the later
        // chunks unsent.
        Clear9bGuard guard(*this);
        if (admin_9b) {
            if (auto a = authenticate_9b(); !a) return a.error();
        } else {
            guard.armed = false;
        }
        if (auto s = select_piv_logged(); !s) return s.error();
        for (const auto& command : *commands) {
            if (auto answer = call_apdu(command); !answer) return answer.error();
        }
    }

    // The card holds the private key: only now does the slot's container name its public key.
    slot_entry(slot).mscuid.key_spec = static_cast<uint8_t>(pair.algorithm.to_keyspec());
    TagChanges changes;
    if (*holds_other) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Certificate of {} removed: the slot holds a new key", slot);
        // Empty values for the certificate and its info remove the other key's certificate in the
        // same write as the new public key.
        changes.emplace_back(piv::tag_of(piv::CERTIFICATE::DER_X509), Bytes{});
        changes.emplace_back(piv::tag_of(piv::CERTIFICATE::INFO), Bytes{});
    }
    changes.emplace_back(piv::tag_of(piv::CERTIFICATE::ORVANE_PUBLIC_KEY), *encoded_public);
    changes.emplace_back(piv::tag_of(piv::CERTIFICATE::MSCUID), slot_entry(slot).mscuid.encode());
    auto written = update_object_struct(slot, changes);
    // On a failed write, the cached public key of the old container is dropped. A certificate of
    // another key is dropped whenever one was found, even if the write succeeded.
    if (auto old = related(ObjectVariant(slot)); old && (!written || *holds_other)) {
        // The container still names the old key after a failed write: its public key, and a
        // certificate of another key, must not stand beside the new one.
        if (!written && old->public_key) object_infos.erase(*old->public_key);
        if (*holds_other && old->certificate) object_infos.erase(*old->certificate);
    }
    if (!written) return written.error();

    // After the write, the reference must resolve to both a public and a private object. Otherwise
    // the import ends with INTERNAL_ERROR although the card already holds the key.
    auto group = related(reference);
    if (!group) return group.error();
    if (!group->public_key || !group->private_key)
        return Error(Error::Code::INTERNAL_ERROR, "Related keypair references not found after key import");
    const KeyPair recorded = record_key_pair(*group->public_key, *group->private_key, pair.public_key, pair.algorithm);
    // Recording the pair also registers its algorithm and size as a native mechanism for any
    // usage.
    add_native_mechanism(AlgorithmInfo{pair.algorithm.alg, pair.algorithm.size, USAGE_ANY, 0});
    return recorded;
}

} // namespace og
