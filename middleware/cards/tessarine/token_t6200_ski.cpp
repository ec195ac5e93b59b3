// Secure key injection of the T6200 card in FIPS mode: private keys never cross the card
// interface in the clear. A fresh AES session key is encrypted under the card's SKI key
// pair (RSA-3072 in slot F0) and imported first; the key pair travels as a wrapped-key
// document whose private components are wrapped under that session key, and reaches the
// card through the PUT KEY chains in the wrapped encoding.

#include "middleware/cards/tessarine/token_t6200.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <cryptopp/filters.h>

#include "common/logging.h"
#include "common/stringutil.h"
#include "common/uuid.h"
#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_keywrap.h"
#include "middleware/crypto/crypto_rsakey.h"

namespace og {

namespace {

using Format = TessarineCard::EncodingOptions::Format;

// Key reference of the SKI key pair; it is sent as P2 of the session-key import command.
constexpr uint8_t SKI_REFERENCE = 0xF0;
constexpr uint8_t SKI_SESSION_KEY_P1 = 0x35;

// Base64 in the standard alphabet with "=" padding only at the end.
bool is_base64(const std::string& text) {
    // The length must be a multiple of four, and an empty string is rejected rather than counted
    // as valid.
    if (text.empty() || text.size() % 4) return false;
    const auto pad = text.find('=');
    // Padding passes only when the first "=" sits in one of the last two positions and nothing but
    // "=" follows it. For "QUI=", the pad is at 3 and 4 - 3 = 1, so it passes. "QU=I" fails the
    // second test.
    if (pad != std::string::npos && (text.size() - pad > 2 || text.find_first_not_of('=', pad) != std::string::npos))
        return false;
    // Only the characters before the first "=" are checked (or all of them, when there is no
    // padding). Each must be a letter, a digit, "+" or "/".
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pad == std::string::npos ? text.size() : pad),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

// DER-encodes the integer (tag, length and big-endian value) into a byte vector. This form is
// stored as the modulus of the rebuilt CRT key.
Bytes integer_der(const CryptoPP::Integer& n) {
    std::string out;
    CryptoPP::StringSink sink(out);
    n.DEREncode(sink);
    return Bytes(out.begin(), out.end());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

} // namespace

// The JSON text must be a single string of hex, and its decoded bytes are returned. A parse
// failure or a non-string value throws and becomes INVALID_DATA. A hex failure returns the
// decoder's own error.
Ret<Bytes> encode_wrapped_ecc_key(const Bytes& json_text) {
    try {
        const auto j = nlohmann::json::parse(text_of(json_text));
        const auto hex = j.get<std::string>();
        auto bytes = hex_decode_quiet(hex);
        if (!bytes) return bytes.error();
        return std::move(*bytes);
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing encoded ECC private key: {}", e.what()));
    }
}

// Rebuilds the CRT components from a JSON object with the hex members "p", "q", "qInv", "dP" and
// "dQ". The modulus is not in the document, so it is taken from the DER public key and stored
// DER-encoded.
Ret<crypto::RSACRT> encode_wrapped_key_as_crt(const Bytes& json_text, const Bytes& der_public_key) {
    try {
        const auto j = nlohmann::json::parse(text_of(json_text));
        // j.at throws on a missing member and the lambda throws on bad hex, so every failure lands
        // in the single catch below as INVALID_DATA.
        auto member = [&](const char* name) {
            auto bytes = hex_decode_quiet(j.at(name).get<std::string>());
            if (!bytes) throw std::invalid_argument(fmt::format("member {} is not hex: {}", name, bytes.error().message));
            return std::move(*bytes);
        };
        crypto::RSACRT crt;
        crt.prime1 = member("p");
        crt.prime2 = member("q");
        crt.coefficient = member("qInv");
        crt.exponent1 = member("dP");
        crt.exponent2 = member("dQ");
        // Any exception from decoding the public key is caught by the same handler.
        crt.modulus = integer_der(crypto::rsa_public_key_from_der(der_public_key).GetModulus());
        return crt;
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Error parsing encoded RSA private key: {}", e.what()));
    }
}

// Encrypts the session key under the SKI public key with RSA-OAEP over SHA-1. The algorithm is
// fixed at RSA-3072 with a size of 384 bytes (3072 / 8).
Ret<Bytes> ski_encrypt_session_key(const Bytes& ski_public_key, const Bytes& session_key) {
    Mechanism mechanism;
    mechanism.algorithm = AlgorithmInfo{crypto::Alg::RSA_3072, 384, USAGE_ANY, 0};
    mechanism.params.padding = crypto::Padding::RSAES_OAEP;
    mechanism.params.hash = crypto::Hash::SHA_1;
    mechanism.native = false;
    try {
        return crypto::encrypt(mechanism, ski_public_key, session_key);
    } catch (const std::exception& e) {
        // A SKI public key that does not decode is the card's fault, not a crash.
        return Error(Error::Code::INVALID_DATA, fmt::format("Cannot encrypt under the SKI public key: {}", e.what()));
    }
}

namespace v4 {

// Builds the wrapped-key document. The private key is wrapped with RFC 5649 (AES key wrap with
// padding) under the session key, and the session key is encrypted under the SKI public key. The
// public key and a secretType name travel unencrypted.
Ret<WrappedKeyDocument> ski_wrap_keypair(const Bytes& ski_public_key, const Bytes& session_key, const DEREncodedKeyPair& pair) {
    nlohmann::json encrypted;
    const auto& alg = pair.algorithm;
    if (crypto::is_rsa(alg)) {
        // "key_size" is in bits while alg.size counts bytes. For example, RSA-3072 with size 384
        // gives 3072.
        encrypted = nlohmann::json::object({{"key_size", alg.size * 8}});
        auto crt = crypto::rsa_crt_key(pair.private_key);
        if (!crt) return Error(Error::Code::INVALID_DATA, fmt::format("Failed to get CRT components: {}", crt.error()));
        const std::pair<const char*, const Bytes*> components[] = {
            {"p", &crt->prime1}, {"q", &crt->prime2}, {"qInv", &crt->coefficient}, {"dP", &crt->exponent1}, {"dQ", &crt->exponent2}};
        // Each component arrives as a DER INTEGER. Its value is extracted and stripped of leading
        // zero bytes before wrapping, so what is wrapped is the unsigned big-endian number without
        // DER's sign byte.
        for (const auto& [name, der] : components) {
            auto parsed = asn1::DERTLVMap::parse(*der);
            if (!parsed)
                return Error(Error::Code::INTERNAL_ERROR,
                             fmt::format("Invalid DER encoding of CRT component {}: {}", name, parsed.error()));
            auto integer = parsed->get(Bytes{0x02});
            if (!integer)
                return Error(Error::Code::INTERNAL_ERROR,
                             fmt::format("Invalid DER encoding of CRT component {}: missing 0x02 tag", name));
            auto wrapped = crypto::wrapRFC5649(session_key, trim_leading(*integer, Bytes{0x00}));
            if (!wrapped)
                return Error(Error::Code::INTERNAL_ERROR, fmt::format("Error wrapping component {}: {}", name, wrapped.error()));
            // Each wrapped component is stored as hex under the same member name that
            // encode_wrapped_key_as_crt reads back.
            encrypted[name] = hex_encode(*wrapped);
        }
    } else if (crypto::is_ecc(alg)) {
        // The card unwraps to the bare scalar, as the plain import sends it.
        auto scalar = ec_private_scalar(pair.private_key, alg.alg);
        if (!scalar) return scalar.error();
        auto wrapped = crypto::wrapRFC5649(session_key, *scalar);
        if (!wrapped) return Error(Error::Code::INTERNAL_ERROR, fmt::format("Error wrapping ECC key: {}", wrapped.error()));
        // For ECC, encryptedPrivateKey is a plain hex string instead of an object, which is the
        // shape encode_wrapped_ecc_key parses.
        encrypted = hex_encode(*wrapped);
    } else {
        return Error(Error::Code::UNSUPPORTED, fmt::format("Unsupported algorith {}", alg));
    }
    // The session key is RSA-encrypted only after the private key is wrapped, so a malformed or
    // unwrappable key fails before any RSA work.
    auto encrypted_session_key = ski_encrypt_session_key(ski_public_key, session_key);
    if (!encrypted_session_key)
        return Error(Error::Code::INVALID_DATA, fmt::format("Error wrapping session KEK: {}", encrypted_session_key.error()));
    nlohmann::json document = nlohmann::json::object();
    document["encryptedPrivateKey"] = std::move(encrypted);
    document["publicKey"] = base64_encode(pair.public_key);
    document["wrappedSessionAes128Key"] = hex_encode(*encrypted_session_key);
    // The secretType switch runs after all wrapping. An algorithm accepted by is_rsa or is_ecc but
    // absent here still ends as UNSUPPORTED, and the document is discarded.
    switch (alg.alg) {
    case crypto::Alg::RSA_2048: document["secretType"] = "RSA2048"; break;
    case crypto::Alg::RSA_3072: document["secretType"] = "RSA3072"; break;
    case crypto::Alg::RSA_4096: document["secretType"] = "RSA4096"; break;
    case crypto::Alg::ECC_P256: document["secretType"] = "ECC256"; break;
    case crypto::Alg::ECC_P384: document["secretType"] = "ECC384"; break;
    default:
        return Error(Error::Code::UNSUPPORTED, fmt::format("Unsupported key algorithm {}", crypto::enum_name(alg.alg)));
    }
    return WrappedKeyDocument{std::move(document)};
}

} // namespace v4

// Builds the command that imports the RSA-encrypted session key: the ciphertext goes under tag 81
// inside a 7C template, with P1 and P2 taken from the constants above.
APDU T6200Card::SKI_IMPORT_WRAPPING_KEY(const Bytes& encrypted_session_key) {
    asn1::DERTLVMap inner;
    inner.set(Bytes{0x81}, encrypted_session_key);
    asn1::DERTLVMap outer;
    outer.set(Bytes{0x7C}, inner.encode());
    return APDU(0x00, 0x87, SKI_SESSION_KEY_P1, SKI_REFERENCE, outer.encode(), 256);
}

// Returns the public key of the SKI slot, first generating an RSA-3072 pair there when the slot
// holds none. A failure to read the slot or to generate a pair is logged and reported as
// UNSUPPORTED.
Ret<Bytes> T6200Card::ensure_and_get_ski() {
    const Slot ski = slot_from_id(Object::SKI_SLOT);
    auto contents = ski.contents();
    if (!contents) {
        auto text = fmt::format("Error reading SKI slot content: {}", contents.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::UNSUPPORTED, std::move(text));
    }
    if (contents->public_key) return contents->public_key->contents();
    OG_LOG(log::MIDDLEWARE, L_INFO, "SKI slot does not contain a public key, trying to generate one");
    auto pair = _generate_keypair(ski, AlgorithmInfo{crypto::Alg::RSA_3072, 0, USAGE_ANY, 0});
    if (!pair) {
        auto text = fmt::format("SKI not present and failed to generate one: {}", pair.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::UNSUPPORTED, std::move(text));
    }
    return pair->public_key.contents();
}

// Only AES is accepted. The PIV applet is selected before the import command. On success, the
// bytes passed in are recorded under a fresh random UUID, which later wrapped imports name.
Ret<std::string> T6200Card::import_wrapping_key(const Bytes& key, const AlgorithmInfo& alg) {
    OG_FUNC(log::MIDDLEWARE, og::log::impl::masked, alg);
    if (alg.alg != crypto::Alg::AES) return Error(Error::Code::UNSUPPORTED, "");
    if (auto s = select_piv_logged(); !s) return s.error();
    if (auto answer = call_apdu(SKI_IMPORT_WRAPPING_KEY(key)); !answer) return answer.error();
    std::string uuid = random_uuid();
    // The map is shared with _import_wrapped_keypair, which checks the UUID under the same mutex.
    std::lock_guard lock(card_mutex);
    wrapping_keys[uuid] = key;
    return uuid;
}

// Encrypts the session key for the card and imports it. The returned UUID identifies that key to
// the wrapped import, and an import failure keeps its original error code.
Ret<std::string> T6200Card::establish_session_key(const Bytes& ski_public_key, const Bytes& session_key) {
    auto encrypted = ski_encrypt_session_key(ski_public_key, session_key);
    if (!encrypted)
        return Error(Error::Code::INVALID_DATA, fmt::format("Error wrapping session KEK: {}", encrypted.error()));
    auto uuid = import_wrapping_key(*encrypted, AlgorithmInfo{crypto::Alg::AES, 0, USAGE_ANY, 0});
    if (!uuid) {
        auto text = fmt::format("Failed to establish SKI session key, can't import since we're FIPS: {}", uuid.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(uuid.error().code, std::move(text));
    }
    return uuid;
}

// The order is required: the SKI key must exist before a session key can be encrypted, and the
// session key must be on the card before the document naming its UUID is sent.
Ret<KeyPair> T6200Card::import_through_ski(const Slot& slot, const DEREncodedKeyPair& pair) {
    OG_FUNC(log::MIDDLEWARE, slot, og::log::impl::masked);
    auto ski = ensure_and_get_ski();
    if (!ski) {
        auto text = fmt::format("Failed to get or create SKI key, can't import since we're FIPS: {}", ski.error());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::INTERNAL_ERROR, std::move(text));
    }
    // A new 16-byte AES-128 session key is drawn for each import, matching the document's
    // wrappedSessionAes128Key member.
    const Bytes session_key = random_bytes(16);
    auto uuid = establish_session_key(*ski, session_key);
    if (!uuid) return Error(Error::Code::INTERNAL_ERROR, uuid.error().message);
    auto document = v4::ski_wrap_keypair(*ski, session_key, pair);
    if (!document) return document.error();
    const std::string text = document->json.dump(0);
    return _import_wrapped_keypair(slot, Bytes(text.begin(), text.end()), *uuid, pair.algorithm);
}

// Checks a wrapped-key document and passes it to the PUT KEY chain. The encryptedPrivateKey
// member, an object for RSA or a string for ECC, is passed on as its JSON text. The Base64
// publicKey is decoded into the public key bytes.
Ret<KeyPair> T6200Card::_import_wrapped_keypair(const Slot& slot, const Bytes& wrapped, std::string session_key_uuid,
                                                const AlgorithmInfo& alg) {
    // The document carries the wrapped private key and session key: never printed.
    OG_FUNC(log::MIDDLEWARE, slot, og::log::impl::masked, session_key_uuid, alg);
    // The slot and algorithm are vetted for import before any parsing.
    if (auto refused = import_refusal(slot, alg)) return *refused;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text_of(wrapped));
    } catch (const std::exception& e) {
        return Error(Error::Code::INVALID_DATA, fmt::format("Wrapped key document is not JSON: {}", e.what()));
    }
    {
        std::lock_guard lock(card_mutex);
        // The session key UUID must have been registered by import_wrapping_key; otherwise the
        // result is NOT_FOUND.
        if (!wrapping_keys.count(session_key_uuid))
            return Error(Error::Code::NOT_FOUND, fmt::format("Session key {} not found", session_key_uuid));
    }
    if (!document.is_object()) return Error(Error::Code::INVALID_DATA, "Wrapped key document is not a JSON object");
    const auto public_key = document.find("publicKey");
    // Validating with is_base64 first means a malformed value is reported with this message rather
    // than by the decoder.
    if (public_key == document.end() || !public_key->is_string() || !is_base64(public_key->get<std::string>()))
        return Error(Error::Code::INVALID_DATA, "Wrapped key document has no Base64 \"publicKey\"");
    const auto private_key = document.find("encryptedPrivateKey");
    if (private_key == document.end())
        return Error(Error::Code::INVALID_DATA, "Wrapped key document has no \"encryptedPrivateKey\"");
    DEREncodedKeyPair pair;
    pair.algorithm = alg;
    // dump() with no indent gives compact JSON, which becomes the private-key bytes for the
    // AES_KWP_SKI encoding.
    const std::string compact = private_key->dump();
    pair.private_key = Bytes(compact.begin(), compact.end());
    auto spki = base64_decode(public_key->get<std::string>());
    if (!spki) return spki.error();
    pair.public_key = std::move(*spki);
    // AES_KWP_SKI selects the wrapped encoding of the PUT KEY chain, built from the key pair whose
    // private key is that JSON text.
    auto apdus = PIVEXT_PUT_KEY(key_reference(slot), *piv::algo2piv(alg.alg), pair, Format::AES_KWP_SKI);
    if (!apdus) return apdus.error();
    return put_keypair(slot, std::move(*apdus), pair.public_key, alg);
}

} // namespace og
