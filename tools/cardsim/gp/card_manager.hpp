// The GlobalPlatform card manager: SELECT with its FCI, GET DATA of card data, IIN, CIN and CPLC,
// and the optional MCD identifier command.
#pragma once

#include <optional>

#include "tools/cardsim/applet.hpp"
#include "tools/cardsim/applets.hpp"

namespace og::cardsim {

// GlobalPlatform data of the card manager; absent elements answer 6A88.
struct GpState : AppletStateOf<GpState> {
  static constexpr std::string_view KIND = "gp";

  Bytes aid;  // the card manager's AID
  Bytes fci;  // answer data of its SELECT
  std::optional<Bytes> card_data;  // full 66 element
  std::optional<Bytes> iin;        // full 42 element
  std::optional<Bytes> cin;        // full 45 element
  std::optional<Bytes> cplc;       // full 9F7F element
  std::optional<Bytes> mcd;        // answer of 80 00 00 7F; absent = 6D00

  nlohmann::json to_json() const override;
  std::unique_ptr<Applet> make_applet(std::function<void()> changed) override;
};

// The "gp" kind: a GpState from its fixture element.
AppletKind card_manager_kind();

class CardManagerApplet : public Applet {
 public:
  explicit CardManagerApplet(GpState& gp) : gp_(gp) {}
  const Bytes& aid() const override { return gp_.aid; }
  ResponseApdu select(const CommandApdu& cmd) override;
  ResponseApdu process(const CommandApdu& cmd) override;
  void reset() override {}
  bool selected_at_power_on() const override { return true; }

 private:
  ResponseApdu get_data(const CommandApdu& cmd) const;
  GpState& gp_;
};

}  // namespace og::cardsim
