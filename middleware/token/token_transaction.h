#pragma once
// The frame of every token-object operation: a strong token reference and one
// transaction level, ended at scope exit only when it began successfully; and the
// recurring shape of an object's operation on its token.

#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "common/transaction.h"
#include "middleware/api/token.h"

namespace og::impl {

using TokenTransaction = ScopedTransaction<Token, &Token::_begin_transaction, &Token::_end_transaction>;

// A strong reference to the object's token; Exception with an empty message when it is gone.
std::shared_ptr<Token> locked_token(const Object& o);

// Whether an operation changes the card. After a change that succeeded the token's cache
// freshness moves on, so other processes' caches see it; this is the one place that does it.
enum class Effect { READS, CHANGES };

// Moves the token's cache freshness on when `result` tells of a change that succeeded.
template <typename R>
void after_change(Token& token, const R& result) {
    if (result) (void)token._update_cache_freshness();
}

// Runs `call` on the object's token inside one transaction.
template <Effect E = Effect::READS, typename F>
auto on_token(const Object& o, F&& call) {
    TokenTransaction tx(locked_token(o));
    if constexpr (E == Effect::CHANGES) {
        auto r = std::forward<F>(call)(*tx);
        after_change(*tx, r);
        return r;
    } else {
        return std::forward<F>(call)(*tx);
    }
}

// The same for an operation that has no answer for an internal object (id < 1): that throws
// Exception(ABSTRACT_OBJECT_MESSAGE).
template <Effect E = Effect::READS, typename F>
auto object_operation(const Object& o, F&& call) {
    if (o.is_internal()) throw Exception(std::string(ABSTRACT_OBJECT_MESSAGE));
    return on_token<E>(o, std::forward<F>(call));
}

// The same for an operation with a fixed answer for an internal object.
template <typename A, typename F>
auto object_operation_or(const Object& o, A&& internal_answer, F&& call) -> decltype(call(std::declval<Token&>())) {
    if (o.is_internal()) return std::forward<A>(internal_answer);
    return on_token(o, std::forward<F>(call));
}

} // namespace og::impl
