// The "gscis" applet kind: a 2.7-generation card. "family": "t52" gives the access-control
// applet, the card-data and PKI applets and optionally the PIV end-point applet; "dadi27" the
// access-control applet and a full PIV applet whose application PIN is the ACA's.
#pragma once

#include <memory>

#include "tools/cardsim/applets.hpp"
#include "tools/cardsim/gscis/card27.hpp"

namespace og::cardsim {

struct GscisState : AppletStateOf<GscisState> {
  static constexpr std::string_view KIND = "gscis";

  std::shared_ptr<gscis::Card27> card;
  std::unique_ptr<AppletState> piv;  // the PIV applet of a PIV-managed card

  nlohmann::json to_json() const override;
  std::unique_ptr<Applet> make_applet(std::function<void()> changed) override;
  std::vector<std::unique_ptr<Applet>> make_applets(std::function<void()> changed) override;
};

// Fixture element: see fixtures/README.md.
AppletKind gscis_kind();

}  // namespace og::cardsim
