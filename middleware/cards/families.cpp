// The card families in the order the factory asks them; a new family is one line here
// plus its folder beside this file.
#include "middleware/cards/card_factory.h"

namespace og {

const std::vector<CardFamily>& card_families() {
    // Tessarine cards first (access-control applet), then the 2.7-generation cards:
    // TessarineCard::create and T52Card::create go here, in that order, as their card
    // classes arrive.
    static const std::vector<CardFamily> families = {};
    return families;
}

} // namespace og
