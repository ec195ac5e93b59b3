// The card families in the order the factory asks them; a new family is one line here
// plus its folder beside this file.
#include "middleware/cards/card_factory.h"
#include "middleware/cards/t52/token_t52.h"
#include "middleware/cards/tessarine/token_tessarine.h"

namespace og {

const std::vector<CardFamily>& card_families() {
    // Tessarine cards first (access-control applet), then the 2.7-generation cards last.
    static const std::vector<CardFamily> families = {
        [](std::shared_ptr<SCReader> reader) -> std::shared_ptr<Token> { return TessarineCard::create(std::move(reader)); },
        [](std::shared_ptr<SCReader> reader) -> std::shared_ptr<Token> { return T52Card::create(std::move(reader)); },
    };
    return families;
}

} // namespace og
