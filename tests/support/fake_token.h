#pragma once
// A token without a card: what the slot and token queries need of a Token, set by the test.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "middleware/api/token.h"

namespace og::p11test {

class FakeToken : public Token {
public:
    static constexpr int USER_ROLE = 1;
    static constexpr int SO_ROLE = 2;

    Info info_value;
    std::map<int, int> retries;  // role id -> attempts left; absent: the card does not tell

    std::string diagnostics() override { return "{}"; }
    Info _info() const override { return info_value; }
    std::vector<ObjectVariant> _objects() override {
        return {Role(weak_from_this(), USER_ROLE), Role(weak_from_this(), SO_ROLE)};
    }
    bool _is_default(const Role& r) const override { return r.id() == USER_ROLE; }
    bool _is_admin(const Role& r) const override { return r.id() == SO_ROLE; }
    Ret<int> _retry_counter(const Role& r) override {
        auto it = retries.find(r.id());
        if (it == retries.end()) return Error::Code::COMMUNICATION_ERROR;
        return it->second;
    }
};

inline Mechanism mech(crypto::Alg alg, uint64_t size, uint8_t usage, std::optional<crypto::Padding> pad,
                      std::optional<crypto::Hash> hash = std::nullopt) {
    Mechanism m;
    m.algorithm = AlgorithmInfo{alg, size, usage, 0};
    m.params.padding = pad;
    m.params.hash = hash;
    m.native = true;
    return m;
}

} // namespace og::p11test
