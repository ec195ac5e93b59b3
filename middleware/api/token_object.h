#pragma once
// Token objects: small values (a weak token reference and an id) that name one
// thing on one token. Every question and action goes to the token's hooks inside
// a token transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "authcache/authdata.h"
#include "common/error.h"
#include "common/logtext.h"
#include "common/ret.h"

namespace og {

class Token;
struct AlgorithmInfo;
struct CryptoParams;
struct DEREncodedKeyPair;
struct Condition;
class Role;
class Slot;
class Certificate;
class CryptoKey;
class PublicKey;
class PrivateKey;
class SymmetricKey;
struct KeyPair;

// Result of every role operation and card authentication hook: an Error plus the
// number of tries the card still allows (-1 when unknown). Prints as its Error part.
struct AuthError : Error {
    int32_t attempts_left = -1;

    AuthError() = default;
    explicit AuthError(Code c) : Error(c) {}
    AuthError(Error e) : Error(std::move(e)) {}  // NOLINT: implicit on purpose, errors pass through
    AuthError(Code c, std::string msg, int32_t attempts) : Error(c, std::move(msg)), attempts_left(attempts) {}
};

// The text thrown when an operation has no answer for an internal object.
inline constexpr std::string_view ABSTRACT_OBJECT_MESSAGE = "Abstract object does not support the called method";

class Object {
public:
    enum class Type : uint32_t {
        OBJECT = 0,
        ROLE = 1,
        SLOT = 2,
        CERTIFICATE = 3,
        PUBLIC_KEY = 4,
        PRIVATE_KEY = 5,
        SYMMETRIC_KEY = 6,
    };
    enum class Action : uint32_t { READ = 0, UPDATE = 1, DESTROY = 2, CREATE = 3 };

    Object(std::weak_ptr<Token> token, int id) : token_(std::move(token)), id_(id) {}
    Object(const Object&) = default;
    Object(Object&&) noexcept = default;
    Object& operator=(const Object&) = default;
    Object& operator=(Object&&) noexcept = default;
    virtual ~Object() = default;

    virtual Type type() const { return Type::OBJECT; }
    virtual std::vector<Role> allowed_roles(Action action) const;
    virtual bool matches(const Condition& cond) const;

    int id() const { return id_; }
    const std::weak_ptr<Token>& token_ref() const { return token_; }
    bool is_internal() const { return id_ < 1; }

    std::string uuid() const;
    std::string label() const;
    std::vector<Bytes> aids() const;
    Ret<Bytes> contents() const;
    Ret<void> destroy();
    Ret<void> set_label(const std::string& label);

    // Objects are equal when their ids are equal; kind and token are not compared.
    friend bool operator==(const Object& a, const Object& b) { return a.id_ == b.id_; }

protected:
    // A strong reference to the token; Exception with an empty message when it is gone.
    std::shared_ptr<Token> lock_token() const;

private:
    std::weak_ptr<Token> token_;
    int id_;
};

std::string_view enum_name(Object::Type t);
std::string_view enum_name(Object::Action a);

struct KeyUseLogin;

class Role : public Object {
public:
    enum class Action : uint32_t { CHANGE = 0 };
    using AnyAction = std::variant<Object::Action, Role::Action>;
    // What an authentication is for: a login, or one use of a key (which the card may
    // check in fewer places than a login).
    enum class Purpose : uint32_t { LOGIN = 0, KEY_USE = 1 };

    // Result of credential checks made without the card.
    struct ValidationError : Error {
        explicit ValidationError(Code c) : Error(c) {}
        explicit ValidationError(std::string message) : Error(Code::INVALID_DATA, std::move(message)) {}
    };

    using Object::Object;

    Type type() const override { return Type::ROLE; }
    std::vector<Role> allowed_roles(Object::Action action) const override;
    std::vector<Role> allowed_roles(AnyAction action) const;
    bool matches(const Condition& cond) const override;

    Ret<void, AuthError> authenticate(const AuthData& auth, Purpose purpose = Purpose::LOGIN) const;
    // The authentication for one use of a key, with what that use needs to know of it.
    Ret<KeyUseLogin, AuthError> authenticate_key_use(const AuthData& auth) const;
    Ret<void, AuthError> change(Role on_behalf_of, const AuthData& old_auth, const AuthData& new_auth);
    Ret<void, AuthError> initialize(const AuthData& auth);
    Ret<void, AuthError> deauthenticate() const;
    Ret<bool> is_authenticated() const;
    bool is_admin() const;
    bool is_default() const;
    bool is_unblocking() const;
    bool supports_challenge() const;
    Ret<int> retry_counter() const;
    Ret<void, ValidationError> validate(const AuthData& auth) const;
};

// A login for one use of a key (a context-specific login): the role it authenticated,
// the credential it was given, and the token's card-use mark right after the card's check.
struct KeyUseLogin {
    Role role;
    AuthData credential;
    uint64_t card_use_mark = 0;
};

class CryptoKey : public Object {
public:
    using Object::Object;

    bool matches(const Condition& cond) const override;
    AlgorithmInfo alg_info() const;
    Ret<Slot> slot() const;
};

class PublicKey : public CryptoKey {
public:
    using CryptoKey::CryptoKey;

    Type type() const override { return Type::PUBLIC_KEY; }
    Ret<Bytes> encrypt(const CryptoParams& params, const Bytes& data) const;
    bool verify(const CryptoParams& params, const Bytes& data, const Bytes& signature) const;
    Ret<Certificate> certificate() const;
    Ret<PrivateKey> private_key() const;
};

class PrivateKey : public CryptoKey {
public:
    enum class Action : uint32_t { DECRYPT = 0, SIGN = 1 };
    using AnyAction = std::variant<Object::Action, PrivateKey::Action>;

    using CryptoKey::CryptoKey;

    Type type() const override { return Type::PRIVATE_KEY; }
    std::vector<Role> allowed_roles(Object::Action action) const override;
    std::vector<Role> allowed_roles(AnyAction action) const;
    bool matches(const Condition& cond) const override;

    // `authenticated` is the login for this very use (a context-specific login): a
    // PIN-always key signs or decrypts on it while nothing has reached the card since its
    // check, and otherwise verifies its credential again inside the operation.
    Ret<Bytes> sign(const CryptoParams& params, const Bytes& data,
                    const std::optional<KeyUseLogin>& authenticated = std::nullopt) const;
    Ret<Bytes> decrypt(const CryptoParams& params, const Bytes& data,
                       const std::optional<KeyUseLogin>& authenticated = std::nullopt) const;
    Ret<PublicKey> public_key() const;
    Ret<Certificate> certificate() const;
};

class SymmetricKey : public CryptoKey {
public:
    using CryptoKey::CryptoKey;

    Type type() const override { return Type::SYMMETRIC_KEY; }
    Ret<Bytes> decrypt(const CryptoParams& params, const Bytes& data) const;
};

class Certificate : public Object {
public:
    using Object::Object;

    Type type() const override { return Type::CERTIFICATE; }
    bool matches(const Condition& cond) const override;
    Ret<Slot> slot() const;
    Ret<PublicKey> public_key() const;
    Ret<PrivateKey> private_key() const;
};

class Slot : public Object {
public:
    enum class Action : uint32_t {
        GENERATE_KEYPAIR = 0,
        IMPORT_KEYPAIR = 1,
        GENERATE_SYMMETRIC_KEY = 2,
        IMPORT_SYMMETRIC_KEY = 3,
        IMPORT_CERTIFICATE = 4,
    };
    using AnyAction = std::variant<Object::Action, Slot::Action>;
    struct Contents;

    using Object::Object;

    Type type() const override { return Type::SLOT; }
    std::vector<Role> allowed_roles(Object::Action action) const override;
    std::vector<Role> allowed_roles(AnyAction action) const;
    bool matches(const Condition& cond) const override;

    Ret<Contents> contents() const;
    bool empty() const;
    uint8_t properties() const;
    Ret<KeyPair> generate_keypair(AlgorithmInfo alg);
    Ret<Certificate> import_certificate(const Bytes& der);
    Ret<KeyPair> import_keypair(const DEREncodedKeyPair& pair);
};

std::string_view enum_name(Slot::Action a);

struct Slot::Contents {
    std::optional<Certificate> certificate;
    std::optional<PublicKey> public_key;
    std::optional<PrivateKey> private_key;
    std::optional<SymmetricKey> symmetric_key;
};

struct KeyPair {
    PublicKey public_key;
    PrivateKey private_key;
};

// The seven kinds in the order in which tokens hand them out.
using ObjectVariant = std::variant<Object, Role, SymmetricKey, PublicKey, PrivateKey, Certificate, Slot>;
// Two-kind variants for the token's relation lookups.
using CertificateOrKey = std::variant<Certificate, CryptoKey>;
using PrivateKeyOrCertificate = std::variant<PrivateKey, Certificate>;
using PublicKeyOrCertificate = std::variant<PublicKey, Certificate>;
using PublicOrPrivateKey = std::variant<PublicKey, PrivateKey>;

// Equal when the held objects' ids are equal.
bool operator==(const ObjectVariant& a, const ObjectVariant& b);
struct ObjectVariantHash {
    size_t operator()(const ObjectVariant& v) const;
};

ObjectVariant to_variant(const Object& o);
ObjectVariant to_variant(Object& o);

[[noreturn]] void throw_empty_exception();

// The held object; Exception with an empty message for a valueless variant.
template <typename... Ts>
const Object& as_Object(const std::variant<Ts...>& v) {
    if (v.valueless_by_exception()) throw_empty_exception();
    return std::visit([](const auto& o) -> const Object& { return o; }, v);
}
template <typename... Ts>
Object* as_ObjectPtr(std::variant<Ts...>& v) {
    if (v.valueless_by_exception()) throw_empty_exception();
    return std::visit([](auto& o) -> Object* { return &o; }, v);
}

// Search filter over token objects; every member is optional.
struct Condition {
    using Action = std::variant<Object::Action, Role::Action, PrivateKey::Action, Slot::Action>;
    struct Allowed {
        Action action;
        Role role;
    };

    std::optional<std::string> uuid;
    std::optional<bool> is_default;
    std::optional<bool> is_unblocking;
    std::optional<bool> is_admin;
    std::optional<bool> supports_challenge;
    std::optional<Allowed> allowed;
    std::optional<std::string> label;
    std::optional<std::string> slot_label;
    std::optional<std::string> slot_uuid;
    std::optional<bool> occupied;
    std::optional<uint8_t> properties;
    std::optional<AuthData::Type> auth_type;
    std::optional<Bytes> aid;
};

bool matches_all(const std::vector<Condition>& conditions, const Object& o);

template <typename T>
std::vector<T> select_matching(const std::vector<T>& objects, const Condition& cond) {
    std::vector<T> out;
    const std::vector<Condition> conds{cond};
    for (const auto& o : objects)
        if (matches_all(conds, o)) out.push_back(o);
    return out;
}

// True when the list holds an object with the same id (kind and token not compared).
template <typename T>
bool contains(const std::vector<T>& list, const T& item) {
    for (const auto& o : list)
        if (o.id() == item.id()) return true;
    return false;
}

// Diagnostics JSON of the token objects.
void to_json(nlohmann::json& j, const Object& o);
void to_json(nlohmann::json& j, const Certificate& o);
void to_json(nlohmann::json& j, const PrivateKey& o);
void to_json(nlohmann::json& j, const PublicKey& o);
void to_json(nlohmann::json& j, const Role& o);
void to_json(nlohmann::json& j, const Slot& o);

// "{type}(id={id}, uuid={uuid})"; asks the token for the UUID.
std::string object_log_text(const Object& o);

} // namespace og

template <typename T>
    requires std::is_base_of_v<og::Object, T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const T& o, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::object_log_text(o), ctx);
    }
};

// Any variant of token objects (ObjectVariant, a key or certificate pair of kinds) prints
// as the object it holds.
template <typename... Ts>
    requires(std::is_base_of_v<og::Object, Ts> && ...)
struct fmt::formatter<std::variant<Ts...>> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const std::variant<Ts...>& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(og::object_log_text(og::as_Object(v)), ctx);
    }
};

template <>
struct fmt::formatter<og::KeyPair> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const og::KeyPair& kp, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "Pub={}, Priv={}", kp.public_key, kp.private_key);
    }
};
