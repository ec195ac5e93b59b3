/*
 * Gives the token's objects their public methods by passing each call to the owning Token inside
 * one transaction, through the on_token, object_operation and object_operation_or helpers.
 * Internal objects (is_internal) either get a fixed answer without touching the token or throw.
 * Object::Type picks the typed wrapper an object is turned into, and objects compare and hash by
 * id alone. Public-key encryption and verification try host-side crypto on the key's contents
 * first. They fall back to the card only when that yields nothing.
 */
#include "middleware/api/token_object.h"

#include <nlohmann/json.hpp>

#include "common/exception.h"
#include "common/logging.h"
#include "common/uuid.h"
#include "middleware/api/token.h"
#include "middleware/crypto/crypto_encrypt.h"
#include "middleware/crypto/crypto_verify.h"
#include "middleware/token/token_transaction.h"

namespace og {

using impl::Effect;
using impl::object_operation;
using impl::object_operation_or;
using impl::on_token;
using impl::TokenTransaction;

// Used when a token is gone. Callers get an Exception with no text rather than a null token.
[[noreturn]] void throw_empty_exception() { throw Exception(std::string()); }

std::string_view enum_name(Object::Type t) {
    switch (t) {
    case Object::Type::OBJECT: return "Type::OBJECT";
    case Object::Type::ROLE: return "Type::ROLE";
    case Object::Type::SLOT: return "Type::SLOT";
    case Object::Type::CERTIFICATE: return "Type::CERTIFICATE";
    case Object::Type::PUBLIC_KEY: return "Type::PUBLIC_KEY";
    case Object::Type::PRIVATE_KEY: return "Type::PRIVATE_KEY";
    case Object::Type::SYMMETRIC_KEY: return "Type::SYMMETRIC_KEY";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    // It gives an empty view.
    return {};
}

std::string_view enum_name(Object::Action a) {
    switch (a) {
    case Object::Action::READ: return "Action::READ";
    case Object::Action::UPDATE: return "Action::UPDATE";
    case Object::Action::DESTROY: return "Action::DESTROY";
    case Object::Action::CREATE: return "Action::CREATE";
    }
    return {};
}

std::string_view enum_name(Slot::Action a) {
    switch (a) {
    case Slot::Action::GENERATE_KEYPAIR: return "Action::GENERATE_KEYPAIR";
    case Slot::Action::IMPORT_KEYPAIR: return "Action::IMPORT_KEYPAIR";
    case Slot::Action::GENERATE_SYMMETRIC_KEY: return "Action::GENERATE_SYMMETRIC_KEY";
    case Slot::Action::IMPORT_SYMMETRIC_KEY: return "Action::IMPORT_SYMMETRIC_KEY";
    case Slot::Action::IMPORT_CERTIFICATE: return "Action::IMPORT_CERTIFICATE";
    }
    return {};
}

// --- Object ---

std::shared_ptr<Token> impl::locked_token(const Object& o) {
    // The object holds the token only weakly. Once the token is destroyed, every token-backed call
    // on the object throws here.
    auto t = o.token_ref().lock();
    if (!t) throw_empty_exception();
    return t;
}

std::shared_ptr<Token> Object::lock_token() const { return impl::locked_token(*this); }

std::string Object::uuid() const {
    // Internal objects get a UUID without any token call: three fixed prefix bytes, then id_ cast
    // to uint8_t. Only the low byte of the id goes into it.
    if (is_internal()) return uuid_from_bytes(Bytes{0x00, 0x01, 0x02, static_cast<uint8_t>(id_)});
    return on_token(*this, [&](Token& t) { return t._uuid(to_variant(*this)); });
}

std::string Object::label() const {
    // Id 0 is answered locally, so no token is needed for it.
    if (id_ == 0) return "Everyone";
    return on_token(*this, [&](Token& t) { return t._label(to_variant(*this)); });
}

std::vector<Bytes> Object::aids() const {
    // Id 0 has no aids. For other ids the token's set is copied into a vector in the set's
    // iteration order.
    if (id_ == 0) return {};
    const auto set = on_token(*this, [&](Token& t) { return t._aids(to_variant(*this)); });
    return {set.begin(), set.end()};
}

Ret<Bytes> Object::contents() const {
    // Internal objects yield empty Bytes. PublicKey::encrypt and verify treat a failed result here
    // as "no host key" and go on to the card.
    return object_operation_or(*this, Bytes{}, [&](Token& t) { return t._get_contents(to_variant(*this)); });
}

Ret<void> Object::destroy() {
    // Effect::CHANGES moves the token's cache freshness on after a successful destroy. An internal
    // object throws before the token is reached.
    return object_operation<Effect::CHANGES>(*this, [&](Token& t) {
        auto v = to_variant(*this);
        return t._destroy(v);
    });
}

Ret<void> Object::set_label(const std::string& label) {
    return object_operation<Effect::CHANGES>(*this, [&](Token& t) {
        auto v = to_variant(*this);
        return t._set_label(v, label);
    });
}

std::vector<Role> Object::allowed_roles(Action action) const {
    // Unlike PrivateKey and Slot, whose overloads throw, this answers an internal object with an
    // empty role list.
    return object_operation_or(*this, std::vector<Role>{}, [&](Token& t) { return t._allowed_roles(*this, action); });
}

std::string object_log_text(const Object& o) {
    // Formats, for example, "Type::ROLE(id=3, uuid=…)". For a non-internal object uuid() locks the
    // token, so logging an object whose token is gone throws.
    return fmt::format("{}(id={}, uuid={})", enum_name(o.type()), o.id(), o.uuid());
}

// --- variants ---

namespace {
// Builds the typed wrapper that shares the object's token reference and id. Type OBJECT, or any
// value not listed, falls back to a plain Object. It is a template so the const and non-const
// overloads below share it.
template <typename O>
ObjectVariant make_variant(O& o) {
    const auto& t = o.token_ref();
    const int id = o.id();
    switch (o.type()) {
    case Object::Type::ROLE: return Role(t, id);
    case Object::Type::SYMMETRIC_KEY: return SymmetricKey(t, id);
    case Object::Type::PUBLIC_KEY: return PublicKey(t, id);
    case Object::Type::PRIVATE_KEY: return PrivateKey(t, id);
    case Object::Type::CERTIFICATE: return Certificate(t, id);
    case Object::Type::SLOT: return Slot(t, id);
    case Object::Type::OBJECT: break;
    }
    return Object(t, id);
}
} // namespace

ObjectVariant to_variant(const Object& o) { return make_variant(o); }
ObjectVariant to_variant(Object& o) { return make_variant(o); }

// Only ids are compared, not tokens. Two objects with the same id on different tokens are
// therefore equal.
bool operator==(const ObjectVariant& a, const ObjectVariant& b) { return as_Object(a).id() == as_Object(b).id(); }

size_t ObjectVariantHash::operator()(const ObjectVariant& v) const {
    // The hash is the id itself, which matches operator== so equal variants land in the same
    // bucket.
    return static_cast<size_t>(as_Object(v).id());
}

// --- CryptoKey ---

AlgorithmInfo CryptoKey::alg_info() const {
    // There is no internal-object check here. The call goes straight to the token and throws only
    // if the token is gone.
    return on_token(*this, [&](Token& t) { return t._alg_info(*this); });
}

Ret<Slot> CryptoKey::slot() const {
    // The token sees the key as a plain crypto key: its id and token, kind OBJECT.
    return object_operation(*this, [&](Token& t) { return t._get_slot(CertificateOrKey(CryptoKey(token_ref(), id()))); });
}

// --- Certificate ---

Ret<Slot> Certificate::slot() const {
    // The wrapper type (CertificateOrKey and the like) picks which token overload answers. The
    // certificate is passed as itself.
    return object_operation(*this, [&](Token& t) { return t._get_slot(CertificateOrKey(*this)); });
}

Ret<PublicKey> Certificate::public_key() const {
    // Finds the key paired with this certificate. An internal certificate throws, as in every
    // object_operation call.
    return object_operation(*this, [&](Token& t) { return t._get_public_key(PrivateKeyOrCertificate(*this)); });
}

Ret<PrivateKey> Certificate::private_key() const {
    return object_operation(*this, [&](Token& t) { return t._get_private_key(PublicKeyOrCertificate(*this)); });
}

// --- PublicKey ---

Ret<Certificate> PublicKey::certificate() const {
    // Looks up the certificate paired with this public key through the token's pairing.
    return object_operation(*this, [&](Token& t) { return t._get_certificate(PublicOrPrivateKey(*this)); });
}

Ret<PrivateKey> PublicKey::private_key() const {
    return object_operation(*this, [&](Token& t) { return t._get_private_key(PublicKeyOrCertificate(*this)); });
}

Ret<Bytes> PublicKey::encrypt(const CryptoParams& params, const Bytes& data) const {
    // The outer transaction covers the algorithm query, the contents read and the card call. Each
    // nested on_token inside opens one more level of the same transaction.
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    TokenTransaction tx(lock_token());
    const auto alg = alg_info();
    if (alg.alg == crypto::Alg::UNSUPPORTED) {
        // Neither the host nor the card is asked to work with a key the module does not support.
        auto text = fmt::format("Public key {} has an unsupported algorithm", *this);
        OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
        return Error(Error::Code::UNSUPPORTED, std::move(text));
    }
    // First choice is the host. If the key's contents can be read, crypto::encrypt is tried with
    // them.
    auto key = contents();
    if (key) {
        auto sw = crypto::encrypt(Mechanism{alg, params, false}, *key, data);
        // A host result is returned at once. The card is asked only when there are no contents or
        // the host encryption produced no value.
        if (sw) return sw;
    }
    // The card is used only when it reports support for this key and these params. Otherwise the
    // call ends in UNSUPPORTED.
    if (tx->_supports(*this, params)) return tx->_encrypt(*this, params, data);
    auto text = fmt::format("Public key {} not supported for encryption (params={})", *this, params);
    OG_LOG(log::MIDDLEWARE, L_ERROR, "{}", text);
    return Error(Error::Code::UNSUPPORTED, std::move(text));
}

// Same order as encrypt, but every failure is reported as false rather than as an error.
bool PublicKey::verify(const CryptoParams& params, const Bytes& data, const Bytes& signature) const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    TokenTransaction tx(lock_token());
    const auto alg = alg_info();
    if (alg.alg == crypto::Alg::UNSUPPORTED) {
        OG_LOG(log::MIDDLEWARE, L_ERROR, "Public key {} has an unsupported algorithm: not verified", *this);
        return false;
    }
    auto key = contents();
    if (key) {
        auto sw = crypto::verify(Mechanism{alg, params, false}, *key, data, signature);
        // A host answer is final, even false. The card is consulted only when the host could not
        // compute an answer at all.
        if (sw) return *sw;
    }
    if (tx->_supports(*this, params)) return tx->_verify(*this, params, data, signature);
    OG_LOG(log::MIDDLEWARE, L_ERROR, "Public key {} not supported for verification (params={})", *this, params);
    return false;
}

// --- PrivateKey ---

std::vector<Role> PrivateKey::allowed_roles(AnyAction action) const {
    // Unlike Object::allowed_roles, an internal private key throws here instead of getting an
    // empty list.
    return object_operation(*this, [&](Token& t) { return t._allowed_roles(*this, action); });
}

std::vector<Role> PrivateKey::allowed_roles(Object::Action action) const { return allowed_roles(AnyAction(action)); }

Ret<PublicKey> PrivateKey::public_key() const {
    return object_operation(*this, [&](Token& t) { return t._get_public_key(PrivateKeyOrCertificate(*this)); });
}

Ret<Certificate> PrivateKey::certificate() const {
    return object_operation(*this, [&](Token& t) { return t._get_certificate(PublicOrPrivateKey(*this)); });
}

// --- SymmetricKey ---

Ret<Bytes> SymmetricKey::decrypt(const CryptoParams& params, const Bytes& data) const {
    // The key material never leaves the token. Decryption runs on the card, with no host-side path
    // like PublicKey's.
    return object_operation(*this, [&](Token& t) { return t._symmetric_decrypt(*this, params, data); });
}

// --- Slot ---

std::vector<Role> Slot::allowed_roles(AnyAction action) const {
    // Internal slots throw, as with PrivateKey::allowed_roles.
    return object_operation(*this, [&](Token& t) { return t._allowed_roles(*this, action); });
}

std::vector<Role> Slot::allowed_roles(Object::Action action) const { return allowed_roles(AnyAction(action)); }

// Everything is filtered on one transaction's object lists. An object belongs to the slot when its
// slot_uuid equals this slot's uuid. For each kind only the first match is kept, and a kind with
// no match stays empty.
Ret<Slot::Contents> Slot::contents() const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    TokenTransaction tx(lock_token());
    Condition in_this_slot;
    in_this_slot.slot_uuid = uuid();
    Contents c;
    if (auto certs = select_matching(tx->objects<Certificate>(), in_this_slot); !certs.empty())
        c.certificate = certs.front();
    if (auto privs = select_matching(tx->objects<PrivateKey>(), in_this_slot); !privs.empty())
        c.private_key = privs.front();
    if (auto pubs = select_matching(tx->objects<PublicKey>(), in_this_slot); !pubs.empty())
        c.public_key = pubs.front();
    return c;
}

bool Slot::empty() const {
    if (is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    auto c = contents();
    // If contents() fails, the slot counts as empty.
    if (!c) return true;
    return !c->certificate && !c->public_key && !c->private_key;
}

uint8_t Slot::properties() const {
    return object_operation(*this, [&](Token& t) { return t._slot_properties(*this); });
}

Ret<KeyPair> Slot::generate_keypair(AlgorithmInfo alg) {
    // The algorithm is filled in with its default size before it reaches the card.
    return object_operation<Effect::CHANGES>(*this, [&](Token& t) { return t._generate_keypair(*this, alg.with_default_size()); });
}

Ret<Certificate> Slot::import_certificate(const Bytes& der) {
    // Imports the certificate's DER bytes into this slot. As a changing operation, it moves the
    // cache freshness on after success.
    return object_operation<Effect::CHANGES>(*this, [&](Token& t) { return t._import_certificate(*this, der); });
}

Ret<KeyPair> Slot::import_keypair(const DEREncodedKeyPair& pair) {
    // Imports the DER-encoded pair into this slot as a changing operation.
    return object_operation<Effect::CHANGES>(*this, [&](Token& t) { return t._import_keypair(*this, pair); });
}

} // namespace og
