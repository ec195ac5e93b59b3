/*
 * Chooses how a reader's token is made: create_token_for_reader calls the factory stored by
 * set_token_factory when that function is non-empty, and create_token with false otherwise.
 */
#include "p11/token_source.h"

#include "middleware/api/token.h"
#include "middleware/cards/card_factory.h"
#include "middleware/reader/screader.h"

namespace og::p11 {

namespace {
TokenFactory& replacement() {
    static TokenFactory f;
    return f;
}
} // namespace

std::shared_ptr<Token> create_token_for_reader(const std::shared_ptr<SCReader>& reader) {
    if (const auto& f = replacement()) return f(reader);
    return create_token(reader, false);
}

void set_token_factory(TokenFactory factory) { replacement() = std::move(factory); }

} // namespace og::p11
