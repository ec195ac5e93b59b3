// T52Card private-key operations: one raw RSA-2048 operation on the card, through the PIV
// end-point applet for a key it shows, and through the key's own PKI applet otherwise or
// when the PIV road gives no result. Padding is the host's affair.

#include "middleware/cards/t52/token_t52.h"

#include <exception>

#include "common/logging.h"
#include "middleware/cards/piv/piv.h"

namespace og {

namespace {

constexpr size_t RSA_2048_BYTES = 256;
constexpr size_t FIRST_PART = 250;

Error from_reader(const SCReader::Error& e) { return Error(e.code, e.message); }

} // namespace

// A signature is the same private-key operation as a decryption on this card.
Ret<Bytes> T52Card::_sign(const PrivateKey& key, const CryptoParams& params, const Bytes& data) {
    OG_FUNC_MASKED(log::MIDDLEWARE, key, og::log::impl::masked);
    return _decrypt(key, params, data);
}

Ret<Bytes> T52Card::_decrypt(const PrivateKey& key, const CryptoParams& params, const Bytes& data) {
    OG_FUNC_MASKED(log::MIDDLEWARE, key, og::log::impl::masked);
    if (_alg_info(key).alg != crypto::Alg::RSA_2048) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Only RSA 2048 is supported for crypto operations");
        return Error(Error::Code::UNSUPPORTED);
    }
    if (data.size() != RSA_2048_BYTES) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Data to process must be 256 bytes long");
        return Error(Error::Code::INVALID_DATA);
    }
    auto entry = object_infos.find(ObjectVariant(key));
    if (entry == object_infos.end()) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Key not found");
        return Error(Error::Code::NOT_FOUND);
    }
    if (auto piv = piv_asymmetric_op(key, params, data); piv) return piv;
    return pki_asymmetric_op(entry->second, data);
}

Ret<Bytes> T52Card::pki_asymmetric_op(const ObjectInfo& where, const Bytes& data) {
    if (auto s = select_app(where.aid); !s) return from_reader(s.error());
    auto sent = call_apdu(v27::GC_SELECT_OBJECT(where.oid));
    if (!sent) return sent.error();
    // The card chains by P1 bit 80, never by the class byte: 250 bytes, then the last 6.
    sent = call_apdu(v27::PKI_SIGN_DECRYPT(false, Bytes(data.begin(), data.begin() + FIRST_PART)));
    if (!sent) return sent.error();
    sent = call_apdu(v27::PKI_SIGN_DECRYPT(true, Bytes(data.begin() + FIRST_PART, data.end())));
    if (!sent) return sent.error();
    return std::move(*sent);
}

// Every failure here, a malformed answer included, sends the caller on to the PKI road.
Ret<Bytes> T52Card::piv_asymmetric_op(const PrivateKey& key, const CryptoParams& /*params*/, const Bytes& data) {
    const auto piv_alg = piv::algo2piv(_alg_info(key).alg);
    const auto& where = object_infos.at(ObjectVariant(key));
    const auto mapped = piv_ep_mapping.find(where.oid);
    if (!has_piv_ep_applet || mapped == piv_ep_mapping.end() || !piv_alg) return Error(Error::Code::UNSUPPORTED);

    Condition is_default;
    is_default.is_default = true;
    std::vector<Role> defaults;
    for (const auto& r : key.allowed_roles(PrivateKey::Action::SIGN))
        if (r.matches(is_default)) defaults.push_back(r);
    if (!defaults.empty()) {
        OG_LOG(log::MIDDLEWARE, L_INFO, "Trying to reauthenticate to PIV with cached PIN");
        (void)defaults.front().authenticate(AuthData{AuthData::Type::CACHED, {}});
    }

    if (auto s = select_piv(); !s) return from_reader(s.error());
    try {
        const auto object = piv::object_from_container_aid(mapped->second);
        const uint8_t reference = piv::PIV_KEY_REFERENCES.at(object.value());
        auto answer = call_apdu(piv::GENERAL_AUTHENTICATE(*piv_alg, reference, piv::AUTH_PROTOCOL::CHALLENGE, data));
        if (!answer) return answer.error();
        const asn1::DERTLVMap outer(*answer);
        return outer.nested_map(Bytes{0x7C}).at(Bytes{0x82});
    } catch (const std::exception& e) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "PIV end-point answer unusable, using the PKI applet: {}", e.what());
        return Error(Error::Code::INVALID_DATA);
    }
}

} // namespace og
