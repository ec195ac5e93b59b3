// Object search conditions: each kind tests the members it knows, in a fixed order,
// and stops at the first failing test.

#include <algorithm>

#include "common/exception.h"
#include "middleware/api/token.h"

namespace og {

namespace {

// Thrown by matches for internal objects of the kinds that cannot be tested.
[[noreturn]] void throw_abstract() { throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE)); }

// The slot tests of certificates and keys; a failing slot lookup is a mismatch.
template <typename O>
bool slot_tests(const O& o, const Condition& c) {
    if (c.slot_label) {
        auto slot = o.slot();
        if (!slot || slot->label() != *c.slot_label) return false;
    }
    if (c.slot_uuid) {
        auto slot = o.slot();
        if (!slot || slot->uuid() != *c.slot_uuid) return false;
    }
    return true;
}

// The permission test of a kind with its own action type: any other action kind fails.
template <typename ActionT, typename O>
bool allowed_test(const O& o, const Condition& c) {
    if (!c.allowed) return true;
    const auto* action = std::get_if<ActionT>(&c.allowed->action);
    if (!action) return false;
    // Wraps the action in the kind's AnyAction and requires the condition's role to be among the
    // roles allowed for it.
    return contains(o.allowed_roles(typename O::AnyAction(*action)), c.allowed->role);
}

} // namespace

// Tests run in the order uuid, permission, label, aid. An absent member of the condition always
// passes.
bool Object::matches(const Condition& c) const {
    if (c.uuid && uuid() != *c.uuid) return false;
    // Here an action of another kind passes, which leaves it to the subclass's allowed_test. There
    // the reverse holds: an Object::Action condition always fails for a slot, private key or role.
    if (c.allowed) {
        if (const auto* action = std::get_if<Object::Action>(&c.allowed->action))
            if (!contains(allowed_roles(*action), c.allowed->role)) return false;
    }
    if (c.label && label() != *c.label) return false;
    if (c.aid) {
        auto list = aids();
        if (std::find(list.begin(), list.end(), *c.aid) == list.end()) return false;
    }
    return true;
}

bool CryptoKey::matches(const Condition& c) const {
    if (is_internal()) throw_abstract();
    return Object::matches(c) && slot_tests(*this, c);
}

bool Certificate::matches(const Condition& c) const {
    if (is_internal()) throw_abstract();
    return Object::matches(c) && slot_tests(*this, c);
}

bool PrivateKey::matches(const Condition& c) const {
    if (is_internal()) throw_abstract();
    return CryptoKey::matches(c) && allowed_test<PrivateKey::Action>(*this, c);
}

bool Slot::matches(const Condition& c) const {
    if (is_internal()) throw_abstract();
    if (!Object::matches(c) || !allowed_test<Slot::Action>(*this, c)) return false;
    // occupied = true requires a non-empty slot, and false an empty one.
    if (c.occupied && *c.occupied == empty()) return false;
    // Every requested property bit must be set: a request of 0b0110 against properties 0b0100
    // gives 0b0100 and fails.
    if (c.properties && (properties() & *c.properties) != *c.properties) return false;
    return true;
}

bool Role::matches(const Condition& c) const {
    if (!Object::matches(c) || !allowed_test<Role::Action>(*this, c)) return false;
    if (c.is_default && is_default() != *c.is_default) return false;
    if (c.is_admin && is_admin() != *c.is_admin) return false;
    if (c.is_unblocking && is_unblocking() != *c.is_unblocking) return false;
    if (c.supports_challenge && supports_challenge() != *c.supports_challenge) return false;
    // This test returns directly, so it is always the last one. PIN matches roles without
    // challenge support, CHALLENGE and SYMMETRIC_KEY match roles with it, and any other type never
    // matches.
    if (c.auth_type) {
        switch (*c.auth_type) {
        case AuthData::Type::PIN: return !supports_challenge();
        case AuthData::Type::CHALLENGE:
        case AuthData::Type::SYMMETRIC_KEY: return supports_challenge();
        default: return false;
        }
    }
    return true;
}

bool matches_all(const std::vector<Condition>& conditions, const Object& o) {
    // Conditions combine with AND, testing stops at the first failure, and an empty list matches
    // every object.
    return std::all_of(conditions.begin(), conditions.end(), [&](const Condition& c) { return o.matches(c); });
}

} // namespace og
