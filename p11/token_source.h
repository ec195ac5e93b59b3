#pragma once
// Where a slot gets the token of the card in its reader: the card-class factory.

#include <functional>
#include <memory>

namespace og {
class SCReader;
class Token;
} // namespace og

namespace og::p11 {

using TokenFactory = std::function<std::shared_ptr<Token>(const std::shared_ptr<SCReader>&)>;

// The token of the card in the (connected) reader, or null when no card family claims it.
std::shared_ptr<Token> create_token_for_reader(const std::shared_ptr<SCReader>& reader);

// Puts another factory in place of the card families (tests of the slot layer); an
// empty function restores the card families. Not for use while slots are being built.
void set_token_factory(TokenFactory factory);

} // namespace og::p11
