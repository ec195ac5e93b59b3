// PIVCard private-key operations (GENERAL AUTHENTICATE) and the getters with which the
// token model moves between the objects of one key and reads what an object holds.

#include "middleware/cards/piv/token_piv.h"

#include "common/exception.h"
#include "common/logging.h"

namespace og {

namespace {

const Bytes TAG_DYNAMIC_TEMPLATE{0x7C};
const Bytes TAG_RESPONSE{0x82};

bool is_pairing_code(const ObjectVariant& object) {
    return is_piv_object(object) && piv_object_of(object) == piv::Object::PAIRING_CODE;
}

// The member of a key group, when the card holds it.
template <typename T>
Ret<T> bundle_member(const Ret<Token::PKIBundle>& group, std::optional<T> Token::PKIBundle::*member,
                     const std::unordered_map<ObjectVariant, PIVCard::ObjectInfo, ObjectVariantHash>& infos) {
    if (group && (*group).*member && infos.count(*((*group).*member))) return *((*group).*member);
    return Error::Code::NOT_FOUND;
}

ObjectVariant plain(const Object& o) { return to_variant(o); }

// What a read of an object's contents adds to its entry: the contents and the container they
// came in, nothing else. The rest of the entry (label, UUID, algorithm) may come from
// elsewhere than the object's own container (a CA bundle names its slots), and the attributes
// shown before the read were made of it: a read changes no attribute.
void take_contents(PIVCard::ObjectInfo& entry, PIVCard::ObjectInfo&& fresh) {
    entry.contents = std::move(fresh.contents);
    if (fresh.container) entry.container = std::move(fresh.container);
}

bool is_key(const ObjectVariant& object) {
    const auto type = as_Object(object).type();
    return type == Object::Type::PUBLIC_KEY || type == Object::Type::PRIVATE_KEY || type == Object::Type::SYMMETRIC_KEY;
}

} // namespace

Ret<Bytes> PIVCard::key_operation(const PrivateKey& key, const Bytes& data, bool decrypt) {
    const auto alg = key.alg_info();
    const auto piv_alg = piv::algo2piv(alg.alg);
    if (!piv_alg) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Trying to {} with key {}, which does not have a supported algorithm",
               decrypt ? "decrypt" : "sign", unsigned(key_reference(key)));
        return Error::Code::UNSUPPORTED;
    }
    const bool agreement = decrypt && (*piv_alg == piv::ALGORITHM::ECC_P256 || *piv_alg == piv::ALGORITHM::ECC_P384);
    const auto protocol = agreement ? piv::AUTH_PROTOCOL::EXPONENTIATION : piv::AUTH_PROTOCOL::CHALLENGE;
    const APDU cmd = piv::GENERAL_AUTHENTICATE(*piv_alg, key_reference(key), protocol, data);
    if (auto s = select_piv_logged(); !s) return s.error();
    auto body = call_apdu(cmd);
    if (!body) return body.error();
    // A card answer of any shape is an error, never an exception.
    try {
        const asn1::DERTLVMap outer(*body);
        return outer.nested_map(TAG_DYNAMIC_TEMPLATE).at(TAG_RESPONSE);
    } catch (const std::exception& e) {
        auto text = fmt::format("Malformed GENERAL AUTHENTICATE response (no 7C template with a 82 response): {}", e.what());
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::COMMUNICATION_ERROR, std::move(text));
    }
}

Ret<Bytes> PIVCard::_sign(const PrivateKey& key, const CryptoParams&, const Bytes& data) {
    return key_operation(key, data, false);
}

Ret<Bytes> PIVCard::_decrypt(const PrivateKey& key, const CryptoParams&, const Bytes& data) {
    // The result is plaintext (a raw RSA block or a shared secret): its exit line is masked.
    OG_FUNC_MASKED(log::MIDDLEWARE, key, og::log::impl::masked);
    return key_operation(key, data, true);
}

AlgorithmInfo PIVCard::_alg_info(const CryptoKey& key) const {
    if (auto it = object_infos.find(to_variant(key)); it != object_infos.end() && it->second.alg_info)
        return *it->second.alg_info;
    return Token::_alg_info(key);
}

Ret<Certificate> PIVCard::_get_certificate(const PublicOrPrivateKey& key) {
    OG_FUNC(log::MIDDLEWARE, key);
    return bundle_member(related(plain(std::visit([](const auto& k) -> const Object& { return k; }, key))),
                         &Token::PKIBundle::certificate, object_infos);
}

Ret<PublicKey> PIVCard::_get_public_key(const PrivateKeyOrCertificate& object) {
    OG_FUNC(log::MIDDLEWARE, object);
    return bundle_member(related(plain(std::visit([](const auto& o) -> const Object& { return o; }, object))),
                         &Token::PKIBundle::public_key, object_infos);
}

Ret<PrivateKey> PIVCard::_get_private_key(const PublicKeyOrCertificate& object) {
    OG_FUNC(log::MIDDLEWARE, object);
    return bundle_member(related(plain(std::visit([](const auto& o) -> const Object& { return o; }, object))),
                         &Token::PKIBundle::private_key, object_infos);
}

Ret<Slot> PIVCard::_get_slot(const CertificateOrKey& object) {
    return bundle_member(related(plain(std::visit([](const auto& o) -> const Object& { return o; }, object))),
                         &Token::PKIBundle::slot, object_infos);
}

Ret<Bytes> PIVCard::_get_contents(const ObjectVariant& object) {
    // The pairing code is a secret: its result text stays out of the log.
    log::FunctionLogScope scope(is_pairing_code(object), std::source_location::current(), log::MIDDLEWARE,
                                log::logging_enabled() ? fmt::format("obj={},", object) : std::string());
    auto it = object_infos.find(object);
    if (it == object_infos.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    if (needs_pin_to_read(object)) return pin_protected_contents(object);
    // A key's entry is made when the objects are loaded and holds its algorithm; the card
    // has no contents of a key to give beyond what the entry has, so it is kept as it is.
    if (!it->second.contents && !is_key(object)) {
        auto fresh = object_info_from_card(object);
        if (!fresh) return fresh.error();
        it = object_infos.find(object);
        if (it == object_infos.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
        take_contents(it->second, std::move(*fresh));
    }
    if (it->second.contents) return *it->second.contents;
    if (it->second.container) return it->second.container->encode();
    return Error::Code::NOT_AVAILABLE;
}

std::string PIVCard::_uuid(const ObjectVariant& object) {
    if (auto it = object_infos.find(object); it != object_infos.end()) return it->second.uuid;
    return fmt::format("NON_EXISTANT object with id: {}", as_Object(object).id() - 1);
}

std::set<Bytes> PIVCard::_aids(const ObjectVariant& object) {
    std::set<Bytes> out;
    if (!object_infos.count(object) || !is_piv_object(object)) return out;
    auto add_containers_of = [&out](piv::Object value) {
        for (const auto& [aid, o] : piv::PIV_CONTAINER_OBJECTS)
            if (o == value) out.insert(aid);
    };
    add_containers_of(piv_object_of(object));
    if (auto group = related(object); group && group->certificate)
        add_containers_of(piv_object_of(*group->certificate));
    return out;
}

} // namespace og
