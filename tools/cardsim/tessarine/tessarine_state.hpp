// The "tessarine" applet kind: a card of the Tessarine family with its access-control applet,
// its PIV applet and (generation 3) its extension applet, all working on one shared store of
// secrets and one security state.
#pragma once

#include <memory>

#include "tools/cardsim/applets.hpp"
#include "tools/cardsim/tessarine/extension_applet.hpp"
#include "tools/cardsim/tessarine/family.hpp"
#include "tools/cardsim/tessarine/family_piv.hpp"
#include "tools/cardsim/tessarine/t4100_rules.hpp"

namespace og::cardsim {

struct TessarineState : AppletStateOf<TessarineState> {
  static constexpr std::string_view KIND = "tessarine";

  std::shared_ptr<tessarine::Family> family;
  tessarine::FamilyPivState piv;
  tessarine::ExtensionState extension;             // generation 3 only
  std::shared_ptr<tessarine::T4100Tables> tables;  // generation 3 only

  nlohmann::json to_json() const override;
  std::unique_ptr<Applet> make_applet(std::function<void()> changed) override;
  std::vector<std::unique_ptr<Applet>> make_applets(std::function<void()> changed) override;
};

// Fixture element: {"family": "t6200" | "t4100", "aca": {...}, "piv": {...}, "acr": {...},
// "extension": {...}} (fixtures/README.md).
AppletKind tessarine_kind();

}  // namespace og::cardsim
