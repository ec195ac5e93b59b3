#pragma once
// A fake card that computes: raw RSA and ECDSA (DER answer) with software keys, the way
// a card that offers only the raw operations answers. The test can choose the next
// answer, make the card fail with an error or throw, and counts what reached it.

#include <atomic>
#include <map>
#include <optional>

#include <cryptopp/asn.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>

#include "common/exception.h"
#include "support/fake_card.h"
#include "support/openssl.h"

namespace og::p11test {

// DER SEQUENCE { INTEGER r, INTEGER s } from r||s (each half as long as the other).
inline Bytes ecdsa_der(const Bytes& raw) {
    auto integer = [](const uint8_t* p, size_t n) {
        CryptoPP::Integer v(p, n);
        Bytes out(v.MinEncodedSize(CryptoPP::Integer::SIGNED));
        v.Encode(out.data(), out.size(), CryptoPP::Integer::SIGNED);
        Bytes tlv{0x02};
        tlv.push_back(static_cast<uint8_t>(out.size()));
        tlv.insert(tlv.end(), out.begin(), out.end());
        return tlv;
    };
    const size_t h = raw.size() / 2;
    Bytes body = integer(raw.data(), h);
    Bytes s = integer(raw.data() + h, h);
    body.insert(body.end(), s.begin(), s.end());
    Bytes der{0x30};
    if (body.size() > 127) der.push_back(0x81);
    der.push_back(static_cast<uint8_t>(body.size()));
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

class CryptoCard : public FakeCard {
public:
    std::map<int, Bytes> pkcs8;                                   // private key id -> PKCS #8 DER
    std::map<int, std::map<PrivateKey::Action, std::vector<int>>> key_roles;  // roles per key and action
    std::optional<Bytes> next_answer;                             // the card's next answer, as it is
    std::optional<Error> next_error;                              // the next operation fails
    bool next_throws = false;
    std::atomic<int> card_operations{0};

    // Adds the raw mechanisms of the algorithm and the ones the host completes.
    void offer(crypto::Alg alg, uint64_t size) {
        Mechanism m;
        m.algorithm = AlgorithmInfo{alg, size, USAGE_ANY, 0};
        m.params.padding = crypto::Padding::NO_PADDING;
        m.native = true;
        info_value.mechanisms.insert(m);
        for (const auto& sw : Token::_software_mechanisms({m})) info_value.mechanisms.insert(sw);
    }

    std::vector<Role> _allowed_roles(const PrivateKey& k, PrivateKey::AnyAction a) override {
        const auto* pa = std::get_if<PrivateKey::Action>(&a);
        if (!pa) return FakeCard::_allowed_roles(k, a);
        std::vector<Role> out;
        for (int r : key_roles[k.id()][*pa]) out.emplace_back(weak_from_this(), r);
        return out;
    }
    using FakeCard::_allowed_roles;

    Ret<Bytes> _sign(const PrivateKey& key, const CryptoParams&, const Bytes& data) override {
        if (auto early = interfere()) return *early;
        const Bytes& der = pkcs8.at(key.id());
        if (crypto::is_rsa(objs.at(key.id()).alg)) return test::raw_rsa_private(der, data);
        return ecdsa_der(ecdsa_sign_digest(der, data));
    }
    Ret<Bytes> _decrypt(const PrivateKey& key, const CryptoParams&, const Bytes& data) override {
        if (auto early = interfere()) return *early;
        return test::raw_rsa_private(pkcs8.at(key.id()), data);
    }

private:
    std::optional<Ret<Bytes>> interfere() {
        ++card_operations;
        if (next_throws) {
            next_throws = false;
            throw Exception("card answer could not be read");
        }
        if (next_error) {
            Error e = *next_error;
            next_error.reset();
            return Ret<Bytes>(e);
        }
        if (next_answer) {
            Bytes a = *next_answer;
            next_answer.reset();
            return Ret<Bytes>(a);
        }
        return std::nullopt;
    }

    // ECDSA of a digest that was made elsewhere, as a card signs: r||s.
    static Bytes ecdsa_sign_digest(const Bytes& pkcs8_der, const Bytes& digest) {
        CryptoPP::DL_PrivateKey_EC<CryptoPP::ECP> key;
        CryptoPP::StringSource src(pkcs8_der.data(), pkcs8_der.size(), true);
        key.Load(src);
        const auto& group = key.GetGroupParameters();
        const CryptoPP::Integer& n = group.GetSubgroupOrder();
        CryptoPP::Integer e(digest.data(), digest.size());
        if (8 * digest.size() > n.BitCount()) e >>= 8 * digest.size() - n.BitCount();
        CryptoPP::AutoSeededRandomPool rng;
        const CryptoPP::Integer k(rng, CryptoPP::Integer::One(), n - 1);
        // r comes in as the x coordinate of kG; Sign reduces it and computes s.
        CryptoPP::Integer r = group.ConvertElementToInteger(group.ExponentiateBase(k)), s;
        CryptoPP::DL_Algorithm_ECDSA<CryptoPP::ECP>().Sign(group, key.GetPrivateExponent(), k, e, r, s);
        Bytes out(2 * n.ByteCount());
        r.Encode(out.data(), n.ByteCount());
        s.Encode(out.data() + n.ByteCount(), n.ByteCount());
        return out;
    }
};

} // namespace og::p11test
