#pragma once
// The card-class factory: asks the card families in a fixed order whether the card in a
// reader is theirs. And the choice of the role a credential is meant for.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/ret.h"
#include "middleware/api/token.h"
#include "middleware/reader/screader.h"

namespace og {

// A card family's factory: the card object, or an empty pointer when the card is not of
// the family (it never throws for a foreign card).
using CardFamily = std::function<std::shared_ptr<Token>(std::shared_ptr<SCReader>)>;

// The families in the order they are asked.
const std::vector<CardFamily>& card_families();

// The token of the card in the reader, empty when no family claims it. With
// allow_generic, an unclaimed card becomes a plain SmartCard.
std::shared_ptr<Token> create_token(std::shared_ptr<SCReader> reader, const bool& allow_generic,
                                    const std::vector<CardFamily>& families = card_families());

// The role a credential is meant for, or with no credential the first logged-in role.
Ret<Role> select_user_role(const std::vector<Role>& candidate_roles_original, const std::optional<AuthData>& auth);

} // namespace og
