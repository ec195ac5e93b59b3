// The card families in the order the factory asks them; a new family is one line here
// plus its folder beside this file.
#include "middleware/cards/card_factory.h"
#include "middleware/cards/t52/token_t52.h"

namespace og {

const std::vector<CardFamily>& card_families() {
    // Tessarine cards first (access-control applet), then the 2.7-generation cards, which
    // come last: TessarineCard::create goes before T52Card::create when it arrives.
    static const std::vector<CardFamily> families = {
        [](std::shared_ptr<SCReader> reader) -> std::shared_ptr<Token> { return T52Card::create(std::move(reader)); },
    };
    return families;
}

} // namespace og
