#pragma once
// A token with a table of objects set by the test: roles, key containers and what
// they hold, contents, labels, algorithms and permissions; it records the
// authentications and renames that reach it. Thread-safe once set up.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "middleware/api/token.h"

namespace og::p11test {

class FakeCard : public Token {
public:
    struct Obj {
        Object::Type type = Object::Type::OBJECT;
        std::string label;
        std::optional<Bytes> contents;  // absent: the card cannot read it
        int container = 0;              // the key container (a SLOT object) holding it
        AlgorithmInfo alg;
        std::vector<int> readers{0};    // roles allowed to read (0: EVERYONE)
    };
    struct Auth {
        int role;
        Bytes pin;
    };

    Info info_value;
    std::map<int, Obj> objs;
    int default_role = 0;  // 0: none
    int admin_role = 0;
    std::map<int, AuthError> auth_failures;  // role -> what its authentication answers
    std::map<int, int> retries;
    std::map<int, std::map<Slot::Action, std::vector<int>>> slot_permissions;  // container -> action -> roles

    // What reached the card.
    std::vector<Auth> authentications() const {
        std::lock_guard g(m_);
        return auths_;
    }
    std::vector<std::pair<int, std::string>> renames() const {
        std::lock_guard g(m_);
        return renames_;
    }
    int deauthentications() const {
        std::lock_guard g(m_);
        return deauths_;
    }

    void put(int id, Object::Type type, std::string label, std::optional<Bytes> contents = std::nullopt,
             int container = 0, AlgorithmInfo alg = {}, std::vector<int> readers = {0}) {
        objs[id] = Obj{type, std::move(label), std::move(contents), container, alg, std::move(readers)};
    }
    int add(Object::Type type, std::string label, std::optional<Bytes> contents = std::nullopt, int container = 0,
            AlgorithmInfo alg = {}) {
        int id = objs.empty() ? 1 : objs.rbegin()->first + 1;
        objs[id] = Obj{type, std::move(label), std::move(contents), container, alg, {0}};
        return id;
    }

    std::string diagnostics() override { return "{}"; }
    Info _info() const override { return info_value; }

    std::vector<ObjectVariant> _objects() override {
        std::vector<ObjectVariant> out;
        auto self = weak_from_this();
        for (const auto& [id, o] : objs) {
            switch (o.type) {
            case Object::Type::ROLE: out.emplace_back(Role(self, id)); break;
            case Object::Type::SLOT: out.emplace_back(Slot(self, id)); break;
            case Object::Type::CERTIFICATE: out.emplace_back(Certificate(self, id)); break;
            case Object::Type::PUBLIC_KEY: out.emplace_back(PublicKey(self, id)); break;
            case Object::Type::PRIVATE_KEY: out.emplace_back(PrivateKey(self, id)); break;
            case Object::Type::SYMMETRIC_KEY: out.emplace_back(SymmetricKey(self, id)); break;
            default: out.emplace_back(Object(self, id)); break;
            }
        }
        return out;
    }
    std::string _label(const ObjectVariant& v) override {
        std::lock_guard g(m_);
        return objs.at(id_of(v)).label;
    }
    Ret<Bytes> _get_contents(const ObjectVariant& v) override {
        const auto& o = objs.at(id_of(v));
        if (!o.contents) return Error(Error::Code::UNSUPPORTED, "unreadable");
        return *o.contents;
    }
    std::string _uuid(const ObjectVariant& v) override { return "uuid-" + std::to_string(id_of(v)); }
    bool _is_default(const Role& r) const override { return default_role && r.id() == default_role; }
    bool _is_admin(const Role& r) const override { return admin_role && r.id() == admin_role; }
    Ret<int> _retry_counter(const Role& r) override {
        auto it = retries.find(r.id());
        if (it == retries.end()) return Error::Code::COMMUNICATION_ERROR;
        return it->second;
    }
    Ret<void, AuthError> _authenticate(const Role& role, const AuthData& auth) override {
        {
            std::lock_guard g(m_);
            auths_.push_back({role.id(), auth.data});
        }
        auto it = auth_failures.find(role.id());
        if (it != auth_failures.end()) return it->second;
        return {};
    }
    Ret<void, AuthError> _deauthenticate(const Role&) override {
        std::lock_guard g(m_);
        ++deauths_;
        return {};
    }
    std::vector<Role> _allowed_roles(const Object& o, Object::Action a) override { return readers(o.id(), a); }
    std::vector<Role> _allowed_roles(const PrivateKey& k, PrivateKey::AnyAction a) override {
        if (const auto* oa = std::get_if<Object::Action>(&a)) return readers(k.id(), *oa);
        return {};
    }
    std::vector<Role> _allowed_roles(const Slot& s, Slot::AnyAction a) override {
        std::vector<Role> out;
        const auto* sa = std::get_if<Slot::Action>(&a);
        if (!sa) return readers(s.id(), std::get<Object::Action>(a));
        auto it = slot_permissions.find(s.id());
        if (it == slot_permissions.end()) return out;
        auto jt = it->second.find(*sa);
        if (jt == it->second.end()) return out;
        for (int r : jt->second) out.emplace_back(weak_from_this(), r);
        return out;
    }
    Ret<void> _set_label(ObjectVariant& v, const std::string& label) override {
        std::lock_guard g(m_);
        objs.at(id_of(v)).label = label;
        renames_.emplace_back(id_of(v), label);
        return {};
    }
    Ret<Slot> _get_slot(const CertificateOrKey& v) override {
        int id = std::visit([](const auto& o) { return o.id(); }, v);
        int c = objs.at(id).container;
        if (!c) return Error(Error::Code::NOT_FOUND, "no container");
        return Slot(weak_from_this(), c);
    }
    Ret<Certificate> _get_certificate(const PublicOrPrivateKey& v) override {
        auto m = member(std::visit([](const auto& o) { return o.id(); }, v), Object::Type::CERTIFICATE);
        if (!m) return Error::Code::NOT_FOUND;
        return Certificate(weak_from_this(), *m);
    }
    Ret<PublicKey> _get_public_key(const PrivateKeyOrCertificate& v) override {
        auto m = member(std::visit([](const auto& o) { return o.id(); }, v), Object::Type::PUBLIC_KEY);
        if (!m) return Error::Code::NOT_FOUND;
        return PublicKey(weak_from_this(), *m);
    }
    Ret<PrivateKey> _get_private_key(const PublicKeyOrCertificate& v) override {
        auto m = member(std::visit([](const auto& o) { return o.id(); }, v), Object::Type::PRIVATE_KEY);
        if (!m) return Error::Code::NOT_FOUND;
        return PrivateKey(weak_from_this(), *m);
    }
    AlgorithmInfo _alg_info(const CryptoKey& k) const override { return objs.at(k.id()).alg; }

private:
    static int id_of(const ObjectVariant& v) { return std::visit([](const auto& o) { return o.id(); }, v); }

    std::vector<Role> readers(int id, Object::Action a) {
        std::vector<Role> out;
        if (a != Object::Action::READ) return out;
        auto it = objs.find(id);
        if (it == objs.end()) return out;
        for (int r : it->second.readers) out.emplace_back(weak_from_this(), r);
        return out;
    }
    // The object of that kind in the same container as `id`.
    std::optional<int> member(int id, Object::Type type) const {
        int c = objs.at(id).container;
        if (!c) return std::nullopt;
        for (const auto& [oid, o] : objs)
            if (o.container == c && o.type == type) return oid;
        return std::nullopt;
    }

    mutable std::mutex m_;
    std::vector<Auth> auths_;
    std::vector<std::pair<int, std::string>> renames_;
    int deauths_ = 0;
};

} // namespace og::p11test
