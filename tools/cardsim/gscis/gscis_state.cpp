/*
 * Loads a 2.7-generation card from its fixture element into a GscisState, saves it back, and
 * builds the applet objects that serve it. A Dadi27 card also carries a PIV applet loaded from the
 * "piv" element. When that applet is present, the ACA and the PIV applet are the only applets
 * built, and the PIV applet checks its PIN against the card's credentials.
 */
#include "tools/cardsim/gscis/gscis_state.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/cardsim/gscis/applets27.hpp"
#include "tools/cardsim/piv/piv_applet.hpp"
#include "tools/cardsim/piv/piv_state.hpp"
#include "tools/cardsim/state.hpp"

namespace og::cardsim {

using nlohmann::json;
using namespace gscis;

namespace {

// "piv": the PIV kind's element, or the name of a fixture whose PIV applet this card carries.
std::unique_ptr<AppletState> load_piv(const json& j, const std::filesystem::path& base) {
  if (j.is_string()) {
    // A named fixture is read whole, and its "piv" element is loaded with that fixture's own
    // folder as base, so its PEM files resolve there.
    const auto path = resolve_fixture(j.get<std::string>());
    const json other = json::parse(fixture::read_file(path));
    if (!other.contains("piv")) throw std::runtime_error("fixture " + j.get<std::string>() + " has no PIV applet");
    return piv_kind().load(other.at("piv"), path.parent_path());
  }
  return piv_kind().load(j, base);
}

std::unique_ptr<AppletState> load(const json& j, const std::filesystem::path& base) {
  auto s = std::make_unique<GscisState>();
  s->card = load_card27(j, base.string());
  if (s->card->family == Family27::Dadi27) {
    if (!j.contains("piv")) throw std::runtime_error("a dadi27 card needs its PIV applet (\"piv\")");
    s->piv = load_piv(j.at("piv"), base);
    // The card has no 9B key: writing objects and generating keys take the PIN.
    static_cast<PivState&>(*s->piv).admin = AdminPolicy::Pin;
  }
  return s;
}

}  // namespace

json GscisState::to_json() const {
  json j = save_card27(*card);
  if (piv) j["piv"] = piv->to_json();
  return j;
}

std::unique_ptr<Applet> GscisState::make_applet(std::function<void()> changed) {
  // The first applet built is always the ACA.
  return std::move(make_applets(std::move(changed)).front());
}

std::vector<std::unique_ptr<Applet>> GscisState::make_applets(std::function<void()> changed) {
  // The callback is installed before the applets are made, so changes made through the card reach
  // it.
  card->set_changed(changed);
  std::vector<std::unique_ptr<Applet>> out;
  out.push_back(std::make_unique<Aca27Applet>(card));
  if (piv) {
    auto applet = std::make_unique<PivApplet>(static_cast<PivState&>(*piv), changed);
    auto c = card;
    // The lambdas hold the shared card, so it lives as long as the PIV applet. A PIN that is not
    // exactly pin_length bytes gets WRONG_DATA without verify_pin being called.
    applet->share_pin(SharedPin{[c](ByteView pin) {
                                  return pin.size() == c->cred.pin_length ? c->verify_pin(pin) : sw::WRONG_DATA;
                                },
                                [c] { return c->pin_status(); }, [c] { return c->security.pin_verified; }});
    out.push_back(std::move(applet));
    return out;
  }
  for (size_t i = 0; i < card->applets.size(); ++i) out.push_back(std::make_unique<ContainerApplet>(card, i));
  if (card->piv_ep) out.push_back(std::make_unique<PivEndpointApplet>(card));
  return out;
}

AppletKind gscis_kind() { return {std::string(GscisState::KIND), load}; }

}  // namespace og::cardsim
