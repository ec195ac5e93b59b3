#pragma once
// The frame of every token-object operation: a strong token reference and one
// transaction level, ended at scope exit only when it began successfully.

#include <memory>
#include <utility>

#include "middleware/api/token.h"

namespace og::impl {

class TokenTransaction {
public:
    explicit TokenTransaction(std::shared_ptr<Token> token) : token_(std::move(token)) {
        began_ = token_->_begin_transaction().has_value();
    }
    ~TokenTransaction() {
        if (began_) (void)token_->_end_transaction();
    }
    TokenTransaction(const TokenTransaction&) = delete;
    TokenTransaction& operator=(const TokenTransaction&) = delete;

    Token* operator->() const { return token_.get(); }
    Token& token() const { return *token_; }

private:
    std::shared_ptr<Token> token_;  // released after the transaction has ended
    bool began_ = false;
};

} // namespace og::impl
